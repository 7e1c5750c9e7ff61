/*
 * Tests the daemon runtime through its real control socket. Requests are encoded to one line of
 * JSON, sent over a Unix socket and answered with one line; the tests then compare that reply with
 * the host engine's own state in memory, its database and its audit rows. A second engine connects
 * as viewer where a test needs a real session, so a changed code or mode is judged by whether a
 * connect gets in. What happens on another thread or on the other peer is polled for with
 * `eventually`, not read once.
 */
#include "daemon/runtime.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/ipc_test_client.hpp"
#include "engine/testing.hpp"

namespace tarnwick::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Client = ipc_testing::Client;

// A host engine (direct-only, headless test mode) with the runtime and the control socket on
// it, and a viewer engine that connects to the host directly.
class RuntimeTest : public engine::testing::TwoEngineTest {
 protected:
  // Each step needs the one before: the engines must run before the config can take the host's
  // data folder and bound port, the runtime must exist before the server can hold it, and the
  // socket must be bound before the client connects.
  void SetUp() override {
    TwoEngineTest::SetUp();
    start_pair();
    DaemonRuntimeConfig c;
    c.data_dir = host_->config.data_dir;
    c.ipc_path = root_ / "ipc" / "d.sock";
    c.hostname = "runtime-test-host";
    c.direct_port = host_->bound_port;
    // Feeds the runtime-mode detection; the status test expects "portable_user" because of it.
    c.portable = true;
    auto started = DaemonRuntime::start_with_default_vault(c, host_);
    ASSERT_TRUE(started) << started.error().message();
    runtime_ = *started;
    auto bound = IpcServer::bind_unix(pool_.get_executor(), c.ipc_path, runtime_);
    ASSERT_TRUE(bound) << bound.error().message();
    server_.emplace(std::move(*bound));
    client_.emplace(c.ipc_path, 10s);
    ASSERT_TRUE(client_->connected());
  }
  // Undoes SetUp in reverse: the client goes first, then the server and the test's own runtime
  // reference, and the engines they work on last. gtest also runs this after a SetUp that failed
  // halfway, hence the check of `server_`.
  void TearDown() override {
    client_.reset();
    if (server_) server_->shutdown();
    server_.reset();
    runtime_.reset();
    TwoEngineTest::TearDown();
  }

