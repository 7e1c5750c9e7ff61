/*
 * Starts the server on a free loopback port and talks to it with blocking Beast clients, checking
 * HTTP replies, the WebSocket handshake and the messages in both directions. The fixture runs the
 * server on one thread and asynchronous command bodies on two others, while client calls block the
 * test's own thread. A test usually opens a socket, sends a message and reads the next one, so the
 * order of arrival is checked too. The last two tests use no server and pass text straight to the
 * code that reads page input.
 */
#include "app/devshell/server.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/assets/assets.hpp"
#include "app/devshell/fuzz_targets.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::app::devshell {
namespace {

namespace asio = base::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Reads a file below TW_SOURCE_DIR, or below the working directory when that is unset. A file that
// cannot be opened gives an empty string, so a wrong directory shows up as a mismatch in the
// comparing test.
std::string source_file(const std::string& rel) {
  const char* root = std::getenv("TW_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DevShellServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // These specs go in directly rather than by name, so the commands need not be in the registry.
    dispatcher_.add(CommandSpec{"echo", CommandKind::sync, {}, CommandFamily::host},
                    SyncBody([](const CommandContext&, const Args&) {
                      return Reply::value(std::string("pong"));
                    }));
    dispatcher_.add(CommandSpec{"frame", CommandKind::sync, {}, CommandFamily::viewport},
                    SyncBody([](const CommandContext&, const Args&) {
                      // The zero byte and the 0x7b, which is "{", show that raw bytes are neither
                      // cut at a NUL nor taken for JSON.
                      const std::uint8_t bytes[] = {0xff, 0xd8, 0x00, 0x7b};
                      return Reply::bytes(base::ByteView(bytes, sizeof bytes));
                    }));
    dispatcher_.add(CommandSpec{"slow", CommandKind::async, {}, CommandFamily::host},
                    AsyncBody([this](CommandContext, Args) -> base::Task<Reply> {
                      // Waiting on a timer frees the body's thread, so other work can overtake
                      // this command for 300 ms.
                      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
                      co_await timer.async_wait(asio::use_awaitable);
                      slow_done_ = true;
                      co_return Reply::value(1);
                    }));
    ServerOptions o;
    o.token = token_;
    o.dispatcher = &dispatcher_;
    // Set low so that a message of about 5000 bytes is already over the limit.
    o.max_message_bytes = 4096;
    auto s = start_server(server_io_, o);
    ASSERT_TRUE(s) << s.error();
    server_ = *s;
    // Started only after start_server has succeeded: a failed assertion above returns before any
    // thread exists, which is why TearDown tests server_ and joinable().
    server_thread_ = std::thread([this] { server_io_.run(); });
    for (int i = 0; i < 2; ++i) body_threads_.emplace_back([this] { body_io_.run(); });
  }
  // Threads must be joined before the members go, since destroying a joinable std::thread ends the
  // process. Stopping each context first makes its run() return even with work pending.
  void TearDown() override {
    if (server_) server_->stop();
    server_guard_.reset();
    body_guard_.reset();
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    body_io_.stop();
    for (auto& t : body_threads_) t.join();
  }

  // Makes one request on a connection of its own. The target is sent exactly as given, which the
  // tests of odd paths depend on.
  http::response<http::string_body> get(std::string target,
                                        http::verb verb = http::verb::get) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(8u << 20);
    // A HEAD reply states a Content-Length but has no body; without skip the parser would wait for
    // bytes that never come.
    if (verb == http::verb::head) parser.skip(true);
    http::read(stream, buffer, parser);
    return parser.release();
  }

