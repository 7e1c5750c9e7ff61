/*
 * Drives the dispatcher with small made-up commands and checks that every dispatch yields one
 * reply of the right form. Most tests share a fixture that runs the asynchronous bodies on two
 * threads, while Replies gathers what the responders deliver, in order of arrival, under a lock. A
 * test registers its bodies first, then dispatches, then waits for a total number of replies
 * before it looks at them. The shutdown test uses a runtime nobody runs instead, and two short
 * tests at the end cover AppState's pending link and Reply's JSON forms.
 */
#include "app/lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::app {
namespace {

namespace asio = base::asio;

// Replies in arrival order, tagged with who asked.
class Replies {
 public:
  // The responder keeps a plain pointer to this object, so a Replies must outlive every dispatch
  // still waiting for its answer. It may be called on the test's thread or on a runtime thread,
  // hence the lock.
  Responder to(std::string tag) {
    return [this, tag](Reply r) {
      std::lock_guard lock(mutex_);
      got_.emplace_back(tag, std::move(r));
      cv_.notify_all();
    };
  }
  // Waits for `n` replies (the bound only stops a broken build from hanging forever).
  std::vector<std::pair<std::string, Reply>> wait_for(std::size_t n) {
    // The count is the total since construction, not the number of new replies. On a timeout the
    // shorter list is returned without a failure, so callers check the size before indexing.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    return got_;
  }
  // Hands out a copy, so the caller can walk the list while responders go on adding to it.
  std::vector<std::pair<std::string, Reply>> now() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    for (auto& [t, r] : now()) out.push_back(t);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Reply>> got_;
};

CommandSpec spec(std::string_view name, CommandKind kind, std::vector<ArgSpec> args = {},
                 CommandFamily family = CommandFamily::host) {
  return {name, kind, std::move(args), family};
}

// The threads start in the constructor's body, when every member already exists. The destructor
// joins them before any member goes, so no responder can run into a destroyed `replies_`.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~DispatcherTest() override {
    // Without this reset run() would not return and the joins would hang. Handlers already queued
    // still run first.
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_{2};
  // Keeps run() from returning while there is nothing to do yet, as is the case before the first
  // dispatch.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<RecordingAppHandle> handle_ = std::make_shared<RecordingAppHandle>();
  // Declared after the runtime, state and handle because its initialiser reads all three. The
  // context shares ownership, so tests can inspect the same objects the bodies use.
  Dispatcher dispatcher_{io_.get_executor(), CommandContext{state_, handle_}};
  Replies replies_;
};

TEST_F(DispatcherTest, SlowAsyncNeverHoldsUpOthersAndRepliesComeInCompletionOrder) {
  // The body captures a copy of the gate and the test signals its own, so this relies on copies
  // sharing one state.
  base::Notify gate;
  dispatcher_.add(spec("slow", CommandKind::async),
                  AsyncBody([gate](CommandContext, Args) mutable -> base::Task<Reply> {
                    co_await gate.notified();
                    co_return Reply::value(std::string("slow"));
                  }));
  dispatcher_.add(spec("quick", CommandKind::async),
                  AsyncBody([](CommandContext, Args) -> base::Task<Reply> {
                    co_return Reply::value(std::string("quick"));
                  }));
  dispatcher_.add(spec("now", CommandKind::sync), SyncBody([](const CommandContext&, const Args&) {
                    // The explicit length 2 keeps the leading NUL; as a plain C string the literal
                    // would be empty. Reply::bytes copies the data, so the temporary string may go
                    // at the end of the statement.
                    return Reply::bytes(base::as_bytes(std::string("\0\x01", 2)));
                  }));

  EXPECT_TRUE(dispatcher_.dispatch("slow", "{}", replies_.to("slow")));
  EXPECT_TRUE(dispatcher_.dispatch("now", "{}", replies_.to("now")));
  // A sync command is answered before dispatch returns, whatever runs on the runtime.
  ASSERT_EQ(replies_.tags(), std::vector<std::string>{"now"});
  EXPECT_EQ(replies_.now()[0].second, (Reply{Reply::Kind::bytes, std::string("\0\x01", 2)}));

  EXPECT_TRUE(dispatcher_.dispatch("quick", "{}", replies_.to("quick")));
  // "now" has already been counted, so a total of two means that "quick" has answered while "slow"
  // still waits at the gate.
  replies_.wait_for(2);
  EXPECT_EQ(replies_.tags(), (std::vector<std::string>{"now", "quick"}));

  gate.notify_one();
  auto all = replies_.wait_for(3);
  EXPECT_EQ(replies_.tags(), (std::vector<std::string>{"now", "quick", "slow"}));
  EXPECT_EQ(all[2].second, (Reply{Reply::Kind::json, "\"slow\""}));
}

