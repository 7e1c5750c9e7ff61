#pragma once
// The table of the 69 commands the page may invoke (name, sync or async, argument keys with type
// and presence, family) and of the 8 events pushed to it, and the decoding of an invocation's
// argument object against a command's argument list.
#include <any>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::app {

enum class CommandKind : std::uint8_t {
  sync,   // answered before the dispatcher returns
  async,  // run on the async runtime, answered when done
};

// Which group of command bodies a command belongs to.
enum class CommandFamily : std::uint8_t {
  host,      // host status and host settings
  session,   // viewer sessions
  viewport,  // frame polling
  terminal,  // remote terminals and the terminal hand-off
  files,     // local and remote files
  forwards,  // port forwards and local endpoints
  hub,       // hub nodes and unattended access
  system,    // operating-system integration
  updater,   // the in-application update flow; errors are UpdaterCommandError objects
};
std::string_view family_name(CommandFamily family);

// Decodes one argument value (JSON text) into `out`; on failure `error` says why.
using ArgDecodeFn = bool (*)(std::string_view json_text, std::any& out, std::string& error);

struct ArgSpec {
  std::string_view key;   // top-level key of the argument object (lower camel case)
  std::string_view type;  // "bool", "text", "uuid", "u16", "u64", "usize", an enum or record
                          // name, or "list of X"
  bool optional = false;  // absent or null means none (decoded as std::optional of the type)
  ArgDecodeFn decode = nullptr;
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind = CommandKind::sync;
  std::vector<ArgSpec> args;
  CommandFamily family = CommandFamily::host;
};

// The 69 commands in registry order.
const std::vector<CommandSpec>& command_registry();
const CommandSpec* find_command(std::string_view name);

struct EventSpec {
  std::string_view name;
  std::string_view payload;  // record name of the payload
};
inline constexpr std::string_view kFrameReadyEvent = "tarnwick://frame-ready";
inline constexpr std::string_view kCursorUpdateEvent = "tarnwick://cursor-update";
inline constexpr std::string_view kPtyDataEvent = "tarnwick://pty-data";
inline constexpr std::string_view kFileTransferEvent = "tarnwick://file-transfer-event";
inline constexpr std::string_view kOsDragEvent = "tarnwick://os-drag";
inline constexpr std::string_view kDeepLinkEvent = "tarnwick://deep-link";
inline constexpr std::string_view kUpdateStatusEvent = "tarnwick://update-status";
inline constexpr std::string_view kUpdateProgressEvent = "tarnwick://update-progress";
inline constexpr std::array<EventSpec, 8> kEvents = {{
    {kFrameReadyEvent, "FrameReadyEvent"},
    {kCursorUpdateEvent, "CursorUpdateEvent"},
    {kPtyDataEvent, "PtyDataEvent"},
    {kFileTransferEvent, "FileTransferProgressEvent"},
    {kOsDragEvent, "OsDragEventPayload"},
    {kDeepLinkEvent, "TarnwickUri"},
    {kUpdateStatusEvent, "UpdaterStatusDto"},
    {kUpdateProgressEvent, "UpdateProgressEvent"},
}};

// The decoded arguments of one invocation. get<T>(key) gives the value of a required argument
// as T and of an optional one as std::optional<T>; asking with another type is a programming
// error (std::logic_error, which the dispatcher answers as a failed command).
class Args {
 public:
  template <class T>
  const T& get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k != key) continue;
      if (const T* p = std::any_cast<T>(&v)) return *p;
      throw std::logic_error("argument `" + std::string(key) + "` read with the wrong type");
    }
    throw std::logic_error("no argument `" + std::string(key) + "`");
  }

 private:
  friend base::Result<Args, std::string> decode_arguments(const CommandSpec& spec,
                                                          std::string_view args_json);
  std::vector<std::pair<std::string_view, std::any>> values_;
};

// Reads the invocation's argument object and every argument of `spec` in declaration order.
// Keys the command does not take are ignored (but must be valid JSON). A failure's text names
// the command and, where there is one, the argument key.
base::Result<Args, std::string> decode_arguments(const CommandSpec& spec,
                                                 std::string_view args_json);

// The decode function of an argument of type T (used by the table and by test registries).
template <class T>
ArgDecodeFn arg_decoder();

}  // namespace tarnwick::app