  // The stream refers to io, so io is declared first and destroyed last.
  struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
  };

  // A socket handshake; the error when it was refused.
  std::unique_ptr<Client> open(std::string origin, std::string target,
                               boost::system::error_code& ec) {
    auto c = std::make_unique<Client>();
    c->ws.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    // Must be set before the handshake, as the decorator edits the upgrade request just before it
    // is sent.
    c->ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
    c->ws.handshake("127.0.0.1:" + std::to_string(server_->port()), target, ec);
    return c;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a refusal
  // the caller still gets a client, but not a working socket.
  std::unique_ptr<Client> open_ok() {
    boost::system::error_code ec;
    auto c = open(server_->origin(), "/ipc?token=" + token_, ec);
    EXPECT_FALSE(ec) << ec.message();
    return c;
  }
  static void send(Client& c, const std::string& text) {
    c.ws.text(true);
    c.ws.write(asio::buffer(text));
  }
  // The next message: text as it is, binary as "bin:" followed by the bytes.
  static std::string next(Client& c) {
    beast::flat_buffer buffer;
    // Blocks until a message arrives and throws once the socket is closed, so a reply that never
    // comes hangs the test.
    c.ws.read(buffer);
    const std::string body = beast::buffers_to_string(buffer.data());
    return c.ws.got_text() ? body : "bin:" + body;
  }

  std::string token_ = make_token();
  asio::io_context server_io_;
  asio::io_context body_io_{2};
  // Keeps run() from returning while there is no work; optional, so that TearDown can release it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> server_guard_{
      server_io_.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> body_guard_{
      body_io_.get_executor()};
  // Declared before server_, so it is destroyed after it, as ServerOptions requires. Only
  // asynchronous bodies use the executor given here; synchronous ones run on the thread that calls
  // dispatch.
  Dispatcher dispatcher_{body_io_.get_executor(),
                         CommandContext{std::make_shared<AppState>(),
                                        std::make_shared<RecordingAppHandle>()}};
  // Written on a body thread and polled by the test thread, hence atomic.
  std::atomic<bool> slow_done_{false};
  std::shared_ptr<Server> server_;
  std::thread server_thread_;
  std::vector<std::thread> body_threads_;
};

