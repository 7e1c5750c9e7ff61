#pragma once
// A slow disk for a test: writes to one block device throttled for the processes the test puts
// into a cgroup of its own (cgroup v1's blkio controller, else v2's io controller). Writes the
// kernel's own threads do later on are not throttled; those a process starts itself (fdatasync,
// sync_file_range) are. Needs root; invalid where no such group can be made.
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tarnwick::test_support {

class WriteThrottle {
 public:
  // Throttles writes to the block device that holds `on` (nothing when that is no block device).
  WriteThrottle(const std::filesystem::path& on, std::uint64_t bytes_per_sec) {
    struct stat st {};
    if (::geteuid() != 0 || ::stat(on.c_str(), &st) != 0 || major(st.st_dev) == 0) return;
    const std::string device = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    const std::string name = fmt::format("tw-write-throttle-{}-{}", ::getpid(), ++count());
    const Way ways[] = {
        {"/sys/fs/cgroup/blkio", "blkio.throttle.write_bps_device",
         fmt::format("{} {}", device, bytes_per_sec)},
        {"/sys/fs/cgroup", "io.max", fmt::format("{} wbps={}", device, bytes_per_sec)},
    };
    for (const Way& way : ways) {
      const std::filesystem::path group = std::filesystem::path(way.root) / name;
      if (::mkdir(group.c_str(), 0755) != 0) continue;
      if (put(group / way.limit, way.text)) {
        root_ = way.root;
        group_ = group;
        return;
      }
      ::rmdir(group.c_str());
    }
  }
  ~WriteThrottle() {
    if (group_.empty()) return;
    // The group goes once its processes have left or ended.
    for (int i = 0; i < 100 && ::rmdir(group_.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  WriteThrottle(const WriteThrottle&) = delete;
  WriteThrottle& operator=(const WriteThrottle&) = delete;

  bool valid() const { return !group_.empty(); }
  // Puts the process `pid` (all its threads) into the throttled group, or back out of it.
  bool enter(pid_t pid) const { return put(group_ / "cgroup.procs", std::to_string(pid)); }
  bool leave(pid_t pid) const { return put(root_ / "cgroup.procs", std::to_string(pid)); }

 private:
  struct Way {
    const char* root;
    const char* limit;
    std::string text;
  };
  static int& count() {
    static int n = 0;
    return n;
  }
  static bool put(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }

  std::filesystem::path root_;
  std::filesystem::path group_;
};

}  // namespace tarnwick::test_support
