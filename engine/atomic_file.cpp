#include "engine/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"
#include "base/uuid.hpp"

namespace tarnwick::engine {

namespace fs = std::filesystem;

std::string unique_temp_suffix() {
  return std::to_string(::getpid()) + "." + base::Uuid::random_v4().to_string();
}

std::error_code write_file_atomically(const fs::path& dir, std::string_view name,
                                      std::string_view temp_name, std::string_view bytes,
                                      mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  const fs::path tmp = dir / temp_name;
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return {errno, std::generic_category()};
  auto fail = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::error_code(err, std::generic_category());
  };
  // The umask may have narrowed the mode given to open.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  const fs::path target = dir / name;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  (void)::chmod(target.c_str(), mode);
  return {};
}

std::error_code write_private_file_atomically(const fs::path& dir, std::string_view name,
                                              std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  (void)::chmod(dir.c_str(), 0700);
  return write_file_atomically(dir, name, std::string(name) + ".tmp." + unique_temp_suffix(), bytes,
                               0600);
}

}  // namespace tarnwick::engine
