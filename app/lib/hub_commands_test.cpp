/*
 * Runs the hub commands against a live test hub on the loopback address and checks them from
 * several sides: the reply, the engine's mode and stored nodes, and the requests the hub received.
 * Tests that need a hub in use call configure first. Slots are published and revoked in the
 * background, so the tests wait for them with eventually. A counter behind the updater hook
 * records which commands refresh the update status.
 */
#include "app/lib/hub_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "app/lib/testing.hpp"
#include "engine/hub/hub_nodes.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "tests/support/test_hub.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using protocol::HubMode;
using testing::AppTest;
using testing::read_reply;

constexpr std::string_view kDirectOnlyText =
    "当前处于「仅直连模式（零服务端）」，已关闭 Grellin；请在「Grellin 节点」中启用内置或自建节点，"
    "或在下方折叠栏使用 IP:端口 直连。";

std::string json_text(std::string_view text) { return protocol::json::write(std::string(text)); }

// Pairs the hub with an app that runs on short hub timings. The push counter is atomic because the
// hook runs wherever the command runs, which need not be the test's thread.
class HubCommandsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto hub = test_support::TestHub::start();
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
    auto in = setup_input({"app"});
    in.engine_env.timings = short_hub_timings();
    in.engine_env.lan_ipv4 = "127.0.0.1";
    in.updater_hooks.emit_status = [this](AppHandle&, const AppState&) { ++pushes_; };
    ASSERT_TRUE(setup(std::move(in))) << setup_error_;
  }
  void TearDown() override {
    hub_.reset();
    AppTest::TearDown();
  }

  std::string configure_args(std::string_view key) const {
    return R"({"req":{"signal_addr":)" + json_text(hub_->signal_addr()) + R"(,"relay_addr":)" +
           json_text(hub_->relay_addr()) + R"(,"server_pubkey_hex":)" + json_text(key) +
           R"(,"name":"lab"}})";
  }
  engine::LiveHostStatus configure() {
    return read_reply<engine::LiveHostStatus>(
        invoke("configure_p2p_server", configure_args(hub_->server_pubkey_hex())));
  }
  HubMode mode() const { return state_->engine->hub_mode_now(); }
  std::vector<storage::RelayNodeRecord> nodes() {
    return read_reply<std::vector<storage::RelayNodeRecord>>(invoke("list_relay_nodes"));
  }
  // Looks through everything the hub has received since it started, so a check that a kind is
  // absent also covers the earlier steps of the test.
  bool hub_received(std::string_view kind) const {
    const auto all = hub_->received_requests();
    return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.kind == kind; });
  }

  std::unique_ptr<test_support::TestHub> hub_;
  std::atomic<int> pushes_{0};
};

TEST_F(HubCommandsTest, ModeTableAndUpdateStatusPushes) {
  // A refused key changes nothing.
  EXPECT_EQ(error_text(invoke("configure_p2p_server",
                              configure_args(hub_->server_pubkey_hex().substr(1)))),
            "服务端公钥必须是 64 位十六进制 Ed25519 公钥");
  EXPECT_TRUE(nodes().empty());
  // A new host is in direct-only mode, so configure below does leave it, and the count of 0 after
  // it shows that this command pushes nothing.
  EXPECT_EQ(mode(), HubMode::DirectOnly);

  EXPECT_EQ(configure().p2p_server.signal_addr, hub_->signal_addr());
  EXPECT_EQ(mode(), HubMode::SelfHosted);
  EXPECT_EQ(pushes_, 0);

  read_reply<engine::LiveHostStatus>(invoke("set_hub_mode", R"({"req":{"mode":"direct_only"}})"));
  EXPECT_EQ(mode(), HubMode::DirectOnly);
  EXPECT_EQ(pushes_, 1);
  // The mode is direct-only before and after, yet the count goes up: the push follows a successful
  // command, not a change of mode. Clearing also removes the stored node.
  const auto cleared = read_reply<engine::LiveHostStatus>(invoke("clear_p2p_server"));
  EXPECT_EQ(cleared.p2p_server.hub_mode, HubMode::DirectOnly);
  EXPECT_EQ(pushes_, 2);
  EXPECT_TRUE(nodes().empty());

  configure();
  const base::Uuid id = nodes().at(0).id;
  read_reply<engine::LiveHostStatus>(invoke("set_hub_mode", R"({"req":{"mode":"direct_only"}})"));
  EXPECT_EQ(pushes_, 3);
  // Selecting leaves direct-only mode without a push.
  read_reply<engine::LiveHostStatus>(
      invoke("select_hub_node", R"({"nodeId":")" + id.to_string() + R"("})"));
  EXPECT_EQ(mode(), HubMode::SelfHosted);
  // The built-in hub is chosen by a fixed name instead of a UUID, and the spaces around it are
  // trimmed.
  read_reply<engine::LiveHostStatus>(
      invoke("select_hub_node", R"({"nodeId":" ostermoor-builtin "})"));
  EXPECT_EQ(mode(), HubMode::BuiltIn);
  EXPECT_EQ(pushes_, 3);

  EXPECT_EQ(error_text(invoke("select_hub_node", R"({"nodeId":"node-7"})")),
            "无效的 Grellin 节点 ID: node-7");
  const std::string gone = base::Uuid::random_v4().to_string();
  EXPECT_EQ(error_text(invoke("select_hub_node", R"({"nodeId":")" + gone + R"("})")),
            "未找到指定的自建 Grellin 节点 (" + gone + ")");
  EXPECT_EQ(mode(), HubMode::BuiltIn);
  EXPECT_EQ(pushes_, 3);
}