TEST_F(DispatcherTest, UndecodableArgumentsNeverRunTheBody) {
  std::atomic<int> runs{0};
  // Both commands share this argument list, so the synchronous and asynchronous decoding paths
  // face the same inputs.
  const std::vector<ArgSpec> args = {{"n", "u64", false, arg_decoder<std::uint64_t>()}};
  dispatcher_.add(spec("count", CommandKind::sync, args),
                  SyncBody([&runs](const CommandContext&, const Args& a) {
                    ++runs;
                    return Reply::value(a.get<std::uint64_t>("n"));
                  }));
  dispatcher_.add(spec("count_later", CommandKind::async, args),
                  AsyncBody([&runs](CommandContext, Args a) -> base::Task<Reply> {
                    ++runs;
                    co_return Reply::value(a.get<std::uint64_t>("n"));
                  }));

  // In turn: text where a number is due, a negative number, a missing argument, a duplicate key,
  // and an array in place of the object. Five inputs for two commands make the ten replies awaited
  // below.
  for (std::string_view bad : {R"({"n":"1"})", R"({"n":-1})", "{}", R"({"n":1,"n":2})", "[1]"}) {
    dispatcher_.dispatch("count", bad, replies_.to("sync"));
    dispatcher_.dispatch("count_later", bad, replies_.to("async"));
  }
  auto got = replies_.wait_for(10);
  ASSERT_EQ(got.size(), 10u);
  for (auto& [tag, reply] : got) {
    EXPECT_EQ(reply.kind, Reply::Kind::error);
    // The closing backtick matters: "`count`" is not found inside "`count_later`", so an error
    // naming the wrong command fails the check.
    EXPECT_NE(reply.body.find(tag == "sync" ? "`count`" : "`count_later`"), std::string::npos)
        << reply.body;
    EXPECT_TRUE(reply.body.starts_with("\"")) << reply.body;  // a JSON string
  }
  // The first entry is certain to be the synchronous reply to the first input, because that
  // dispatch answered before the next one began.
  EXPECT_NE(got[0].second.body.find("`n`"), std::string::npos) << got[0].second.body;
  EXPECT_EQ(runs.load(), 0);

  // An argument the command does not declare is ignored. All ten earlier replies are in, so the
  // eleventh is this one.
  dispatcher_.dispatch("count", R"({"n":7,"other":[1]})", replies_.to("ok"));
  EXPECT_EQ(replies_.wait_for(11).back().second, (Reply{Reply::Kind::json, "7"}));
}

