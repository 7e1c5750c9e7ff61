#pragma once
// Writing an upload's verified bytes into the file it replaces, keeping that file's inode.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "services/error.hpp"

namespace tarnwick::services::file_io {

struct Replacing;

// The one right to write into a file in place: no other replacement of this process holds it,
// nor any other process's that takes the same lock, which the kernel keeps on the file itself
// (an open file description lock over all of it, so every name and mount of the file shares it).
// Given back when this goes, or with the process.
class InPlaceTurn {
 public:
  // Takes the turn of the file open (for writing) as `target`, waiting up to `wait` while
  // another replacement holds it: nullopt when that one still does then. Refused once the host
  // is stopping. `shown`, the backup's name beside it and `at` are for the stop's report.
  static ServiceResult<std::optional<InPlaceTurn>> take(int target,
                                                        const std::filesystem::path& shown,
                                                        const std::string& backup_name,
                                                        std::uint64_t at,
                                                        std::chrono::steady_clock::duration wait);
  InPlaceTurn(InPlaceTurn&&) noexcept;
  InPlaceTurn& operator=(InPlaceTurn&&) = delete;
  ~InPlaceTurn();
  // The file's bytes are being overwritten from now on (for the stop's report).
  void touched();

 private:
  InPlaceTurn(std::unique_ptr<Replacing> me, base::UniqueFd lock);
  std::unique_ptr<Replacing> me_;
  // The lock's own descriptor (the target's open file description); none where the file
  // system keeps no locks.
  base::UniqueFd lock_;
};

// The refusal of a replacement whose turn did not come.
ServiceError replaced_by_another(const std::filesystem::path& shown);

// Puts the `length` bytes of `source` into `target` (whose turn this is) from `at` on and cuts
// it there, keeping its inode; on any failure (or a stop of the process) the target keeps
// exactly the bytes it held. `dir` is the target's folder, where the copy of what is overwritten
// is kept as `backup_name`. With `unchanged_since`, the target must not have changed since then
// (its change time): another replacement may have ended while this one waited for its turn.
ServiceResult<void> overwrite_in_place(InPlaceTurn& turn, int dir, const std::string& backup_name,
                                       const std::filesystem::path& shown, int target,
                                       std::uint64_t at, int source, std::uint64_t length,
                                       const struct timespec* unchanged_since = nullptr);

}  // namespace tarnwick::services::file_io