TEST_F(HubCommandsTest, ProbeOfTheHubInUseAndOfASilentNode) {
  configure();
  // Without nodeId the probe goes to the hub in use, and a latency is saved on its stored node.
  const auto probed = read_reply<engine::HubProbeResult>(invoke("probe_hub_node", "{}"));
  EXPECT_TRUE(probed.reachable) << probed.error.value_or("");
  EXPECT_GT(probed.rtt_ms, 0.0f);
  EXPECT_EQ(probed.signal_addr, hub_->signal_addr());
  EXPECT_TRUE(nodes().at(0).last_latency_ms.has_value());

  // A node whose address takes datagrams but never answers.
  auto silent = transport::bind_dual_stack_udp_std(0);
  // The socket has to stay open until the probe is over: with nothing bound, the system could
  // refuse the port at once instead of leaving the probe to time out. Port 0 lets the system pick
  // a free one.
  ASSERT_TRUE(silent);
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent->local_endpoint()->port());
  auto list = read_reply<std::vector<storage::RelayNodeRecord>>(invoke(
      "upsert_relay_node", R"({"req":{"name":"quiet","signal_addr":)" + json_text(silent_addr) +
                               R"(,"relay_addr":"","server_pubkey":)" +
                               json_text(hub_->server_pubkey_hex()) + "}}"));
  const auto quiet =
      std::find_if(list.begin(), list.end(), [](const auto& n) { return n.name == "quiet"; });
  ASSERT_NE(quiet, list.end());
  const auto start = std::chrono::steady_clock::now();
  const auto timed_out = read_reply<engine::HubProbeResult>(
      invoke("probe_hub_node", R"({"nodeId":")" + quiet->id.to_string() + R"("})"));
  // A lower bound a little under three seconds shows that the probe waited for an answer instead
  // of failing at once. The timeout comes back as a value with reachable false, while a malformed
  // id is an error reply.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_FALSE(timed_out.reachable);
  EXPECT_EQ(timed_out.error,
            "Grellin 节点 quiet 探测超时（UDP/TCP " + silent_addr + " 不可达或密钥不匹配）");

  EXPECT_EQ(error_text(invoke("probe_hub_node", R"({"nodeId":"xyz"})")),
            "该设备绑定的 Grellin 节点标识无效：xyz");
  read_reply<engine::LiveHostStatus>(invoke("set_hub_mode", R"({"req":{"mode":"direct_only"}})"));
  EXPECT_EQ(
      error_text(invoke("probe_hub_node", R"({"nodeId":")" + quiet->id.to_string() + R"("})")),
      kDirectOnlyText);
}

TEST_F(HubCommandsTest, DeletingTheNodeInUseRevokesAndHandsOverToTheNext) {
  configure();
  const base::Uuid in_use = nodes().at(0).id;
  read_reply<std::vector<storage::RelayNodeRecord>>(invoke(
      "upsert_relay_node", R"({"req":{"name":"spare","signal_addr":"127.0.0.1:9","relay_addr":"",)"
                           R"("server_pubkey":)" +
                               json_text(hub_->server_pubkey_hex()) + "}}"));
  const auto spare = nodes();
  ASSERT_EQ(spare.size(), 2u);
  const base::Uuid spare_id = spare[0].id == in_use ? spare[1].id : spare[0].id;
  // Publishing runs in the background. Without this wait the deletion could come before any slot
  // was published, and there might be nothing to revoke.
  ASSERT_TRUE(eventually([&] { return hub_received("publish_code_slot"); }));

  // A node not in use: the hub and the mode stay.
  auto st = read_reply<engine::LiveHostStatus>(
      invoke("delete_relay_node", R"({"id":")" + spare_id.to_string() + R"("})"));
  EXPECT_EQ(st.p2p_server.signal_addr, hub_->signal_addr());
  EXPECT_FALSE(hub_received("revoke_code_slot"));
  read_reply<std::vector<storage::RelayNodeRecord>>(invoke(
      "upsert_relay_node", R"({"req":{"name":"spare","signal_addr":"127.0.0.1:9","relay_addr":"",)"
                           R"("server_pubkey":)" +
                               json_text(hub_->server_pubkey_hex()) + "}}"));

  st = read_reply<engine::LiveHostStatus>(
      invoke("delete_relay_node", R"({"id":")" + in_use.to_string() + R"("})"));
  // hub_ is the old hub, so this shows that the slot was withdrawn there although the app has
  // moved on to the spare node.
  EXPECT_TRUE(eventually([&] { return hub_received("revoke_code_slot"); }));
  EXPECT_EQ(mode(), HubMode::SelfHosted);
  EXPECT_EQ(st.p2p_server.signal_addr, "127.0.0.1:9");
  ASSERT_EQ(nodes().size(), 1u);
  EXPECT_TRUE(nodes()[0].is_default);
}

