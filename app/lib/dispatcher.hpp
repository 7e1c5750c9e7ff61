#pragma once
// The command dispatcher between the page's invoke bridge and the command bodies. Every dispatch
// ends in exactly one reply: a JSON value, raw bytes or an error value, also when the arguments do
// not decode, the body throws or the async runtime goes away before the body finished. Only
// command names, durations and error kinds are logged, never arguments or results: they carry
// passwords, codes, passcodes and access keys.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/lib/app_state.hpp"
#include "app/lib/records.hpp"
#include "app/lib/registry.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"

namespace tarnwick::app {

struct Reply {
  enum class Kind : std::uint8_t { json, bytes, error };
  Kind kind = Kind::json;
  // json: one JSON value; bytes: the raw bytes; error: one JSON value (a string, or an
  // UpdaterCommandError object for the updater commands).
  std::string body;

  static Reply nothing() { return {Kind::json, "null"}; }
  template <class T>
  static Reply value(const T& v) {
    return {Kind::json, json::write(v)};
  }
  static Reply bytes(base::ByteView data) {
    return {Kind::bytes, std::string(base::as_chars(data))};
  }
  static Reply error(std::string_view text);
  static Reply error(const UpdaterCommandError& error) {
    return {Kind::error, json::write(error)};
  }
  bool operator==(const Reply&) const = default;
};

using Responder = std::function<void(Reply)>;

// What a body reaches besides its arguments.
struct CommandContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> handle;
};

using SyncBody = std::function<Reply(const CommandContext&, const Args&)>;
using AsyncBody = std::function<base::Task<Reply>(CommandContext, Args)>;

class Dispatcher {
 public:
  // Async bodies run on `async_executor` (the application's multi-threaded runtime).
  Dispatcher(base::asio::any_io_executor async_executor, CommandContext context);

  // Registers a body. `spec` is normally an entry of command_registry(); tests may pass their
  // own. The body's form must match the entry's kind (std::invalid_argument otherwise). All bodies
  // are registered before the first dispatch: the table is not locked.
  void add(const CommandSpec& spec, SyncBody body);
  void add(const CommandSpec& spec, AsyncBody body);
  // Registers a registry command by name.
  void add(std::string_view name, SyncBody body);
  void add(std::string_view name, AsyncBody body);

  // Answers through `responder`: sync commands before returning, async ones later on the async
  // runtime (decoding included), in completion order. A name without a body is answered with an
  // error containing "not found"; returns whether the name had one.
  bool dispatch(std::string_view name, std::string_view args_json, Responder responder);

  // Registry commands that have no body yet, in registry order.
  std::vector<std::string_view> missing_commands() const;

 private:
  struct Entry {
    CommandSpec spec;
    SyncBody sync;
    AsyncBody async;
  };
  void add_entry(Entry entry);

  base::asio::any_io_executor executor_;
  CommandContext context_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace tarnwick::app