  // One request on the test's connection; the reply as JSON.
  json ask(IpcMethod method, Client* via = nullptr) {
    Client& c = via ? *via : *client_;
    // Ids count up from 1. The reply's id is not compared here; the test with many connections
    // does that.
    const std::string line = encode_ipc_request(IpcRequest{++next_id_, std::move(method)});
    EXPECT_TRUE(c.send(line));
    const std::string reply = c.line();
    // With exceptions turned off, a malformed reply becomes a discarded value, so the check below
    // fails and prints the raw text instead of throwing.
    json parsed = json::parse(reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply;
    return parsed;
  }
  // For requests that must succeed. A reply without "ok" counts as a failure, and one without
  // "result" yields JSON null.
  json result(IpcMethod method) {
    json r = ask(std::move(method));
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return r.contains("result") ? r["result"] : json();
  }
  // The counterpart of `result` for requests that must be refused. The default is true here, so a
  // reply that lacks "ok" fails this check too.
  std::string error(IpcMethod method) {
    json r = ask(std::move(method));
    EXPECT_EQ(r.value("ok", true), false) << r.dump();
    return r.value("error", std::string("<none>"));
  }

  // Makes a plain copy, so a test can keep the old value and compare it after the engine has
  // rotated the secret.
  std::string secret_text(const base::Secret& s) { return std::string(s.str()); }
  // A direct connect of the viewer with the given temporary code and the host's password.
  engine::DaemonResult<engine::LiveSessionSnapshot> connect_with(const std::string& code) {
    engine::DirectConnectRequest req;
    req.target = "127.0.0.1:" + std::to_string(host_->bound_port);
    req.passcode = code;
    // The password is read at the time of the call and is thus the current one; only the code
    // varies between callers, even after a rotation has replaced both.
    req.temp_password = secret_text(host_->credentials().temp_password());
    req.mode = protocol::SessionMode::Control;
    auto r = run(viewer_->connect_to_peer(req), 20s);
    // `run` gives an empty result when the 20 s pass. Turning that into a service error leaves
    // callers a single kind of failure to check and print.
    if (!r) return std::unexpected(engine::DaemonError::service("connect did not finish"));
    return std::move(*r);
  }

  // Reads the host's database directly rather than through the socket, and matches the message by
  // substring, so callers can leave out the changing parts. A failed read counts as not audited.
  bool audited(std::string_view event, std::string_view message_part) {
    auto rows = host_->db->list_audit_logs(1000);
    if (!rows) return false;
    return std::any_of(rows->begin(), rows->end(), [&](const storage::AuditLogEntry& r) {
      return r.event_type == event && r.message.find(message_part) != std::string::npos;
    });
  }

  std::shared_ptr<DaemonRuntime> runtime_;
  std::optional<IpcServerHandle> server_;
  std::optional<Client> client_;
  std::uint64_t next_id_ = 0;
};

TEST_F(RuntimeTest, StatusIsTheEnginesAndSessionsAreTheEnginesSessions) {
  json st = result(ipc::GetStatus{});
  EXPECT_EQ(st["device_id"], host_->device_id.as_str());
  EXPECT_EQ(st["device_id_formatted"], host_->device_id.formatted());
  EXPECT_EQ(st["fingerprint"], host_->fingerprint);
  EXPECT_EQ(st["pubkey_hex"], host_->identity->public_key_hex());
  EXPECT_EQ(st["hostname"], "runtime-test-host");
  EXPECT_EQ(st["os"], "linux");
  EXPECT_EQ(st["direct_port"], host_->bound_port);
  EXPECT_EQ(st["temp_code"], secret_text(host_->credentials().temp_code()));
  EXPECT_EQ(st["runtime_mode"], "portable_user");
  EXPECT_EQ(st["vault_backend"], std::string(host_->vault->backend_name()));
  EXPECT_EQ(st["active_sessions"], 0);
  EXPECT_EQ(st["active_port_forwards"], 0);
  const std::string uri = st["direct_uri"];
  EXPECT_TRUE(uri.starts_with("tarnwick://direct/127.0.0.1:" + std::to_string(host_->bound_port)))
      << uri;
  // The link carries only the first 12 characters of the fingerprint, while the status field above
  // has it whole.
  EXPECT_NE(uri.find("fp=" + host_->fingerprint.substr(0, 12)), std::string::npos) << uri;
  EXPECT_TRUE(audited("daemon_start", "started runtime_mode=user vault="));

  EXPECT_EQ(result(ipc::ListSessions{}), json::array());
  auto session = connect_with(secret_text(host_->credentials().temp_code()));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 1; }));

  json sessions = result(ipc::ListSessions{});
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["direction"], "inbound");
  EXPECT_EQ(sessions[0]["used_temp_code"], true);
  // Sessions name the peer by its formatted device id, unlike the status, whose "device_id" is the
  // unformatted one.
  EXPECT_EQ(sessions[0]["peer_device_id"], viewer_->device_id.formatted());
  EXPECT_EQ(sessions[0]["peer_fingerprint"], viewer_->fingerprint);
  EXPECT_EQ(result(ipc::GetStatus{})["active_sessions"], 1);

  const std::string id = sessions[0]["session_id"];
  EXPECT_EQ(result(ipc::DisconnectSession{*base::Uuid::parse(id)}),
            json::parse(R"({"disconnected":true})"));
  // The end has to travel to the other engine, so the viewer's side is polled; the host's count
  // below is then read just once.
  EXPECT_TRUE(eventually([&] { return viewer_->sessions().outbound().empty(); }))
      << "the viewer never saw its session end";
  EXPECT_EQ(result(ipc::GetStatus{})["active_sessions"], 0);
  EXPECT_TRUE(audited("session_ended", "session " + id + " disconnected"));
  // A second disconnect finds nothing; so does disconnecting everything.
  EXPECT_EQ(result(ipc::DisconnectSession{*base::Uuid::parse(id)}),
            json::parse(R"({"disconnected":false})"));
  EXPECT_EQ(result(ipc::DisconnectAll{}), json::parse(R"({"disconnected_count":0})"));
}