TEST_F(HubCommandsTest, ImportKeepsTheLinksKeyUnlessTheRequestGivesOne) {
  const std::string link = "grellin://node/import?host=" + hub_->signal_addr() +
                           "&key=" + hub_->server_pubkey_hex() + "&ak=link-key&name=lab";
  // Loads the default server from the database and vault, so the test sees the access key that was
  // really stored; the reply isn't consulted for it.
  auto stored_key = [&] {
    auto hub = engine::p2p::load_default_p2p_server(
        engine::p2p::HubStore{state_->engine->db, state_->engine->vault, data_dir(), true});
    EXPECT_TRUE(hub && *hub);
    return hub && *hub ? (*hub)->access_key : std::nullopt;
  };
  EXPECT_NE(
      invoke("import_p2p_server_uri", R"({"req":{"uri":"grellin://node/import?key=ab"}})").kind,
      Reply::Kind::json);
  EXPECT_TRUE(nodes().empty());
  // An access key of blanks counts as none, so link-key from the link is stored. The next import
  // gives one with spaces around it, and the trimmed mine replaces it.
  read_reply<engine::LiveHostStatus>(invoke(
      "import_p2p_server_uri", R"({"req":{"uri":)" + json_text(link) + R"(,"access_key":"  "}})"));
  EXPECT_EQ(stored_key(), "link-key");
  read_reply<engine::LiveHostStatus>(
      invoke("import_p2p_server_uri",
             R"({"req":{"uri":)" + json_text(link) + R"(,"access_key":" mine "}})"));
  EXPECT_EQ(stored_key(), "mine");
  EXPECT_EQ(nodes().size(), 1u);  // the same node, reused
  EXPECT_EQ(mode(), HubMode::SelfHosted);
  EXPECT_EQ(pushes_, 0);
}

TEST_F(HubCommandsTest, UnreadableSettingsStopClearAndSelectBeforeAnythingChanges) {
  configure();
  const base::Uuid id = nodes().at(0).id;
  ASSERT_TRUE(eventually([&] { return hub_received("publish_code_slot"); }));
  // Written past the engine's own settings code: the number 42 stands where hub_mode holds a name,
  // so reading the settings fails while the running engine keeps its mode.
  ASSERT_TRUE(state_->engine->db->set_setting_raw(storage::kAppSettingsKey, R"({"hub_mode":42})"));
  const Reply cleared = invoke("clear_p2p_server");
  EXPECT_EQ(cleared.kind, Reply::Kind::error);
  const Reply selected = invoke("select_hub_node", R"({"nodeId":")" + id.to_string() + R"("})");
  EXPECT_EQ(selected.kind, Reply::Kind::error);
  EXPECT_EQ(nodes().size(), 1u);
  EXPECT_EQ(mode(), HubMode::SelfHosted);
  EXPECT_EQ(pushes_, 0);
  // A revocation would arrive with a delay, so the check that none came has to give it time first.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(hub_received("revoke_code_slot"));
}

TEST_F(HubCommandsTest, UnattendedPasscodesAreCheckedGeneratedOnceAndRevokedWhenOff) {
  // Lengths count after trimming: " abcdefg " has 7 characters left and misses the minimum of 8,
  // while blanks alone get the same text as no passcode. 257 is one above the maximum. Eight equal
  // letters are long enough but fail as too simple.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"enabled":true})", "请先设置或生成至少 8 位的无人值守访问密钥"},
      {R"({"enabled":true,"passcode":"   "})", "请先设置或生成至少 8 位的无人值守访问密钥"},
      {R"({"enabled":true,"passcode":" abcdefg "})", "无人值守密钥至少需要 8 位字符"},
      {R"({"enabled":true,"passcode":")" + std::string(257, 'x') + R"("})",
       "无人值守密钥过长（最多 256 个字符）"},
      {R"({"enabled":true,"passcode":")" + std::string(1025, 'y') + R"("})",
       "无人值守密钥过长（最多 256 个字符）"},
      {R"({"enabled":true,"passcode":"aaaaaaaa"})", "无人值守密钥过于简单（不能全为重复字符）"},
  };
  for (const auto& [req, text] : refused) {
    EXPECT_EQ(error_text(invoke("set_unattended_access", R"({"req":)" + req + "}")), text) << req;
  }
  EXPECT_FALSE(state_->engine->status().unattended_configured);

  configure();
  // A typed passcode is ignored when one is generated; the generated one is returned once.
  auto on = read_reply<UnattendedAccessResponse>(
      invoke("set_unattended_access",
             R"({"req":{"enabled":true,"passcode":"Typed-Pass-123","auto_generate":true}})"));
  ASSERT_TRUE(on.generated_passcode);
  const std::string generated = *on.generated_passcode;
  // Four groups of four joined by dashes, 19 characters in total. The class leaves out 0, 1, I, L
  // and O, which are easily confused when read or typed.
  EXPECT_TRUE(
      std::regex_match(generated, std::regex("^[2-9A-HJKMNP-Z]{4}(-[2-9A-HJKMNP-Z]{4}){3}$")))
      << generated;
  EXPECT_TRUE(on.status.unattended_enabled);
  EXPECT_EQ(on.quillton_uri, state_->engine->quillton_handoff_uri_for_host());
  EXPECT_FALSE(on.quillton_uri.empty());
  EXPECT_EQ(log_text().find(generated), std::string::npos);

  // A typed passcode (trimmed) is taken and never handed back.
  const std::size_t before_change = hub_->received_requests().size();
  // The raw body is searched rather than the parsed reply, so the passcode would be found in
  // whatever field it turned up.
  const Reply typed = invoke("set_unattended_access",
                             R"({"req":{"enabled":true,"passcode":"  Correct-Horse-9  "}})");
  EXPECT_NE(typed.body.find(R"("generated_passcode":null)"), std::string::npos) << typed.body;
  EXPECT_EQ(typed.body.find("Correct-Horse-9"), std::string::npos);

  // Off: the published unattended slot is revoked at the hub.
  std::string tag;
  // The scan starts at before_change to skip what the hub had received before the typed passcode
  // was set. It keeps the tag of the last reusable slot it finds, which the check after switching
  // off needs.
  ASSERT_TRUE(eventually([&] {
    const auto all = hub_->received_requests();
    for (std::size_t i = before_change; i < all.size(); ++i) {
      if (all[i].kind == "publish_code_slot" && all[i].reusable) tag = all[i].lookup_tag_hex;
    }
    return !tag.empty();
  }));
  auto off = read_reply<UnattendedAccessResponse>(
      invoke("set_unattended_access", R"({"req":{"enabled":false}})"));
  EXPECT_FALSE(off.status.unattended_enabled);
  EXPECT_FALSE(off.generated_passcode);
  // Matched by tag, because a revocation of some other slot, such as the one for the earlier
  // passcode, would prove nothing about this one.
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : hub_->received_requests()) {
      if (r.kind == "revoke_code_slot" && r.lookup_tag_hex == tag) return true;
    }
    return false;
  }));
}

