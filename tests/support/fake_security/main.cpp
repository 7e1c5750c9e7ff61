// tarnwick-fake-security: a stand-in for the keychain tool. Items live as files under
// $FAKE_SECURITY_DIR/items/<service>/item-<account>; every call is recorded as
// $FAKE_SECURITY_DIR/calls/<n>.argv (arguments separated by NUL) and <n>.stdin. Speaks
// find-generic-password (-w prints the password), delete-generic-password and -i with
// add-generic-password lines on standard input; a missing item exits 44. Fault switches:
// FAKE_SECURITY_EXIT=<n> exits with n at once, FAKE_SECURITY_KILL=1 ends itself by SIGKILL,
// FAKE_SECURITY_SLEEP_MS=<n> sleeps first; FAKE_SECURITY_STALL_AFTER=<n> reads n bytes of
// standard input, creates $FAKE_SECURITY_DIR/stalled and waits for .../resume before it reads the
// rest, and creates .../finished when it is done (a writer can be killed while the tool reads).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path root() {
  const char* dir = std::getenv("FAKE_SECURITY_DIR");
  if (dir == nullptr) {
    std::cerr << "FAKE_SECURITY_DIR is not set\n";
    std::exit(2);
  }
  return dir;
}

void record(const std::vector<std::string>& args, const std::string& input) {
  const fs::path calls = root() / "calls";
  fs::create_directories(calls);
  int n = 0;
  while (fs::exists(calls / (std::to_string(n) + ".argv"))) ++n;
  std::ofstream stdin_file(calls / (std::to_string(n) + ".stdin"), std::ios::binary);
  stdin_file << input;
  std::ofstream argv_file(calls / (std::to_string(n) + ".argv"), std::ios::binary);
  for (const auto& a : args) argv_file << a << '\0';
}

fs::path item(const std::string& service, const std::string& account) {
  return root() / "items" / service / ("item-" + account);
}

// The value of `flag` in args ("-s" -> service).
std::optional<std::string> option(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

// Words of an interactive line: blanks separate, double quotes group.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

int add(const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "add-generic-password") return 1;
  const auto service = option(w, "-s"), account = option(w, "-a"), password = option(w, "-w");
  if (!service || !account || !password) return 1;
  const fs::path p = item(*service, *account);
  const bool update = std::find(w.begin(), w.end(), "-U") != w.end();
  if (fs::exists(p) && !update) return 45;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << *password;
  return 0;
}

}  // namespace

// Like the real tool, acts on what it has read when its input ends, a last line without its
// newline included.
int act(const std::vector<std::string>& args, const std::string& input) {
  if (const char* ms = std::getenv("FAKE_SECURITY_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  }
  if (const char* code = std::getenv("FAKE_SECURITY_EXIT")) return std::atoi(code);
  if (std::getenv("FAKE_SECURITY_KILL") != nullptr) ::kill(::getpid(), SIGKILL);
  if (args.empty()) return 1;
  if (args[0] == "-i") {
    std::istringstream lines(input);
    for (std::string line; std::getline(lines, line);) {
      if (const int rc = add(words(line)); rc != 0) return rc;
    }
    return 0;
  }
  const auto service = option(args, "-s"), account = option(args, "-a");
  if (!service || !account) return 1;
  const fs::path p = item(*service, *account);
  if (!fs::exists(p)) return 44;
  if (args[0] == "find-generic-password") {
    std::ifstream in(p, std::ios::binary);
    std::cout << std::string(std::istreambuf_iterator<char>(in), {}) << '\n';
    return 0;
  }
  if (args[0] == "delete-generic-password") {
    fs::remove(p);
    return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string input;
  const char* stall = std::getenv("FAKE_SECURITY_STALL_AFTER");
  if (args.size() == 1 && args[0] == "-i") {
    if (stall != nullptr) {
      input.resize(static_cast<std::size_t>(std::atoi(stall)));
      std::cin.read(input.data(), static_cast<std::streamsize>(input.size()));
      input.resize(static_cast<std::size_t>(std::cin.gcount()));
      std::ofstream(root() / "stalled").close();
      while (!fs::exists(root() / "resume")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::cin.clear();
    }
    input.append(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  record(args, input);
  const int rc = act(args, input);
  if (stall != nullptr) std::ofstream(root() / "finished").close();
  return rc;
}