TEST_F(RuntimeTest, CredentialChangesReachWhatAdmissionAccepts) {
  // Taken before the rotation, because afterwards the engine holds only the new code and the old
  // one is needed to show that it is refused.
  const std::string old_code = secret_text(host_->credentials().temp_code());
  const json rotated = result(ipc::RotateTempCode{});
  const std::string new_code = rotated["temp_code"];
  EXPECT_EQ(new_code.size(), 8u);
  EXPECT_NE(new_code, old_code);
  // The rotation's reply and the next status must name the same code, or a client would show one
  // that admission refuses.
  EXPECT_EQ(result(ipc::GetStatus{})["temp_code"], new_code);
  EXPECT_TRUE(audited("temp_code_rotated", "ephemeral assist code rotated"));
  EXPECT_FALSE(connect_with(old_code)) << "the replaced code still let a viewer in";
  auto ok = connect_with(new_code);
  ASSERT_TRUE(ok) << ok.error().message();
  // The viewer's connect can return before the host has registered its side of the session.
  ASSERT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 1; }));
  EXPECT_EQ(result(ipc::DisconnectAll{}), json::parse(R"({"disconnected_count":1})"));
  ASSERT_TRUE(eventually([&] { return host_->sessions().inbound().empty(); }));
  // The engine's teardown replaces a code that let a session in (once: the runtime adds none).
  ASSERT_TRUE(
      eventually([&] { return secret_text(host_->credentials().temp_code()) != new_code; }));

  EXPECT_EQ(result(ipc::SetAssistEnabled{false}), json::parse(R"({"assist_enabled":false})"));
  EXPECT_FALSE(host_->credentials().assist_enabled());
  EXPECT_FALSE(result(ipc::GetSettings{})["assist_enabled"].get<bool>());
  // Uses the code that is current now, so the refusal comes from the assist switch and not from a
  // stale code.
  EXPECT_FALSE(connect_with(secret_text(host_->credentials().temp_code())))
      << "assist off let a code in";
  EXPECT_TRUE(audited("assist_toggle", "assist_enabled=false"));
  // Needed for the last connect of this test, which must get in with a temporary code again.
  EXPECT_EQ(result(ipc::SetAssistEnabled{true}), json::parse(R"({"assist_enabled":true})"));

  EXPECT_EQ(result(ipc::SetAuthMode{protocol::AuthMode::PermanentPassword}), "permanent_password");
  EXPECT_EQ(result(ipc::GetStatus{})["auth_mode"], "permanent_password");
  EXPECT_FALSE(connect_with(secret_text(host_->credentials().temp_code())))
      << "permanent-only took a code";
  // The audit row spells the mode differently from the JSON reply: "PermanentPassword" here,
  // "permanent_password" there.
  EXPECT_TRUE(audited("auth_mode_changed", "auth_mode=PermanentPassword"));
  EXPECT_EQ(result(ipc::SetAuthMode{protocol::AuthMode::TempCodeOnly}), "temp_code_only");
  auto again = connect_with(secret_text(host_->credentials().temp_code()));
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(RuntimeTest, WithoutAutoRotationTheCodeOutlivesItsSession) {
  // Writes the stored settings directly, with no call into the engine, so the test holds only if
  // the session's teardown goes by the stored value.
  const auto set_auto_rotate = [&](bool on) {
    auto settings = host_->db->load_app_settings();
    ASSERT_TRUE(settings);
    settings->auto_rotate_temp_code = on;
    ASSERT_TRUE(host_->db->save_app_settings(*settings));
  };
  // The host's teardown ends with its "ended" audit row, after any rotation it makes.
  const auto ended_rows = [&] {
    auto rows = host_->db->list_audit_logs(1000);
    // The cast gives both returns the type of `count_if`'s result; the lambda's return type could
    // not be deduced otherwise.
    if (!rows) return std::ptrdiff_t{0};
    return std::count_if(rows->begin(), rows->end(), [](const storage::AuditLogEntry& r) {
      return r.event_type == "session" && r.message.starts_with("inbound session ") &&
             r.message.find(" ended (") != std::string::npos;
    });
  };
  // Runs one whole session and returns only once its teardown is complete. The row count is taken
  // before the connect, so one more row means this very session has ended. Looking at the code any
  // earlier could find it unchanged merely because the rotation had not happened yet. A failed
  // ASSERT leaves only this lambda, not the test.
  const auto one_session = [&](const std::string& code) {
    const auto ended_before = ended_rows();
    auto session = connect_with(code);
    ASSERT_TRUE(session) << session.error().message();
    ASSERT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 1; }));
    EXPECT_EQ(result(ipc::DisconnectAll{}), json::parse(R"({"disconnected_count":1})"));
    ASSERT_TRUE(eventually([&] { return ended_rows() == ended_before + 1; }));
  };
  set_auto_rotate(false);
  const std::string code = secret_text(host_->credentials().temp_code());
  const std::string password = secret_text(host_->credentials().temp_password());
  // Comparing the counter as well as the values shows that no change was made at all, not just
  // that the code and password read the same at the end.
  const std::uint64_t changes = host_->credentials().changes_seen();
  // The second round gets in only if the first session's end left both the code and the password
  // valid.
  for (int round = 0; round < 2; ++round) one_session(code);
  EXPECT_EQ(secret_text(host_->credentials().temp_code()), code);
  EXPECT_EQ(secret_text(host_->credentials().temp_password()), password);
  EXPECT_EQ(host_->credentials().changes_seen(), changes);

  // Switched back on, the next session's end replaces both.
  set_auto_rotate(true);
  // The same code still works here because the two earlier rounds did not replace it.
  one_session(code);
  ASSERT_TRUE(eventually([&] { return secret_text(host_->credentials().temp_code()) != code; }));
  EXPECT_NE(secret_text(host_->credentials().temp_password()), password);
}