// The page's switch on a fresh host (temporary-only mode) opens it to viewers that come by its
// device id and passcode; the page's mode choice afterwards closes it again.
TEST_F(HubCommandsTest, TheSwitchOpensTheHostToViewersById) {
  configure();
  auto on = read_reply<UnattendedAccessResponse>(
      invoke("set_unattended_access", R"({"req":{"enabled":true,"auto_generate":true}})"));
  ASSERT_TRUE(on.generated_passcode);
  // Turning access on also widens the mode, since a host in temporary-only mode would refuse the
  // passcode.
  EXPECT_EQ(on.status.auth_mode, protocol::AuthMode::TempOrPermanent);

  auto viewer = start_on_hub(*hub_, std::nullopt, std::nullopt, root_ / "viewer");
  ASSERT_TRUE(viewer);
  const std::string id = state_->engine->device_id.as_str();
  auto admitted = connect_by_unattended_id(*viewer, *hub_, id, *on.generated_passcode);
  ASSERT_TRUE(admitted) << admitted.error().message();

  EXPECT_EQ(
      read_reply<engine::LiveHostStatus>(invoke("set_auth_mode", R"({"mode":"temp_code_only"})"))
          .auth_mode,
      protocol::AuthMode::TempCodeOnly);
  // Same viewer, id and passcode as in the admitted attempt, so the changed mode is what accounts
  // for the refusal.
  auto refused = connect_by_unattended_id(*viewer, *hub_, id, *on.generated_passcode);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("对方仅允许使用临时验证码和临时密码连接"),
            std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace tarnwick::app
