/*
 * Looks up a command by name, decodes its JSON arguments, runs its body and passes one reply to
 * the caller's responder. Synchronous bodies run inside dispatch on the calling thread;
 * asynchronous ones run as detached coroutines on the executor given at construction. Both send
 * their outcome through a ReplyOnce, which turns bad arguments, exceptions and dropped tasks into
 * error replies. The table of entries is read without a lock, so registration has to be finished
 * before other threads dispatch.
 */
#include "app/lib/dispatcher.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"

namespace tarnwick::app {

namespace {

const std::shared_ptr<spdlog::logger>& app_logger() {
  static const std::shared_ptr<spdlog::logger> logger = base::logger("tarnwick_app");
  return logger;
}

// Sends the one reply of a dispatch; if nobody did by the time it goes away (the runtime dropped
// the task), it answers that the command was cancelled.
class ReplyOnce {
 public:
  ReplyOnce(std::string_view name, bool updater, Responder responder)
      : name_(name), updater_(updater), responder_(std::move(responder)) {}
  // A copy would have its own sent_ and could answer a second time from its destructor.
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() {
    if (!sent_) {
      fail("cancelled", "command `" + name_ + "` was cancelled: the application is shutting down");
    }
  }

  void send(Reply reply) {
    send_as(reply.kind == Reply::Kind::error ? "error" : "ok", std::move(reply));
  }

  // A failure of the bridge itself (arguments, a throwing body, shutdown).
  void fail(std::string_view kind, std::string text) {
    // Updater commands report failures as a record with a kind and the text in two languages;
    // other commands get the text as a plain JSON string.
    if (!updater_) {
      send_as(kind, Reply::error(text));
      return;
    }
    UpdaterCommandError error{std::string(kind), {}, text};
    if (kind == "invalid_args") {
      error.message_zh = "参数无效：" + text;
    } else if (kind == "cancelled") {
      error.message_zh = "操作已取消：应用正在退出";
    } else {
      error.message_zh = "内部错误：" + text;
    }
    send_as(kind, Reply::error(error));
  }

 private:
  void send_as(std::string_view kind, Reply reply) {
    if (sent_) return;
    // Set before the responder runs: if that throws, neither a later fail nor the destructor tries
    // to answer again.
    sent_ = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    // Everything but "ok" is logged at info: errors returned by a body, bad arguments, exceptions
    // and cancellation.
    const auto level = kind == "ok" ? spdlog::level::debug : spdlog::level::info;
    app_logger()->log(level, base::format_fields("command answered", {{"command", name_},
                                                                       {"outcome", kind},
                                                                       {"ms", ms}}));
    // This can run from the destructor, where an escaping exception would end the process.
    try {
      responder_(std::move(reply));
    } catch (const std::exception&) {
      app_logger()->warn(base::format_fields("command reply failed", {{"command", name_}}));
    }
  }

  std::string name_;
  bool updater_;
  Responder responder_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool sent_ = false;
};

// Rethrows to reach the message: a body `x` throwing std::runtime_error("disk full") gives
// "command `x` failed unexpectedly: disk full". Anything that is not a std::exception leaves only
// the first part.
std::string failure_text(std::string_view name, std::exception_ptr e) {
  std::string text = "command `" + std::string(name) + "` failed unexpectedly";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    text += ": ";
    text += ex.what();
  } catch (...) {
  }
  return text;
}

// `keep` owns the entry that spec and body point into, so both stay valid if the name is
// registered again while the call is suspended. The arguments are taken as a string of their own
// because the caller's view may be gone by the time this runs.
base::Task<void> run_async(std::shared_ptr<const void> keep, const CommandSpec* spec,
                           const AsyncBody* body, CommandContext context, std::string args_json,
                           std::shared_ptr<ReplyOnce> reply) {
  auto args = decode_arguments(*spec, args_json);
  if (!args) {
    reply->fail("invalid_args", std::move(args).error());
    co_return;
  }
  std::optional<Reply> result;
  std::exception_ptr failure;
  try {
    result = co_await (*body)(std::move(context), std::move(*args));
  } catch (...) {
    failure = std::current_exception();
  }
  // Sent outside the try block, so that an error while replying is not reported as a failure of
  // the body.
  if (result) {
    reply->send(std::move(*result));
  } else {
    reply->fail("internal", failure_text(spec->name, failure));
  }
  (void)keep;
}

}  // namespace