TEST_F(RuntimeTest, UpdateSettingsMergesChecksAndApplies) {
  // The expected settings are this snapshot with one member replaced, so a change to any other
  // member makes the comparison fail.
  const json before = result(ipc::GetSettings{});
  // Only the members given change.
  auto reply = json::parse(client_->call(
      R"({"id":1,"method":{"op":"update_settings","params":{"settings":{"theme":"dark"}}}})"));
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  json expected = before;
  expected["theme"] = "dark";
  EXPECT_EQ(result(ipc::GetSettings{}), expected);
  EXPECT_EQ(reply["result"], expected);

  // Params before op: the same merge.
  reply = json::parse(client_->call(
      R"({"id":2,"method":{"params":{"settings":{"assist_enabled":false,"auth_mode":"temp_or_permanent"}},"op":"update_settings"}})"));
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_FALSE(host_->credentials().assist_enabled());
  EXPECT_EQ(host_->credentials().auth_mode(), protocol::AuthMode::TempOrPermanent);
  // The theme came from the first update and was not in the second, so the merge starts from the
  // stored settings and not from defaults.
  EXPECT_EQ(result(ipc::GetSettings{})["theme"], "dark");

  // `settings` is raw JSON text spliced into the request, which allows values the typed request
  // could not hold, such as a number for the theme. `error_part` needs to match only part of the
  // error.
  struct Refused {
    std::string settings;
    std::string error_part;
  };
  const std::vector<Refused> refused = {
      {R"({"theme":5})", "invalid type: integer `5`, expected a string"},
      {R"({"inbound_tunnel_scope":"lan_subnet"})", "authentication denied: 开启「允许作为局域网跳板机」"},
      {R"({"inbound_tunnel_scope":"allowlist_only","inbound_tunnel_allowlist":["not a rule!"]})",
       "IPC error: 白名单规则「not a rule!」格式无效"},
      {R"({"unattended_enabled":true})", "IPC error: update_settings cannot change `unattended_enabled`"},
      {R"({"unattended_secret_ref":"vault:other"})",
       "IPC error: update_settings cannot change `unattended_secret_ref`"},
  };
  // Taken after the two accepted updates, so it is the state that every refusal below must leave
  // as it is.
  const json stored = result(ipc::GetSettings{});
  for (const auto& r : refused) {
    reply = json::parse(client_->call(
        R"({"id":3,"method":{"op":"update_settings","params":{"settings":)" + r.settings + "}}}"));
    EXPECT_FALSE(reply["ok"].get<bool>()) << r.settings;
    EXPECT_NE(reply.value("error", "").find(r.error_part), std::string::npos)
        << r.settings << " -> " << reply.dump();
  }
  EXPECT_EQ(result(ipc::GetSettings{}), stored) << "a refused update changed the settings";
  // Two of the refused updates named a wider scope; the engine's live policy must not have moved
  // either.
  EXPECT_EQ(host_->tunnel_policy().scope(), protocol::TunnelTargetScope::LoopbackOnly);

  // An allow-list policy reaches the engine, its entries trimmed.
  reply = json::parse(client_->call(
      R"({"id":4,"method":{"op":"update_settings","params":{"settings":{"inbound_tunnel_scope":"allowlist_only","inbound_tunnel_allowlist":[" 127.0.0.1:22 "]}}}})"));
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(host_->tunnel_policy().scope(), protocol::TunnelTargetScope::AllowlistOnly);
  EXPECT_EQ(host_->tunnel_policy().allowlist(), std::vector<std::string>{"127.0.0.1:22"});
}