TEST_F(DevShellServerTest, ServesEveryAssetWithThePolicyAndRefusesOtherPaths) {
  auto index = get("/");
  EXPECT_EQ(index.result(), http::status::ok);
  EXPECT_EQ(index.body(), source_file("app/ui/index.html"));
  EXPECT_EQ(index[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(index["Content-Security-Policy"], assets::content_security_policy());
  EXPECT_NE(index["Content-Security-Policy"].find("script-src 'self';"),
            std::string::npos);

  // The query plays no part in finding the asset, and HEAD reports the length that GET would send.
  auto head = get("/app.js?v=1", http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], std::to_string(source_file("app/ui/app.js").size()));

  // Paths are not normalised: dot segments, a percent-encoded "..", a doubled slash and a bare
  // folder all give 404 instead of being resolved to a file.
  for (const char* bad : {"/nope.js", "/../app.js", "/assets/../ipc.js", "/./ipc.js",
                          "/%2e%2e/ipc.js", "/ipc.js/..", "/vendor/", "//ipc.js"}) {
    EXPECT_EQ(get(bad).result(), http::status::not_found) << bad;
  }
  EXPECT_EQ(get("/", http::verb::post).result(), http::status::method_not_allowed);
  // Without the token or with it, a plain request for the socket's path is no asset.
  EXPECT_EQ(get("/ipc?token=" + token_).result(), http::status::not_found);
}

TEST_F(DevShellServerTest, SocketTakesOnlyItsOwnOriginWithTheToken) {
  const std::string own = server_->origin();
  // The port is part of an origin. The sum is an int, so port 65535 gives 65536 here and does not
  // wrap to 0.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(server_->port() + 1);
  const std::string good = "/ipc?token=" + token_;
  std::string wrong = token_;
  // Changes one digit and keeps the length, so the token is sure to differ.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // The first four rows pair a good URL with a foreign origin, the last five the right origin with
  // a bad path or token. "localhost" is refused although it normally reaches the same machine, and
  // "null" is what browsers send for opaque origins.
  const std::pair<std::string, std::string> refused[] = {
      {"https://evil.example", good},      {"null", good},
      {"http://localhost:" + std::to_string(server_->port()), good},
      {other_port, good},                  {own, "/ipc"},
      {own, "/ipc?token="},                {own, "/ipc?token=" + wrong},
      {own, "/ipc?token=" + token_ + "0"}, {own, "/other?token=" + token_},
  };
  for (const auto& [origin, target] : refused) {
    boost::system::error_code ec;
    open(origin, target, ec);
    EXPECT_TRUE(ec) << origin << " " << target;
  }
  auto ok = open_ok();
  send(*ok, R"({"id":1,"cmd":"echo"})");
  EXPECT_EQ(next(*ok), R"({"id":1,"ok":"pong"})");
}

TEST_F(DevShellServerTest, RepliesErrorsBytesAndEvents) {
  auto c = open_ok();
  send(*c, R"({"id":7,"cmd":"frame","args":{}})");
  const std::string frame = next(*c);
  // Id 7 in little-endian is 07 followed by seven zero bytes. The explicit length 8 is needed
  // because a string built from the literal alone would end at the first NUL.
  EXPECT_EQ(frame, std::string("bin:") + std::string("\x07\0\0\0\0\0\0\0", 8) + "\xff\xd8" +
                       std::string(1, '\0') + "{");

  send(*c, R"({"id":8,"cmd":"no_such_command","args":{}})");
  const json unknown = json::parse(next(*c));
  EXPECT_EQ(unknown["id"], 8);
  EXPECT_NE(unknown["err"].get<std::string>().find("not found"), std::string::npos);

  // Messages that are not calls: answered with a null id, the socket stays usable.
  for (const char* bad : {"not json", "[1,2]", R"({"cmd":"echo"})", R"({"id":-1,"cmd":"echo"})",
                          R"({"id":1.5,"cmd":"echo"})", R"({"id":"3","cmd":"echo"})"}) {
    send(*c, bad);
    const json r = json::parse(next(*c));
    EXPECT_TRUE(r["id"].is_null()) << bad;
    EXPECT_TRUE(r["err"].is_string()) << bad;
  }
  // Here the id is usable, but the message names nothing to do.
  send(*c, R"({"id":9})");
  EXPECT_TRUE(json::parse(next(*c))["err"].is_string());

  // Events reach a socket only while it listens; two listens need two unlistens.
  send(*c, R"({"id":10,"listen":"tarnwick://deep-link"})");
  EXPECT_EQ(next(*c), R"({"id":10,"ok":null})");
  send(*c, R"({"id":11,"listen":"tarnwick://deep-link"})");
  EXPECT_EQ(next(*c), R"({"id":11,"ok":null})");
  // Nobody listens to this event. Had it been sent, the read below would return it instead of the
  // deep link, so no timeout is needed to prove its absence.
  server_->emit("tarnwick://frame-ready", R"({"session_id":"x"})");
  server_->emit("tarnwick://deep-link", R"({"kind":"x","n":[1,{}]})");
  EXPECT_EQ(next(*c), R"({"event":"tarnwick://deep-link","payload":{"kind":"x","n":[1,{}]}})");
  send(*c, R"({"id":12,"unlisten":"tarnwick://deep-link"})");
  EXPECT_EQ(next(*c), R"({"id":12,"ok":null})");
  // One of the two listens is still in force, so this event must arrive.
  server_->emit("tarnwick://deep-link", "2");
  EXPECT_EQ(next(*c), R"({"event":"tarnwick://deep-link","payload":2})");
  send(*c, R"({"id":13,"unlisten":"tarnwick://deep-link"})");
  EXPECT_EQ(next(*c), R"({"id":13,"ok":null})");
  // Must not be delivered: the echo sent after it serves as a marker, and its reply has to be the
  // next message read.
  server_->emit("tarnwick://deep-link", "3");
  send(*c, R"({"id":14,"cmd":"echo"})");
  EXPECT_EQ(next(*c), R"({"id":14,"ok":"pong"})");
}

TEST_F(DevShellServerTest, OversizedMessagesAndDepartedPagesLeaveTheServerServing) {
  auto big = open_ok();
  // The 5000 letters alone exceed the fixture's 4096 bytes, so the read below ends with an error,
  // not a reply.
  send(*big, R"({"id":1,"cmd":"echo","args":{"x":")" + std::string(5000, 'a') + "\"}}");
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  big->ws.read(buffer, ec);
  EXPECT_TRUE(ec);

  // A page leaving mid-call: the call still runs to its end and its reply goes nowhere.
  {
    auto leaving = open_ok();
    send(*leaving, R"({"id":1,"cmd":"slow"})");
    // Closes the TCP socket beneath the WebSocket, without a closing handshake, as when a page
    // vanishes.
    leaving->ws.next_layer().close();
  }
  // Polls for up to 100 times 20 ms, about 2 s, for a body that needs 300 ms.
  for (int i = 0; i < 100 && !slow_done_; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(slow_done_);

  auto after = open_ok();
  // Replies come in the order the calls finish, not the order sent, so the page has to match them
  // by id: 3 arrives before 2.
  send(*after, R"({"id":2,"cmd":"slow"})");
  send(*after, R"({"id":3,"cmd":"echo"})");
  EXPECT_EQ(next(*after), R"({"id":3,"ok":"pong"})");
  EXPECT_EQ(next(*after), R"({"id":2,"ok":1})");
}

TEST(DevShellServer, AssetsOnlyServesThePageAndNoSocket) {
  asio::io_context io;
  ServerOptions o;
  o.token = make_token();
  auto s = start_server(io, o);
  ASSERT_TRUE(s) << s.error();
  std::thread t([&] { io.run(); });
  {
    asio::io_context cio;
    websocket::stream<tcp::socket> ws(cio);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*s)->port()));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
      r.set(http::field::origin, (*s)->origin());
    }));
    boost::system::error_code ec;
    // Origin and token are both right, so the refusal comes from the null dispatcher alone.
    ws.handshake("127.0.0.1", "/ipc?token=" + o.token, ec);
    EXPECT_TRUE(ec);
  }
  (*s)->stop();
  // No work guard holds this context open, so the join returns only if stop() leaves the server
  // with no pending work.
  t.join();
}

TEST(FuzzSmoke, PageInput) {
  // The first list holds well-formed messages, a socket URL and asset paths; the second holds
  // fragments, among them 150 opening brackets for deep nesting and a 0xff byte, which is never
  // valid UTF-8.
  test_support::run_text_fuzz(
      "app/devshell/messages_fuzz", fuzz::page_input,
      {R"({"id":1,"cmd":"get_status","args":{"a":[1,{"b":null}]}})", R"({"id":2,"listen":"x"})",
       R"({"id":9007199254740991,"unlisten":"x"})", "/ipc?token=abc&x=1#frag", "/vendor/xterm.js",
       "/assets/../ipc.js?x"},
      {"{", "}", "[", "]", ",", ":", "\"id\"", "\"cmd\"", "\"args\"", "-1", "1e308", "?",
       "&token=", "/..", "\xff", "\\u0000", std::string(150, '[')},
      20000);
}

// A page's numbers are doubles, exact for whole numbers up to 2^53 - 1 = 9007199254740991. From
// 2^53 on, neighbouring ids can become equal, so a reply could reach the wrong call.
TEST(PageMessages, IdsOutsideAPagesExactNumbersAreRefused) {
  EXPECT_TRUE(parse_page_message(R"({"id":9007199254740991,"cmd":"x"})"));
  EXPECT_FALSE(parse_page_message(R"({"id":9007199254740992,"cmd":"x"})"));
  auto no_cmd = parse_page_message(R"({"id":4,"cmd":5})");
  ASSERT_FALSE(no_cmd);
  // The error keeps the id, so the reply can still name the call that failed.
  EXPECT_EQ(no_cmd.error().id, 4u);
  auto args = parse_page_message(R"({"id":4,"cmd":"c","args":null})");
  ASSERT_TRUE(args);
  // Null arguments become an empty object.
  EXPECT_EQ(args->args_json, "{}");
}

}  // namespace
}  // namespace tarnwick::app::devshell