TEST_F(DispatcherTest, ThrowingBodiesStillReplyOnce) {
  dispatcher_.add(spec("boom", CommandKind::sync),
                  SyncBody([](const CommandContext&, const Args&) -> Reply {
                    throw std::runtime_error("kaput");
                  }));
  dispatcher_.add(spec("boom_later", CommandKind::async),
                  AsyncBody([](CommandContext, Args) -> base::Task<Reply> {
                    throw std::runtime_error("kaput later");
                    // Not reached, but it makes the lambda a coroutine. Without it the exception
                    // would leave the call itself instead of the awaited task, which is the path
                    // under test.
                    co_return Reply::nothing();
                  }));
  dispatcher_.add(spec("updater_boom", CommandKind::async, {}, CommandFamily::updater),
                  AsyncBody([](CommandContext, Args) -> base::Task<Reply> {
                    throw std::runtime_error("kaput");
                    co_return Reply::nothing();
                  }));
  // The body would succeed, so an error for this command can only come from the missing "version"
  // argument.
  dispatcher_.add(spec("updater_args", CommandKind::sync,
                       {{"version", "text", false, arg_decoder<std::string>()}},
                       CommandFamily::updater),
                  SyncBody([](const CommandContext&, const Args&) { return Reply::nothing(); }));

  dispatcher_.dispatch("boom", "{}", replies_.to("boom"));
  dispatcher_.dispatch("boom_later", "{}", replies_.to("boom_later"));
  dispatcher_.dispatch("updater_boom", "{}", replies_.to("updater_boom"));
  dispatcher_.dispatch("updater_args", "{}", replies_.to("updater_args"));
  auto got = replies_.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  // Keyed by tag because the two asynchronous failures may arrive in either order.
  std::map<std::string, std::string> bodies;
  for (auto& [tag, reply] : got) {
    EXPECT_EQ(reply.kind, Reply::Kind::error) << tag;
    bodies[tag] = reply.body;
  }
  EXPECT_EQ(bodies["boom"], R"("command `boom` failed unexpectedly: kaput")");
  EXPECT_EQ(bodies["boom_later"], R"("command `boom_later` failed unexpectedly: kaput later")");
  // Updater commands answer every failure as an UpdaterCommandError object.
  auto boom = json::read<UpdaterCommandError>(bodies["updater_boom"]);
  ASSERT_TRUE(boom) << bodies["updater_boom"];
  // An exception in an updater body maps to "internal", while arguments that do not decode map to
  // "invalid_args".
  EXPECT_EQ(boom->code, "internal");
  auto args = json::read<UpdaterCommandError>(bodies["updater_args"]);
  ASSERT_TRUE(args) << bodies["updater_args"];
  EXPECT_EQ(args->code, "invalid_args");
  EXPECT_NE(args->message_en.find("version"), std::string::npos);
  EXPECT_NE(args->message_zh.find("参数无效"), std::string::npos);
}

TEST_F(DispatcherTest, UnknownAndBodilessCommandsAreNotFound) {
  dispatcher_.add("get_status", SyncBody([](const CommandContext&, const Args&) {
                    return Reply::nothing();
                  }));
  // The name was just registered as a synchronous command, so the asynchronous form does not match
  // its kind.
  EXPECT_THROW(dispatcher_.add("get_status", AsyncBody{}), std::invalid_argument);
  EXPECT_THROW(dispatcher_.add("no_such_command", SyncBody{}), std::invalid_argument);

  EXPECT_FALSE(dispatcher_.dispatch("no_such_command", "{}", replies_.to("unknown")));
  EXPECT_FALSE(dispatcher_.dispatch("list_devices", "{}", replies_.to("bodiless")));
  EXPECT_TRUE(dispatcher_.dispatch("get_status", "{}", replies_.to("built")));
  // No waiting here: the two not-found answers must arrive before dispatch returns, just like the
  // synchronous command's reply.
  auto got = replies_.now();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].second.kind, Reply::Kind::error);
    EXPECT_TRUE(json::read<std::string>(got[i].second.body)) << got[i].second.body;
    EXPECT_NE(got[i].second.body.find("not found"), std::string::npos);
  }
  EXPECT_EQ(got[2].second, Reply::nothing());

  auto missing = dispatcher_.missing_commands();
  // The registry holds 69 commands and one has a body. This number has to change whenever a
  // command is added to the registry or removed.
  EXPECT_EQ(missing.size(), 68u);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "get_status"), 0);
}