TEST_F(RuntimeTest, HubModeAndNodeSelection) {
  // The region is trimmed before it is stored: " eu " becomes "eu".
  json saved = result(ipc::SetHubMode{protocol::HubMode::BuiltIn, std::string(" eu ")});
  EXPECT_EQ(saved["hub_mode"], "built_in");
  EXPECT_EQ(saved["preferred_builtin_region"], "eu");
  saved = result(ipc::SetHubMode{protocol::HubMode::BuiltIn, std::nullopt});
  EXPECT_EQ(saved["preferred_builtin_region"], "eu") << "an absent region must be kept";
  saved = result(ipc::SetHubMode{protocol::HubMode::SelfHosted, std::string("  ")});
  EXPECT_EQ(saved["hub_mode"], "self_hosted");
  EXPECT_TRUE(saved["preferred_builtin_region"].is_null()) << "a blank region must clear";
  EXPECT_EQ(host_->hub().mode().get(), protocol::HubMode::SelfHosted);
  EXPECT_TRUE(audited("hub_mode", "hub_mode=self_hosted"));

  // The id is trimmed as well, and choosing the built-in node also switches the mode, which was
  // self-hosted until here.
  saved = result(ipc::SelectHubNode{" ostermoor-builtin "});
  EXPECT_EQ(saved["hub_mode"], "built_in");
  EXPECT_EQ(host_->hub().mode().get(), protocol::HubMode::BuiltIn);
  // Two refusals are told apart: text that is not a UUID is an IPC error quoting the trimmed id,
  // while a well-formed but unknown UUID is "not found".
  EXPECT_EQ(error(ipc::SelectHubNode{" xyz "}), "IPC error: 无效的 Grellin 节点 ID: xyz");
  EXPECT_TRUE(error(ipc::SelectHubNode{base::Uuid::random_v4().to_string()})
                  .starts_with("not found: "));
  EXPECT_EQ(host_->hub().mode().get(), protocol::HubMode::BuiltIn);
}

