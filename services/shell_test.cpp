/*
 * Checks shell selection and the handoff links against tables of inputs and expected texts. Most
 * selection tests replace the file system with a set of paths that count as executable, so results
 * do not depend on the machine; one test builds real files in a temporary directory instead.
 * Resolver results are flattened to a single string, which lets successes and refusals share a
 * table. The last part mutates seed texts with a fixed random sequence and feeds them to the fuzz
 * body, which aborts the process when a rule is broken.
 */
#include "services/shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "services/shell_fuzz.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::services::pty {
namespace {

using Opt = std::optional<std::string>;

// The lambda owns the set, so the probe stays usable after the call that made it. Paths match as
// exact text, without links or normalisation.
ExecutableProbe installed(std::set<std::string> paths) {
  return [paths = std::move(paths)](const std::string& p) { return paths.contains(p); };
}

// A Debian-like host: bash, dash as sh, and fish from a local build.
const ExecutableProbe kHost = installed(
    {"/bin/bash", "/usr/bin/bash", "/bin/sh", "/usr/bin/sh", "/bin/dash", "/usr/local/bin/fish"});

// Turns a result into "ok <path>" or the refusal text and checks the error kind on the way, so
// each table case covers the kind as well. A refusal without text becomes an empty string.
std::string pty_text(const ServiceResult<ResolvedShell>& r) {
  if (r) return "ok " + r->path;
  EXPECT_EQ(r.error().kind(), ServiceError::Kind::pty);
  return r.error().text() ? *r.error().text() : "";
}

// Covers each outcome of an explicit request: a name, a path, and the refusals for characters,
// allow-list, missing program and Windows shells. Expected refusals may be just a beginning, since
// the comparison is by prefix.
TEST(ShellSelection, RequestedShells) {
  struct Case {
    Opt requested;
    std::string expected;  // "ok <path>" or the start of the refusal
  };
  const std::string unsafe = "非法 Shell 参数 '";
  const std::string allow = "拒绝不在安全白名单中的 Shell '";
  // "bash" gives /bin/bash because the two candidates ahead of it are not on this host.
  // "/usr/bin/zsh" passes the allow-list and fails only at the probe, while "dash" is refused as a
  // bare name although /bin/dash is present.
  const Case cases[] = {
      {"bash", "ok /bin/bash"},
      {"BASH", "ok /bin/bash"},
      {"  fish ", "ok /usr/local/bin/fish"},
      {"sh", "ok /bin/sh"},
      {"/bin/dash", "ok /bin/dash"},
      {"/usr/local/bin/fish", "ok /usr/local/bin/fish"},
      {"../bin/zsh", unsafe + "../bin/zsh'"},
      {"zsh;rm", unsafe + "zsh;rm'"},
      {"/bin/zsh x", unsafe},
      {"/bin/ba\xc3\xa9sh", unsafe},
      {"/tmp/zsh", allow + "/tmp/zsh'"},
      {"/bin/perl", allow + "/bin/perl'"},
      {"/bin//zsh", allow + "/bin//zsh'"},
      {"/bin/./sh", allow},
      {"/bin/", allow},
      {"dash", allow + "dash'"},
      {"tcsh", allow + "tcsh'"},
      {"/usr/bin/zsh", "指定的 Shell 路径 '/usr/bin/zsh' 不存在或不可执行"},
      {"zsh",
       "请求的 Shell 'zsh' 在当前主机上未安装或不可执行；请安装 'zsh' 或改用 zsh / bash / sh / "
       "auto "
       "(requested shell 'zsh' is not installed)."},
      {"ZSH", "请求的 Shell 'zsh' 在当前主机上未安装"},
      {"cmd.exe",
       "当前被控主机为 Linux/Unix，不支持 Windows 专用 Shell 'cmd.exe'；请改用 "
       "zsh、bash、fish、pwsh "
       "或 auto (target host is Linux/Unix, not Windows; use zsh, bash, fish, pwsh, or auto "
       "instead)."},
      {"PowerShell", "当前被控主机为 Linux/Unix，不支持 Windows 专用 Shell 'PowerShell'"},
      {"wsl", "当前被控主机为 Linux/Unix"},
  };
  for (const auto& c : cases) {
    // $SHELL is usable on this host, so a refused request that wrongly fell through to the
    // automatic choice would show up as "ok /bin/sh".
    const auto got = pty_text(resolve_unix_shell_with_probe(c.requested, "/bin/sh", {}, kHost));
    EXPECT_TRUE(got.starts_with(c.expected)) << *c.requested << " -> " << got;
  }
}

// Walks the automatic order of account shell, $SHELL and fixed paths. The blank and "AUTO"
// requests must act just like a missing one.
TEST(ShellSelection, AutomaticChoice) {
  struct Case {
    Opt requested, shell_env, account;
    ExecutableProbe probe;
    std::string expected;
  };
  // /opt/local/bin/zsh counts as executable here on purpose: only the allow-list can then be what
  // rejects it.
  const auto zsh_host = installed({"/bin/zsh", "/bin/bash", "/opt/local/bin/zsh", "/bin/sh"});
  const Case cases[] = {
      {std::nullopt, "/bin/sh", "/bin/bash", kHost, "ok /bin/bash"},
      {"auto", "/bin/sh", "/bin/bash", kHost, "ok /bin/bash"},
      {"AUTO", "/bin/sh", std::nullopt, kHost, "ok /bin/sh"},
      {"   ", "/usr/local/bin/fish", std::nullopt, kHost, "ok /usr/local/bin/fish"},
      // An account shell outside the allow-list is skipped, then $SHELL, then /bin/zsh.
      {std::nullopt, "/bin/bash", "/opt/local/bin/zsh", zsh_host, "ok /bin/bash"},
      {std::nullopt, std::nullopt, "/opt/local/bin/zsh", zsh_host, "ok /bin/zsh"},
      {std::nullopt, "/usr/bin/zsh", "/usr/bin/fish", kHost, "ok /bin/bash"},
      {std::nullopt, std::nullopt, std::nullopt, installed({"/usr/bin/sh"}), "ok /usr/bin/sh"},
      {std::nullopt, "/bin/bash", "/bin/bash", installed({}),
       "未在当前 Linux/Unix 主机上找到可用的交互式 Shell（已尝试 passwd/SHELL 与 "
       "/bin/zsh、/bin/bash、/bin/sh）(no executable Unix shell found)."},
  };
  for (const auto& c : cases) {
    // Compares the whole text, unlike the prefix test for explicit requests, so the final refusal
    // must match to the last character.
    EXPECT_EQ(pty_text(resolve_unix_shell_with_probe(c.requested, c.shell_env, c.account, c.probe)),
              c.expected);
  }
}

TEST(ShellSelection, ResolvedShellNamesAndLoginFlag) {
  const ResolvedShell bash = ResolvedShell::from_path("/bin/bash");
  EXPECT_EQ(bash, (ResolvedShell{"/bin/bash", "bash", true}));
  EXPECT_EQ(ResolvedShell::from_path("/usr/local/bin/fish").login, true);
  EXPECT_EQ(ResolvedShell::from_path("/bin/zsh").login, true);
  EXPECT_EQ(ResolvedShell::from_path("/bin/sh"), (ResolvedShell{"/bin/sh", "sh", false}));
  EXPECT_EQ(ResolvedShell::from_path("/bin/dash").login, false);
  // The trailing slash leaves an empty last component, which is the case where the name falls back
  // to the full text.
  EXPECT_EQ(ResolvedShell::from_path("weird/").name, "weird/");
}

// The order comes from the shell table, not from the set of installed paths. /bin/dash is present
// on the first host yet unlisted, and alone it gives an empty list.
TEST(ShellSelection, InstalledShellList) {
  EXPECT_EQ(detect_unix_available_shells_with_probe(kHost),
            (std::vector<std::string>{"bash", "fish", "sh"}));
  EXPECT_EQ(detect_unix_available_shells_with_probe(
                installed({"/usr/bin/pwsh", "/opt/homebrew/bin/zsh"})),
            (std::vector<std::string>{"zsh", "pwsh"}));
  EXPECT_TRUE(detect_unix_available_shells_with_probe(installed({"/bin/dash"})).empty());
}

TEST(ShellSelection, ExecutableCheckOnRealFiles) {
  namespace fs = std::filesystem;
  // mkdtemp overwrites the X characters in place, so the template must be a writable string that
  // outlives the call.
  std::string tmpl = (fs::temp_directory_path() / "tw-shell-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  // Each temporary stream closes at the end of its statement, so the file is complete before its
  // mode is changed.
  std::ofstream(dir / "plain") << "x";
  std::ofstream(dir / "script") << "#!/bin/sh\n";
  ::chmod((dir / "plain").c_str(), 0644);
  ::chmod((dir / "script").c_str(), 0100);
  // One link leads to an executable and one to nothing: the check follows links, so the first
  // takes its target's answer and the second fails in stat.
  fs::create_symlink(dir / "script", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(is_unix_executable((dir / "script").string()));
  EXPECT_TRUE(is_unix_executable((dir / "link").string()));
  EXPECT_FALSE(is_unix_executable((dir / "plain").string()));
  EXPECT_FALSE(is_unix_executable((dir / "dangling").string()));
  EXPECT_FALSE(is_unix_executable(dir.string()));  // a directory, though searchable
  EXPECT_TRUE(is_unix_executable("/bin/sh"));
  // The expectations above do not stop the test when they fail, so this cleanup still runs.
  fs::remove_all(dir);
}

// Each refused path breaks one rule or more: directory, name, leading slash, trailing slash, or an
// empty or ".." component. "/bin/sh " fails because this check does not trim; the resolver does
// that beforehand.
TEST(ShellSelection, AllowList) {
  const std::pair<const char*, bool> cases[] = {
      {"/bin/zsh", true},
      {"/usr/bin/bash", true},
      {"/usr/local/bin/ksh", true},
      {"/opt/homebrew/bin/pwsh", true},
      {"/bin/csh", true},
      {"/sbin/sh", false},
      {"/usr/sbin/bash", false},
      {"/bin/zsh/", false},
      {"bin/zsh", false},
      {"/zsh", false},
      {"/usr/bin/../bin/sh", false},
      {"/usr//bin/sh", false},
      {"/opt/local/bin/zsh", false},
      {"/bin/zsh5", false},
      {"/bin/sh ", false},
      {"", false},
      {"/", false},
  };
  for (const auto& [path, ok] : cases) {
    EXPECT_EQ(is_safe_and_allowlisted_unix_shell_path(path), ok) << path;
  }
}

TEST(HandoffLink, EncodesEachValueBytewise) {
  EXPECT_EQ(quillton_pty_handoff_uri("123-456 789", "", "zsh", "192.168.1.5:28418"),
            "quillton://tarnwick/pty?id=123456789&mode=terminal&shell=zsh&direct_addr=192.168.1."
            "5%3A28418&source=tarnwick");
  // Unicode white space (here U+3000 and U+00A0) leaves the id too; empty parts are left out.
  EXPECT_EQ(quillton_pty_handoff_uri("\xe3\x80\x80"
                                     "210\xc2\xa0"
                                     "592-933",
                                     " control ", "  ", ""),
            "quillton://tarnwick/pty?id=210592933&mode=control&source=tarnwick");
  // A space is removed from the id but kept as "%20" inside the other values. The two bytes of "é"
  // are encoded one by one, and "~" stays as it is.
  EXPECT_EQ(quillton_pty_handoff_uri("1 2", "a b&c=d", "/bin/zsh", "[::1]:1 é~"),
            "quillton://tarnwick/pty?id=12&mode=a%20b%26c%3Dd&shell=%2Fbin%2Fzsh&direct_addr=%5B%"
            "3A%3A1%5D%3A1%20%C3%A9~&source=tarnwick");
}

// Host and port appear only together: port 0 drops a given host, and a host of white space drops
// port 22. " h " shows that the host is trimmed before encoding.
TEST(HandoffLink, CommandLineFormCarriesTargetHostAndPort) {
  const std::vector<std::tuple<std::string, std::string, std::uint16_t, std::string>> cases = {
      {"direct", "10.0.0.5", 28418,
       "quillton://tarnwick/pty?target=direct&mode=terminal&host=10.0.0.5&port=28418&"
       "source=tarnwick"},
      {"613 293-305", "fe80::1", 9000,
       "quillton://tarnwick/pty?target=613293305&mode=terminal&host=fe80%3A%3A1&port=9000&"
       "source=tarnwick"},
      {"a/bé", " h ", 1,
       "quillton://tarnwick/pty?target=a%2Fb%C3%A9&mode=terminal&host=h&port=1&source=tarnwick"},
      {"direct", "h", 0, "quillton://tarnwick/pty?target=direct&mode=terminal&source=tarnwick"},
      {"direct", " \u3000", 22,
       "quillton://tarnwick/pty?target=direct&mode=terminal&source=tarnwick"},
      {"", "", 0, "quillton://tarnwick/pty?target=&mode=terminal&source=tarnwick"},
  };
  for (const auto& [target, host, port, uri] : cases) {
    EXPECT_EQ(quillton_handoff_uri(target, host, port), uri) << target << host;
  }
}

TEST(HandoffLink, QueryValueEncoderKeepsOnlyUnreserved) {
  // The last case passes a length of 2 because a plain C string would end at the zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {":", "%3A"},
      {"%", "%25"},
      {"a b+c&d=e/f?", "a%20b%2Bc%26d%3De%2Ff%3F"},
      {"\u00e9", "%C3%A9"},
      {"", ""},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_query_value(in), out) << in;
}

// A xorshift generator that advances the caller's state, so one starting value fixes the whole
// sequence. The state must not be zero, since zero would map to zero forever.
std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Applies one to four random edits: erase, insert a byte, insert a dictionary entry, or cut short.
// The position may equal the size, which lets an insertion append.
std::string mutate_text(std::string s, const std::vector<std::string>& dictionary,
                        std::uint64_t& st) {
  const int edits = 1 + static_cast<int>(next_random(st) % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : next_random(st) % (s.size() + 1);
    switch (next_random(st) % 4) {
      case 0:
        // The position is held to the last byte so that something is removed; erase itself clips a
        // count that runs past the end.
        if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + next_random(st) % 3);
        break;
      case 1:
        s.insert(at, 1, static_cast<char>(next_random(st)));
        break;
      case 2:
        s.insert(at, dictionary[next_random(st) % dictionary.size()]);
        break;
      default:
        // The position is never above the size, so this can shorten the text, even to nothing, but
        // not pad it with zero bytes.
        s.resize(at);
    }
  }
  return s;
}

// Runs the seeds unchanged first, then 20000 mutated ones. There are no expectations here: a
// broken rule aborts the whole test program.
TEST(ShellSelection, FuzzSmokeMutatedRequests) {
  const std::vector<std::string> seeds = {
      "zsh",        "auto",    "/bin/bash",   "/usr/local/bin/fish",
      "../bin/zsh", "cmd.exe", "123-456 789", " tarnwick_x "};
  // Whole tokens that random bytes would seldom form: path pieces, "auto" in two spellings, a
  // two-byte Unicode space, and a byte that is not valid UTF-8.
  const std::vector<std::string> dictionary = {"/",    "..", ".", "/bin", "/usr", "sh", "\xc2\xa0",
                                               "\xff", "%",  "-", "auto", "AUTO", " "};
  test_support::keep_seeds("services/shell_fuzz", seeds);
  // The fixed start makes each run try the same inputs, so a failure can be repeated. Changing the
  // seeds, the dictionary or the edits changes the sequence.
  std::uint64_t state = 0x5EED;
  for (const auto& s : seeds)
    fuzz::shell_request(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (int i = 0; i < 20000; ++i) {
    // Each round starts again from a seed, so edits do not pile up and inputs stay close to
    // plausible requests.
    const std::string input =
        mutate_text(seeds[next_random(state) % seeds.size()], dictionary, state);
    // Passing pointer and size keeps zero bytes inside the input instead of ending it there.
    fuzz::shell_request(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace tarnwick::services::pty