TEST_F(DispatcherTest, BodiesReachStateAndHandle) {
  dispatcher_.add(spec("emit", CommandKind::async),
                  AsyncBody([](CommandContext ctx, Args) -> base::Task<Reply> {
                    ctx.handle->emit_record(kFrameReadyEvent, FrameReadyEvent{{}, 9});
                    ctx.handle->set_tray_tooltip("tip");
                    co_return Reply::value(ctx.state->headless_test_mode);
                  }));
  // Set after the body was registered, yet the body sees it, because the context points to the
  // state instead of holding a copy.
  state_->headless_test_mode = true;
  // An empty argument text is accepted for a command that takes no arguments.
  dispatcher_.dispatch("emit", "", replies_.to("emit"));
  EXPECT_EQ(replies_.wait_for(1).at(0).second, (Reply{Reply::Kind::json, "true"}));
  EXPECT_EQ(handle_->emitted(kFrameReadyEvent),
            std::vector<std::string>{
                R"({"session_id":"00000000-0000-0000-0000-000000000000","frame_id":9})"});
  // The body sets the tooltip after emitting, so the tooltip is the last recorded call.
  EXPECT_EQ(handle_->calls().back(), (RecordingAppHandle::Call{"tooltip", "tip", ""}));
}

// At the end of the block the dispatcher goes first and then the runtime, which destroys the
// queued tasks; that destruction must produce the replies. `replies` is declared outside the block
// so that it is still there to receive them.
TEST(DispatcherShutdown, ATaskDroppedByTheRuntimeStillReplies) {
  Replies replies;
  {
    asio::io_context io;  // never run: the runtime is going away
    Dispatcher d(io.get_executor(), {});
    d.add(spec("never", CommandKind::async), AsyncBody([](CommandContext, Args) -> base::Task<Reply> {
            co_return Reply::nothing();
          }));
    d.add(spec("updater_never", CommandKind::async, {}, CommandFamily::updater),
          AsyncBody([](CommandContext, Args) -> base::Task<Reply> { co_return Reply::nothing(); }));
    d.dispatch("never", "{}", replies.to("never"));
    d.dispatch("updater_never", "{}", replies.to("updater_never"));
    EXPECT_TRUE(replies.now().empty());
  }
  auto got = replies.now();
  // No other thread takes part. The indexes below rely on the queued tasks being dropped in the
  // order they were dispatched.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second.kind, Reply::Kind::error);
  EXPECT_NE(got[0].second.body.find("shutting down"), std::string::npos) << got[0].second.body;
  auto updater = json::read<UpdaterCommandError>(got[1].second.body);
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->code, "cancelled");
}

TEST(AppStateTest, PendingDeepLinkIsReplacedAndTakenOnce) {
  // Two different links show that the second set replaces the first instead of queueing behind it,
  // and that taking the link empties the slot.
  AppState state;
  auto first = protocol::TarnwickUri::parse("tarnwick://connect/123-456-789");
  auto second = protocol::TarnwickUri::parse("tarnwick://connect/987654321");
  ASSERT_TRUE(first && second);
  state.set_pending_deep_link(*first);
  state.set_pending_deep_link(*second);
  EXPECT_EQ(state.take_pending_deep_link(), *second);
  EXPECT_EQ(state.take_pending_deep_link(), std::nullopt);
}

TEST(ReplyForms, ErrorTextIsAJsonString) {
  // The quote and the line break come out as JSON escapes, and the text gains surrounding quotes.
  EXPECT_EQ(Reply::error("a\"b\n"), (Reply{Reply::Kind::error, R"("a\"b\n")"}));
  EXPECT_EQ(Reply::nothing(), (Reply{Reply::Kind::json, "null"}));
  EXPECT_EQ(Reply::value(std::optional<std::string>{}), Reply::nothing());
}

}  // namespace
}  // namespace tarnwick::app