TEST_F(RuntimeTest, ProbesOfStoredNodesAndTheirRefusals) {
  (void)result(ipc::SetHubMode{protocol::HubMode::SelfHosted, std::nullopt});
  // The mode is self-hosted but no node is stored yet, so there is nothing to probe. This has to
  // run before the upsert below.
  EXPECT_EQ(error(ipc::ProbeHubNode{std::nullopt}), "not found: 尚未配置自建 Grellin 节点");
  (void)result(ipc::SetHubMode{protocol::HubMode::DirectOnly, std::nullopt});

  auto hub = test_support::TestHub::start();
  ASSERT_TRUE(hub) << hub.error();
  storage::RelayNodeRecord node;
  node.id = base::Uuid::random_v4();
  node.name = "lab";
  node.signal_addr = (*hub)->signal_addr();
  node.relay_addr = (*hub)->relay_addr();
  node.server_pubkey = (*hub)->server_pubkey_hex();
  node.updated_at = base::utc_now();
  EXPECT_EQ(result(ipc::UpsertRelayNode{node})["id"], node.id.to_string());

  // Direct-only (the fixture's mode) has no hub to probe by mode.
  EXPECT_EQ(error(ipc::ProbeHubNode{std::nullopt}),
            "IPC error: 当前处于仅直连模式（零服务端），未启用 Grellin 节点");
  // A blank id is treated like an absent one: the mode decides, and the text is not reported as an
  // invalid id.
  EXPECT_EQ(error(ipc::ProbeHubNode{std::string("  ")}),
            "IPC error: 当前处于仅直连模式（零服务端），未启用 Grellin 节点");

  json probed = result(ipc::ProbeHubNode{" " + node.id.to_string() + " "});
  EXPECT_EQ(probed["reachable"], true) << probed.dump();
  EXPECT_EQ(probed["signal_addr"], node.signal_addr);
  EXPECT_EQ(probed["hub_version"], "0.1.0-test");
  const json nodes = result(ipc::ListRelayNodes{});
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0]["last_latency_ms"].is_null()) << "a probe must store nothing";

  const std::string missing = base::Uuid::random_v4().to_string();
  EXPECT_EQ(error(ipc::ProbeHubNode{missing}), "not found: 未找到 Grellin 节点 " + missing);
  EXPECT_EQ(error(ipc::ProbeHubNode{std::string("xyz")}), "IPC error: 无效的 Grellin 节点 ID: xyz");
  // A copy of the reachable node that differs only in id and kind, so the refusal comes from the
  // kind and not from the address.
  storage::RelayNodeRecord builtin_kind = node;
  builtin_kind.id = base::Uuid::random_v4();
  builtin_kind.hub_kind = protocol::HubKind::BuiltIn;
  (void)result(ipc::UpsertRelayNode{builtin_kind});
  EXPECT_EQ(error(ipc::ProbeHubNode{builtin_kind.id.to_string()}),
            "not found: 未找到 Grellin 节点 " + builtin_kind.id.to_string());
  // The compiled-in hub is never reached from a test engine.
  EXPECT_EQ(error(ipc::ProbeHubNode{std::string("ostermoor-builtin")}),
            "not found: 无法解析内置 Grellin 配置");
  // By mode, the stored self-hosted node.
  (void)result(ipc::SetHubMode{protocol::HubMode::SelfHosted, std::nullopt});
  // Two records are stored by now, one of each kind, and the mode must lead to the self-hosted
  // one.
  EXPECT_EQ(result(ipc::ProbeHubNode{std::nullopt})["reachable"], true);

  // A silent hub: unreachable with the time-out text.
  (*hub)->stop();
  // An unreachable hub is still a successful reply: `result` expects "ok" to be true, and the
  // failure is in "reachable" and "error".
  probed = result(ipc::ProbeHubNode{node.id.to_string()});
  EXPECT_EQ(probed["reachable"], false);
  EXPECT_NE(probed.value("error", "").find("Grellin 节点 lab 探测超时"), std::string::npos)
      << probed.dump();
}

