#pragma once
// Interactive shells on pseudo-terminals for remote viewers. Each shell is a child process on
// its own PTY; its output comes back as PtyMsg output messages (batched by OutputCoalescer), the
// viewer's keystrokes go in, and the terminal can be resized and ended. A root host never runs
// a shell as root: it runs it as the console user with a clean environment, or refuses.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/uuid.hpp"
#include "protocol/pty.hpp"
#include "services/console_user.hpp"
#include "services/error.hpp"
#include "services/pty_channel.hpp"
#include "services/pty_output.hpp"
#include "services/shell.hpp"

namespace tarnwick::services {

// One running terminal, as the service drives it.
class PtyBackend {
 public:
  virtual ~PtyBackend() = default;
  virtual ServiceResult<void> write_input(base::ByteView data) = 0;
  virtual ServiceResult<void> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Ends the shell (SIGTERM, then SIGKILL to its process group) and reaps it; the exit code
  // (exit status, or 128 + signal) when known. Later calls answer the same code.
  virtual std::optional<std::int32_t> close() = 0;
  virtual std::string shell_name() const = 0;
};

namespace pty {

// Capacity of a terminal's PtyMsg channel, in messages and in output bytes; its sender waits
// while it is full. Two batches: the writer always finds the next one ready, and an interrupt
// typed into a flood waits behind little more than what the viewer is already receiving.
inline constexpr std::size_t kMessageChannelCapacity = 128;
inline constexpr std::size_t kMessageChannelBytes = 524'288;
// Raw output chunks between the reader thread and the pump, each at most kReadBlockBytes, and
// at most one batch of them: enough for the pump to fill its next batch at once.
inline constexpr std::size_t kRawChannelCapacity = 256;
inline constexpr std::size_t kRawChannelBytes = 262'144;
inline constexpr std::size_t kReadBlockBytes = 16'384;
// Output bytes the service holds at most for one terminal before its shell waits: the raw
// channel, the batch being gathered and the message channel.
inline constexpr std::size_t kHeldOutputBytes =
    kRawChannelBytes + OutputCoalescer::kDefaultMaxBytes + kMessageChannelBytes;

// Keys never passed on to a shell that inherits the host's environment: trimmed and upper-cased,
// starting with "TARNWICK_" or "GRELLIN_", or containing "PASSCODE", "ACCESS_KEY", "SECRET" or
// "TOKEN". The key is read as UTF-8 with invalid bytes replaced.
bool is_sensitive_pty_env_key(std::string_view key);

// The account a root host would run shells as: refused when its shell is a non-login shell or
// its home directory is empty or /var/empty.
ServiceResult<void> validate_macos_console_account(std::string_view shell,
                                                   std::string_view home_dir);

struct RootSessionPolicy {
  enum class Kind : std::uint8_t { run_as_current_user, run_as_console_user };
  Kind kind = Kind::run_as_current_user;
  uid_t console_uid = 0;  // run_as_console_user only
  bool operator==(const RootSessionPolicy&) const = default;
};

// Not root: the current user. Root: the console user when present and a person's account
// (is_person_uid), otherwise refused.
ServiceResult<RootSessionPolicy> decide_macos_root_session_policy(bool is_root,
                                                                  bool console_user_present,
                                                                  uid_t console_uid);

}  // namespace pty

// What opening a terminal gives back: the `opened` answer and the terminal's messages (`output`
// and finally `close`). Dropping the receiver ends the terminal.
struct OpenedPty {
  protocol::PtyOpened opened;
  pty::Receiver<protocol::PtyMsg> messages;
};

// The host facts the service asks about; tests replace them.
struct PtyServiceOptions {
  std::function<uid_t()> effective_uid;                             // default geteuid
  ConsoleUserProbe console_user;                                    // default logind
  std::function<std::optional<UserAccount>(uid_t)> lookup_account;  // default password database
  pty::ExecutableProbe is_executable;                               // default is_unix_executable
};

class RemotePtyService {
 public:
  explicit RemotePtyService(PtyServiceOptions options = {});
  // Ends every terminal still open.
  ~RemotePtyService();
  RemotePtyService(const RemotePtyService&) = delete;
  RemotePtyService& operator=(const RemotePtyService&) = delete;

  // Starts a shell on a new PTY of cols x rows (at least 2 x 1). `shell` is a name, an allowed
  // absolute path or "auto"/absent. Errors are ServiceError::pty.
  ServiceResult<OpenedPty> open_session(const base::Uuid& id, std::uint16_t cols,
                                        std::uint16_t rows,
                                        const std::optional<std::string>& shell);
  // Waits while the shell is not reading its input, but never holds up the other terminals, and
  // close_session() of this one ends the wait.
  ServiceResult<void> write_input(const base::Uuid& id, base::ByteView data);
  // Never waits for a write_input of the same terminal.
  ServiceResult<void> resize(const base::Uuid& id, std::uint16_t cols, std::uint16_t rows);
  // The shell's exit code when known.
  ServiceResult<std::optional<std::int32_t>> close_session(const base::Uuid& id);
  void close_all();

  std::size_t session_count() const;

  struct Table {
    mutable std::mutex mutex;
    std::map<base::Uuid, std::shared_ptr<PtyBackend>> sessions;
  };

 private:
  std::shared_ptr<PtyBackend> find(const base::Uuid& id) const;

  PtyServiceOptions options_;
  std::shared_ptr<Table> table_;
};

}  // namespace tarnwick::services
