/*
 * Builds a small routed network out of three namespaces, with the host and viewer each linked to a
 * middle one that forwards between them and runs the test hub. create() calls build(), whose order
 * matters: leftovers are swept, then namespaces, links, addresses, forwarding, the filter table
 * and the hub follow, each resting on the steps before it. The ip and nft tools do the setup as
 * child processes, while threads of this process join a namespace through the descriptors held in
 * fds_. set_udp_block() later changes only the rules in the chains that build() made, and the
 * destructor also clears up a half-built lab.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <vector>

#include "base/command.hpp"

namespace tarnwick::test_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRunDir = "/run/netns";
constexpr const char* kPrefix = "tw-";
constexpr const char* kTable = "tw_lab";

// Returns 0 when the path cannot be read; callers treat that as unknown.
std::uint64_t netns_inode_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

// Read while the process is still single-threaded, on its first thread.
const std::uint64_t kInitialNetns = netns_inode_of("/proc/self/ns/net");

// The first existing path wins and PATH is not consulted. The error_code overload makes a failed
// lookup count as absent instead of throwing.
std::optional<fs::path> find_tool(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) return fs::path(c);
  }
  return std::nullopt;
}

std::optional<fs::path> ip_tool() { return find_tool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }
std::optional<fs::path> nft_tool() {
  return find_tool({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"});
}

base::Result<void, std::string> run_tool(const fs::path& program, std::vector<std::string> args,
                                         std::string stdin_data = {}) {
  base::CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdin_data = std::move(stdin_data);
  spec.timeout = std::chrono::seconds(20);
  base::ProcessCommandRunner runner;
  auto out = runner.run(spec);
  // The command line goes in front of the error, followed by the tool's trimmed stderr or, if that
  // is empty, its exit code. Input given on stdin is not shown.
  std::string line = program.filename().string();
  for (const auto& a : spec.args) line += " " + a;
  if (!out) return std::unexpected(line + ": " + out.error().message());
  if (!out->success()) {
    std::string err = out->stderr_text;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return std::unexpected(line + ": " + (err.empty() ? "exit " + std::to_string(out->exit_code) : err));
  }
  return {};
}

// Namespaces of labs whose process is gone (a crashed or killed test leaves them behind).
void sweep_stale(const fs::path& ip) {
  std::error_code ec;
  // A missing directory sets ec, and the loop is then skipped.
  for (fs::directory_iterator it(kRunDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(std::string_view(kPrefix).size());
    // "tw-4711-0-host" leaves "4711-0-host", which gives pid 4711 with p at the dash. For a bare
    // "tw-4711", p points at the terminator of `name`, which can be read and is not a dash, so the
    // entry is skipped.
    int pid = 0;
    const auto [p, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || p == rest.data() || *p != '-' || pid <= 0) continue;
    // Signal 0 only tests whether the process exists. ESRCH alone means it is gone; a permission
    // error means it is alive, and its namespaces must stay.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)run_tool(ip, {"netns", "del", name});  // another sweeper may have won
  }
}

// Every mode starts by flushing the chains, so a new mode replaces the old one instead of adding
// to it. A value that matches neither condition below leaves just the flushes, and nothing is
// blocked.
std::string nft_rules(UdpBlock block) {
  std::string s = "flush chain inet " + std::string(kTable) + " forward\n" + "flush chain inet " +
                  kTable + " input\n" + "flush chain inet " + kTable + " output\n";
  // The forward hook sees only packets routed through the middle, so between_peers cuts host from
  // viewer while UDP to the hub itself still passes.
  if (block == UdpBlock::between_peers || block == UdpBlock::all) {
    s += "add rule inet " + std::string(kTable) + " forward meta l4proto udp drop\n";
  }
  if (block == UdpBlock::all) {
    s += "add rule inet " + std::string(kTable) + " input iifname != \"lo\" meta l4proto udp drop\n";
    s += "add rule inet " + std::string(kTable) + " output oifname != \"lo\" meta l4proto udp drop\n";
  }
  return s;
}

// Indexes names_, made_ and fds_, so the sides must keep the values 0 to 2.
std::size_t index_of(NetnsSide side) { return static_cast<std::size_t>(side); }

}  // namespace

// setns() moves a single thread, so the path must be the calling thread's; /proc/self would show
// the main thread's namespace.
std::uint64_t current_netns_inode() { return netns_inode_of("/proc/thread-self/ns/net"); }

bool outside_initial_netns() {
  const auto now = current_netns_inode();
  // An inode of 0 means a failed read, and the answer is then false rather than a guess.
  return kInitialNetns != 0 && now != 0 && now != kInitialNetns;
}

base::Result<std::unique_ptr<NetnsLab>, std::string> NetnsLab::create(TestHubConfig hub_config) {
  if (::geteuid() != 0) return std::unexpected("network namespaces need root");
  std::unique_ptr<NetnsLab> lab(new NetnsLab());
  // When a step fails, `lab` is destroyed on return and its destructor removes whatever was
  // already made.
  if (auto built = lab->build(std::move(hub_config)); !built) return std::unexpected(built.error());
  return lab;
}

base::Result<void, std::string> NetnsLab::build(TestHubConfig hub_config) {
  const auto ip = ip_tool();
  if (!ip) return std::unexpected("iproute2's ip is not installed");
  const auto nft = nft_tool();
  if (!nft) return std::unexpected("nft is not installed (package nftables)");
  sweep_stale(*ip);

  // Tells labs of one process apart: the first lab of pid 4711 gets "tw-4711-0-host".
  // sweep_stale() parses this form, so the pid must stay right after the prefix.
  static std::atomic<unsigned> counter{0};
  const std::string base =
      kPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-";
  names_[index_of(NetnsSide::host)] = base + "host";
  names_[index_of(NetnsSide::middle)] = base + "mid";
  names_[index_of(NetnsSide::viewer)] = base + "view";
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto r = run_tool(*ip, {"netns", "add", names_[i]}); !r) return r;
    // Set before the open below, so that a failure there still gets the namespace deleted.
    made_[i] = true;
    const std::string path = std::string(kRunDir) + "/" + names_[i];
    fds_[i].reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fds_[i]) return std::unexpected("open " + path + ": " + std::strerror(errno));
  }
  const std::string& host = names_[index_of(NetnsSide::host)];
  const std::string& mid = names_[index_of(NetnsSide::middle)];
  const std::string& view = names_[index_of(NetnsSide::viewer)];

  // The links are made inside the namespaces, so their names never meet another lab's.
  for (auto [side, ns, peer] : {std::tuple{"host", host, std::string("to-host")},
                               std::tuple{"view", view, std::string("to-view")}}) {
    if (auto r = run_tool(*ip, {"link", "add", "to-mid", "netns", ns, "type", "veth", "peer", "name",
                                peer, "netns", mid});
        !r) {
      return std::unexpected("veth pair for the " + std::string(side) + " namespace: " + r.error());
    }
  }
  auto batch = [&](const std::string& ns, const std::string& lines) {
    return run_tool(*ip, {"-n", ns, "-batch", "-"}, lines);
  };
  if (auto r = batch(mid,
                     "link set lo up\n"
                     "addr add 10.71.0.1/32 dev lo\n"
                     "addr add 10.71.1.1/24 dev to-host\n"
                     "addr add 10.71.2.1/24 dev to-view\n"
                     "link set to-host up\n"
                     "link set to-view up\n");
      !r) {
    return r;
  }
  // The default route comes last because its gateway is reachable only once the address is set and
  // the link is up.
  if (auto r = batch(host,
                     "link set lo up\n"
                     "addr add 10.71.1.2/24 dev to-mid\n"
                     "link set to-mid up\n"
                     "route add default via 10.71.1.1\n");
      !r) {
    return r;
  }
  if (auto r = batch(view,
                     "link set lo up\n"
                     "addr add 10.71.2.2/24 dev to-mid\n"
                     "link set to-mid up\n"
                     "route add default via 10.71.2.1\n");
      !r) {
    return r;
  }
  // /proc/sys/net shows the namespace of the thread that opens it.
  auto forwarding = run_in(NetnsSide::middle, []() -> bool {
    std::ofstream f("/proc/sys/net/ipv4/ip_forward");
    f << "1\n";
    // Forces the write out now, so that a refusal by the kernel shows in the stream state returned
    // below.
    f.flush();
    return static_cast<bool>(f);
  });
  if (!forwarding) return std::unexpected("ip_forward could not be switched on in the middle");

  // These chains must exist before nft_rules() can flush them. Their accept policy means that
  // nothing is blocked at first.
  const std::string table =
      std::string("add table inet ") + kTable + "\n" + "add chain inet " + kTable +
      " forward { type filter hook forward priority 0; policy accept; }\n" + "add chain inet " +
      kTable + " input { type filter hook input priority 0; policy accept; }\n" +
      "add chain inet " + kTable + " output { type filter hook output priority 0; policy accept; }\n";
  if (auto r = run_tool(*ip, {"netns", "exec", mid, nft->string(), "-f", "-"}, table); !r) return r;

  hub_config.host = kNetnsHubAddr;
  // A socket belongs to the namespace of the thread that creates it, so the hub has to be started
  // from inside the middle one.
  auto hub = run_in(NetnsSide::middle, [&] { return TestHub::start(std::move(hub_config)); });
  if (!hub) return std::unexpected("test hub in the middle namespace: " + hub.error());
  hub_ = std::move(*hub);
  return {};
}

NetnsLab::~NetnsLab() {
  // The hub goes first, while the namespace it runs in still exists.
  if (hub_) hub_->stop();
  hub_.reset();
  const auto ip = ip_tool();
  for (std::size_t i = 0; i < 3; ++i) {
    // An open descriptor would keep the namespace alive even after its name is deleted.
    fds_[i].reset();
    if (made_[i] && ip) (void)run_tool(*ip, {"netns", "del", names_[i]});
  }
}

const std::string& NetnsLab::name(NetnsSide side) const { return names_[index_of(side)]; }

const char* NetnsLab::address(NetnsSide side) {
  switch (side) {
    case NetnsSide::host:
      return kNetnsHostAddr;
    case NetnsSide::viewer:
      return kNetnsViewerAddr;
    case NetnsSide::middle:
      break;
  }
  return kNetnsHubAddr;
}

// Works from any namespace: the child process is what enters the middle, and the calling thread
// stays where it is.
base::Result<void, std::string> NetnsLab::set_udp_block(UdpBlock block) {
  const auto ip = ip_tool();
  const auto nft = nft_tool();
  if (!ip || !nft) return std::unexpected("ip or nft is gone");
  return run_tool(*ip, {"netns", "exec", name(NetnsSide::middle), nft->string(), "-f", "-"},
                  nft_rules(block));
}

// Moves only the calling thread and does not bring it back, so call it on a thread meant to stay
// on that side.
base::Result<void, std::string> NetnsLab::enter(NetnsSide side) const {
  const auto& fd = fds_[index_of(side)];
  if (!fd) return std::unexpected("namespace " + name(side) + " is not open");
  if (::setns(fd.get(), CLONE_NEWNET) != 0) {
    return std::unexpected("setns " + name(side) + ": " + std::strerror(errno));
  }
  return {};
}

std::unique_ptr<NetnsPool> NetnsLab::make_pool(NetnsSide side, std::size_t threads) {
  // New threads inherit the namespace of their creator, so those started by the pool's constructor
  // begin on this side.
  return run_in(side, [threads] { return std::make_unique<NetnsPool>(threads); });
}

}  // namespace tarnwick::test_support