// A loopback TCP echo server.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
  // body starts the thread, so `port()` is valid and clients can connect at once.
  EchoServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        // Connections are served one at a time; the next is accepted only after the current peer
        // has closed or failed.
        boost::asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        // The way out of the thread: the destructor's shutdown makes the blocked accept return an
        // error.
        if (ec) return;
        char buf[4096];
        for (;;) {
          const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
          if (ec) break;
          boost::asio::write(s, boost::asio::buffer(buf, n), ec);
          if (ec) break;
        }
      }
    });
  }
  // The shutdown reaches only the listening socket. A connection still open would hold the thread
  // in its read and block the join, so clients must have closed theirs before this runs.
  ~EchoServer() {
    // Wakes the blocking accept; closing alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Sends `text` to 127.0.0.1:port and reads as much back; "" when the connect fails.
std::string round_trip(std::uint16_t port, const std::string& text) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "";
  boost::asio::write(s, boost::asio::buffer(text), ec);
  std::string back(text.size(), '\0');
  // Reads until the buffer is full, so a connection that ends early gives an error and thus "",
  // never a partial text.
  boost::asio::read(s, boost::asio::buffer(back), ec);
  return ec ? "" : back;
}

TEST_F(RuntimeTest, PortForwardsAreStoredStartedCountedAndFreed) {
  EchoServer echo;
  storage::PortForwardRecord record;
  record.id = base::Uuid::random_v4();
  record.label = "echo";
  record.bind_host = "127.0.0.1";
  // Port 0 again: the real port is known only from the "bound_addr" of the reply.
  record.bind_port = 0;
  record.target_host = "127.0.0.1";
  record.target_port = echo.port();
  record.updated_at = base::utc_now();

  // Stored without being started, so there is no bound address and no statistics entry, only the
  // rule.
  json stored = result(ipc::UpsertPortForward{record, false});
  EXPECT_EQ(stored, json::parse(R"({"bound_addr":null,"id":")" + record.id.to_string() + "\"}"));
  json listed = result(ipc::ListPortForwards{});
  ASSERT_EQ(listed["rules"].size(), 1u);
  EXPECT_EQ(listed["stats"], json::array());

  json started = result(ipc::UpsertPortForward{record, true});
  const std::string bound = started["bound_addr"];
  ASSERT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
  // The same rule again replaces the running forward.
  started = result(ipc::UpsertPortForward{record, true});
  const std::string rebound = started["bound_addr"];
  const auto port = static_cast<std::uint16_t>(std::stoi(rebound.substr(10)));
  EXPECT_EQ(round_trip(port, "hello forward"), "hello forward");
  EXPECT_TRUE(audited("port_forward_started", "forward " + record.id.to_string() + " bound=" +
                                                  rebound + " -> 127.0.0.1:" +
                                                  std::to_string(echo.port())));
  // The rule was started twice, but the second start replaced the first, so one forward is counted
  // and not two.
  EXPECT_EQ(result(ipc::GetStatus{})["active_port_forwards"], 1);
  // "hello forward" is 13 bytes, sent out and echoed back, hence 13 in each direction. The
  // counters are polled because they may lag behind the client's last read.
  ASSERT_TRUE(eventually([&] {
    listed = result(ipc::ListPortForwards{});
    return listed["stats"].size() == 1 && listed["stats"][0]["tx_bytes"] == 13 &&
           listed["stats"][0]["rx_bytes"] == 13;
  })) << listed.dump();
  EXPECT_EQ(listed["stats"][0]["rule_id"], record.id.to_string());

  EXPECT_EQ(result(ipc::DeletePortForward{record.id}), json::parse(R"({"deleted":true})"));
  // `round_trip` returns "" when the connect fails, so this shows that deleting the rule also
  // closed its listener.
  EXPECT_EQ(round_trip(port, "x"), "") << "the deleted forward still listens";
  EXPECT_EQ(result(ipc::ListPortForwards{}), json::parse(R"({"rules":[],"stats":[]})"));
  EXPECT_EQ(result(ipc::DeletePortForward{record.id}), json::parse(R"({"deleted":false})"));

  // A rule the check refuses is not stored.
  storage::PortForwardRecord exposed = record;
  exposed.id = base::Uuid::random_v4();
  // Binds all interfaces instead of loopback. The id is new, so a wrongly stored rule would show
  // up in the list below as an extra entry.
  exposed.bind_host = "0.0.0.0";
  EXPECT_TRUE(error(ipc::UpsertPortForward{exposed, true}).starts_with("service error: "));
  EXPECT_EQ(result(ipc::ListPortForwards{})["rules"], json::array());
}