// The reply body has to be JSON, so the text is written as a quoted and escaped string.
Reply Reply::error(std::string_view text) {
  std::string out;
  json::Writer w(out, {});
  w.string(text);
  return {Kind::error, std::move(out)};
}

Dispatcher::Dispatcher(base::asio::any_io_executor async_executor, CommandContext context)
    : executor_(std::move(async_executor)), context_(std::move(context)) {}

void Dispatcher::add_entry(Entry entry) {
  // Copied out before the entry is moved from. An existing entry of that name is replaced, while
  // calls already running hold on to the old one.
  std::string name(entry.spec.name);
  entries_[std::move(name)] = std::make_shared<const Entry>(std::move(entry));
}

void Dispatcher::add(const CommandSpec& spec, SyncBody body) {
  // dispatch chooses between the two bodies by spec.kind, so a mismatch let through here would
  // make it call an empty one.
  if (spec.kind != CommandKind::sync) {
    throw std::invalid_argument("command `" + std::string(spec.name) + "` is async");
  }
  add_entry({spec, std::move(body), {}});
}

void Dispatcher::add(const CommandSpec& spec, AsyncBody body) {
  if (spec.kind != CommandKind::async) {
    throw std::invalid_argument("command `" + std::string(spec.name) + "` is sync");
  }
  add_entry({spec, {}, std::move(body)});
}

// Takes the spec from the registry and so accepts registered names only, unlike the overload given
// a spec.
void Dispatcher::add(std::string_view name, SyncBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::invalid_argument("no command `" + std::string(name) + "`");
  add(*spec, std::move(body));
}

void Dispatcher::add(std::string_view name, AsyncBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::invalid_argument("no command `" + std::string(name) + "`");
  add(*spec, std::move(body));
}

// The result tells whether the name was found, not whether the command succeeded: bad arguments or
// a throwing body still give true, with the error going to the responder.
bool Dispatcher::dispatch(std::string_view name, std::string_view args_json,
                          Responder responder) {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) {
    // The name is not logged as given: it comes from the page and may be anything.
    app_logger()->info(base::format_fields("command not found",
                                           {{"known", find_command(name) != nullptr}}));
    responder(Reply::error("command " + std::string(name) + " not found"));
    return false;
  }
  std::shared_ptr<const Entry> entry = it->second;
  auto reply = std::make_shared<ReplyOnce>(entry->spec.name,
                                           entry->spec.family == CommandFamily::updater,
                                           std::move(responder));
  if (entry->spec.kind == CommandKind::async) {
    // Nobody waits for the coroutine. It takes over the only reference to reply, so if the
    // executor drops it, the ReplyOnce destructor answers "cancelled".
    base::asio::co_spawn(executor_,
                         run_async(entry, &entry->spec, &entry->async, context_,
                                   std::string(args_json), std::move(reply)),
                         base::asio::detached);
    return true;
  }
  auto args = decode_arguments(entry->spec, args_json);
  if (!args) {
    reply->fail("invalid_args", std::move(args).error());
    return true;
  }
  try {
    // The context is lent, not copied, and the caller is blocked until the body returns.
    reply->send(entry->sync(context_, *args));
  } catch (...) {
    // If the reply had already been marked as sent, this does nothing.
    reply->fail("internal", failure_text(entry->spec.name, std::current_exception()));
  }
  return true;
}

// Lists registry commands without a body, in registry order; entries added under names outside the
// registry are not reported.
std::vector<std::string_view> Dispatcher::missing_commands() const {
  std::vector<std::string_view> out;
  for (const CommandSpec& spec : command_registry()) {
    if (!entries_.contains(std::string(spec.name))) out.push_back(spec.name);
  }
  return out;
}

}  // namespace tarnwick::app
