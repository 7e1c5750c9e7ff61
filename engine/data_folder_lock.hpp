#pragma once
// One engine per data folder. Two engines on one folder would share its database, vault and
// identity: both would answer as the same device, publish the same slots and write over each
// other's settings. An engine, and a program before it writes anything to the folder, hold an
// advisory lock on the folder's lock file for their whole life; the kernel drops it when the
// process ends, however it ends, so a file left by a killed program decides nothing.
//
// The lock belongs to the process: a second take in the same process (a program that locked the
// folder before its engine started, or a test restarting an engine) shares the first.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::engine {

inline constexpr std::string_view kDataFolderLockFile = "engine.lock";
inline constexpr std::size_t kMaxHolderNameBytes = 128;

// Who holds a data folder, as its lock file records it: "<program>\n<pid>\n".
struct DataFolderHolder {
  std::string program;
  pid_t pid = 0;
};
// The record read back; nothing when it is not one. Anything may have written the file, and the
// name is printed in the refusal: it comes back valid UTF-8, with controls (C0, DEL, C1),
// bidirectional marks and overrides, line and paragraph separators and invisible format
// characters (zero-width spaces and joiners among them) shown as \u{..}, bytes that are no UTF-8
// as \x.., and cut to kMaxHolderNameBytes.
std::optional<DataFolderHolder> parse_data_folder_record(std::string_view text);

// The refusal of a program that finds `dir` served: "data folder <dir> is in use by <program>
// (pid N)", or "by another program" when its holder left no record.
std::string data_folder_in_use_text(const std::filesystem::path& dir,
                                    const std::optional<DataFolderHolder>& holder);

class DataFolderLock {
 public:
  // Takes the lock of `dir` (an existing folder), recording `program` (this program's short name
  // when empty) and this process's id in the lock file for the refusal another program gets:
  // "data folder <dir> is in use by <program> (pid N)". Other failures name the folder and the
  // system's reason. Never blocks for long: a holder has already written its name, or does so
  // within moments.
  static base::Result<std::shared_ptr<DataFolderLock>, std::string> acquire(
      const std::filesystem::path& dir, std::string_view program = {});

  // Whether a program serves `dir` now, and who (as its record says, when that program still
  // lives). Only looked at: nothing is made, and the lock is tried for a moment in shared mode,
  // so a program taking it meanwhile retries as it would after any holder. A folder that cannot be
  // looked at counts as served by nobody.
  struct Use {
    bool in_use = false;
    std::optional<DataFolderHolder> holder;
  };
  static Use in_use(const std::filesystem::path& dir);

  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  DataFolderLock(int fd, dev_t dev, ino_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
  int fd_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace tarnwick::engine