TEST_F(RuntimeTest, PassThroughsAndParsing) {
  storage::DeviceRecord device;
  device.id = base::Uuid::random_v4();
  device.name = "desk";
  device.updated_at = base::utc_now();
  EXPECT_EQ(result(ipc::UpsertDevice{device}), json::parse(R"({"id":")" + device.id.to_string() + "\"}"));
  EXPECT_EQ(result(ipc::ListDevices{}).size(), 1u);
  // Only the credential reference differs from the record accepted above, so the storage error is
  // about that value. The first record stays, which is why the delete below still finds it.
  device.credential_ref = "hunter2";
  EXPECT_TRUE(error(ipc::UpsertDevice{device}).starts_with("storage error: "));
  EXPECT_EQ(result(ipc::DeleteDevice{device.id}), json::parse(R"({"deleted":true})"));
  EXPECT_EQ(result(ipc::DeleteDevice{device.id}), json::parse(R"({"deleted":false})"));

  json target = result(ipc::ParseOmniTarget{"123456789", std::nullopt});
  // Searches the serialized text, so the check does not depend on where in the result the mode
  // sits. No mode was given, and control is what comes out.
  EXPECT_NE(target.dump().find("\"mode\":\"control\""), std::string::npos) << target.dump();
  EXPECT_TRUE(error(ipc::ParseOmniTarget{"", std::nullopt}).starts_with("protocol error: "));

  EXPECT_TRUE(result(ipc::GetRuntimeMode{}).is_object());
  // A limit of 0 gives an empty list; it does not mean "no limit".
  EXPECT_EQ(result(ipc::ListAuditLogs{ipc::Usize{0}}), json::array());
  const json audit = result(ipc::ListAuditLogs{ipc::Usize{1000}});
  EXPECT_TRUE(std::any_of(audit.begin(), audit.end(), [&](const json& row) {
    return row["event_type"] == "daemon_start" && row["peer_id"] == host_->device_id.as_str();
  })) << audit.dump();
}

// Many connections at once, each its own sequence of requests; every reply comes, in order.
TEST_F(RuntimeTest, ConnectionsAtOnceAllAnswered) {
  constexpr int kClients = 8;
  constexpr int kRequests = 40;
  std::vector<std::thread> threads;
  // Atomic because all client threads add to it. The threads only count good replies, and the
  // check itself runs on the test's thread after the joins.
  std::atomic<int> good{0};
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value because the loop changes it while the threads run; the rest can be
    // captured by reference because all threads are joined before the test ends.
    threads.emplace_back([&, c] {
      Client client(runtime_->config().ipc_path, 20s);
      for (int i = 0; i < kRequests; ++i) {
        // Unique across clients while each sends fewer than 1000 requests: client 3's request 7
        // has id 3007. A reply that belongs to another connection or comes out of order would not
        // match.
        const std::uint64_t id = static_cast<std::uint64_t>(c * 1000 + i);
        // Every fourth request rotates the code, so each client sends 10 rotations among 30 status
        // reads, and 80 rotations in all compete with the reads.
        const IpcMethod m = (i % 4 == 3) ? IpcMethod{ipc::RotateTempCode{}}
                                         : IpcMethod{ipc::GetStatus{}};
        client.send(encode_ipc_request(IpcRequest{id, m}));
        auto reply = read_ipc_response(client.line());
        if (reply && reply->id == id && reply->ok) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  // The test's own connection is still usable after all that.
  EXPECT_EQ(result(ipc::GetStatus{})["temp_code"], secret_text(host_->credentials().temp_code()));
}

}  // namespace
}  // namespace tarnwick::daemon
