/*
 * Drives the host commands by name with raw JSON arguments and checks what comes back: parsed
 * records, user-facing error text or the exact reply body. The fixture starts the app for each
 * test with a connect link on its command line. Some tests then write records straight through
 * state_->engine, to set fields that the command requests here don't carry. Error texts are
 * compared literally, so a change of wording in the commands has to be made here too.
 */
#include "app/lib/host_commands.hpp"

#include <gtest/gtest.h>

#include "app/lib/testing.hpp"

namespace tarnwick::app {
namespace {

using testing::AppTest;
using testing::read_reply;
using Call = RecordingAppHandle::Call;

// The link is a program argument because a pending deep link has to exist before the first command
// runs. A failed setup is a fatal assertion, so gtest skips the test body, which relies on a
// started app.
class HostCommandsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(setup({"app", "tarnwick://connect/123456789"})) << setup_error_;
  }
  std::vector<storage::DeviceRecord> devices() {
    return read_reply<std::vector<storage::DeviceRecord>>(invoke("list_devices"));
  }
};

TEST_F(HostCommandsTest, PendingLinkIsTakenOnceAndPlatformFactsAreCopied) {
  EXPECT_EQ(invoke("take_pending_deep_link").body,
            R"({"Connect":{"device_id":"123456789","mode":"control"}})");
  EXPECT_EQ(invoke("take_pending_deep_link"), Reply::nothing());
  const auto info = read_reply<PlatformInfo>(invoke("get_platform_info"));
  EXPECT_EQ(info.os, protocol::OsKind::Linux);
  EXPECT_EQ(info.credential_vault, "Linux Local 0600 Vault (encrypted file)");
  EXPECT_EQ(read_reply<engine::LiveHostStatus>(invoke("get_status")).device_id,
            state_->engine->device_id.formatted());
}

TEST_F(HostCommandsTest, TunnelPolicyMovesTheTooltipOnlyOnSuccess) {
  // Returns the whole history of tooltip calls, not the latest text, so a refused request that set
  // the same text again would still make the comparison below fail.
  auto tooltips = [&] {
    std::vector<std::string> out;
    for (const Call& c : handle_->calls()) {
      if (c.what == "tooltip") out.push_back(c.name);
    }
    return out;
  };
  const auto before = tooltips();
  EXPECT_EQ(error_text(invoke("set_inbound_tunnel_policy",
                              R"({"req":{"scope":"lan_subnet","allowlist":[]}})")),
            "开启「允许作为局域网跳板机」必须经过显式二次确认");
  // The blank first entry is passed over: the error names the second one, whose prefix length 99
  // is beyond the 32 bits of an IPv4 address. The match stops at the colon, which leaves the
  // reason after it free to change.
  EXPECT_TRUE(
      error_text(invoke("set_inbound_tunnel_policy",
                        R"({"req":{"scope":"allowlist_only","allowlist":[" ","10.0.0.0/99"]}})"))
          .starts_with("白名单规则「10.0.0.0/99」格式无效："));
  EXPECT_EQ(tooltips(), before);
  const auto on = read_reply<engine::LiveHostStatus>(
      invoke("set_inbound_tunnel_policy",
             R"({"req":{"scope":"lan_subnet","allowlist":[],"confirm_lan_bastion":true}})"));
  EXPECT_EQ(on.inbound_tunnel_scope, protocol::TunnelTargetScope::LanSubnet);
  EXPECT_EQ(tooltips().back(), kTrayTooltipLanBastion);
  read_reply<engine::LiveHostStatus>(
      invoke("set_inbound_tunnel_policy", R"({"req":{"scope":"loopback_only"}})"));
  EXPECT_EQ(tooltips().back(), kTrayTooltip);
}

TEST_F(HostCommandsTest, DeviceBuilderChecksInOrderAndStoresNothingOnFailure) {
  // Blank input counts as absent: the fifth row has a device id of one space, yet gets the message
  // for a missing address and id, not the one for a bad id. A typed id must hold nine digits, so 8
  // digits, 10 digits and 8 digits with a letter are refused alike.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"os":"macos","name":"   ","direct_addr":"10.0.0.2:28418"})", "设备名称不能为空"},
      {R"({"os":"macos","name":"a","device_id":"12345678"})",
       "请输入有效的 9 位数字设备 ID（如 613 293 305）"},
      {R"({"os":"macos","name":"a","device_id":"1234567890"})",
       "请输入有效的 9 位数字设备 ID（如 613 293 305）"},
      {R"({"os":"macos","name":"a","device_id":"12345678x"})",
       "请输入有效的 9 位数字设备 ID（如 613 293 305）"},
      {R"({"os":"macos","name":"a","device_id":" ","direct_addr":"  "})",
       "请至少填写「直连地址 (IP:端口)」或「9 位设备 ID」"},
      {R"({"os":"macos","name":"a"})", "请至少填写「直连地址 (IP:端口)」或「9 位设备 ID」"},
  };
  for (const auto& [req, text] : refused) {
    EXPECT_EQ(error_text(invoke("upsert_device", R"({"req":)" + req + "}")), text) << req;
  }
  EXPECT_TRUE(devices().empty());

  // A new record is normalised first: the name is trimmed, 123-456-789 is regrouped to 123 456
  // 789, and the blank MAC address becomes null. The hub node id is trimmed to x and stored,
  // though it is no UUID.
  auto list = read_reply<std::vector<storage::DeviceRecord>>(invoke(
      "upsert_device",
      R"({"req":{"os":"macos","name":" Desk ","device_id":"123-456-789","mac_addr":" ","hub_node_id":" x "}})"));
  ASSERT_EQ(list.size(), 1u);
  const storage::DeviceRecord made = list[0];
  EXPECT_EQ(made.name, "Desk");
  EXPECT_EQ(made.device_id, "123 456 789");
  EXPECT_EQ(made.group_name, "我的设备");
  EXPECT_EQ(made.last_path, protocol::ConnectionPath::DirectUrl);
  EXPECT_EQ(made.mac_addr, std::nullopt);
  EXPECT_EQ(made.hub_node_id, "x");
  EXPECT_FALSE(made.is_favorite);

  // Without an id every call makes a new record.
  read_reply<std::vector<storage::DeviceRecord>>(invoke(
      "upsert_device", R"({"req":{"os":"macos","name":"Desk","direct_addr":"10.0.0.2:28418"}})"));
  EXPECT_EQ(devices().size(), 2u);

  // An edit keeps what the page never sends.
  storage::DeviceRecord stored = made;
  stored.credential_ref = "vault:device-cred-1";
  stored.group_name = "Lab";
  stored.last_path = protocol::ConnectionPath::RelayQuic;
  // 12.5 has an exact binary form, so it survives the trip through storage and JSON and can be
  // compared with plain equality.
  stored.last_rtt_ms = 12.5f;
  stored.last_seen_at = base::utc_now();
  ASSERT_TRUE(state_->engine->upsert_saved_device(stored));
  list = read_reply<std::vector<storage::DeviceRecord>>(invoke(
      "upsert_device", R"({"req":{"os":"macos","id":")" + made.id.to_string() +
                           R"(","name":"Desk 2","direct_addr":"10.0.0.3","is_favorite":true}})"));
  ASSERT_EQ(list.size(), 2u);
  const storage::DeviceRecord edited = list[0];  // the favourite first
  EXPECT_EQ(edited.id, made.id);
  EXPECT_EQ(edited.name, "Desk 2");
  // The edit left device_id out, and that clears it: omission means keep for fields like
  // credential_ref, but not for this one.
  EXPECT_EQ(edited.device_id, std::nullopt);
  EXPECT_EQ(edited.direct_addr, "10.0.0.3");
  EXPECT_EQ(edited.credential_ref, stored.credential_ref);
  EXPECT_EQ(edited.group_name, "Lab");
  EXPECT_EQ(edited.last_path, protocol::ConnectionPath::RelayQuic);
  EXPECT_EQ(edited.last_rtt_ms, 12.5f);
  EXPECT_EQ(edited.last_seen_at, stored.last_seen_at);

  list = read_reply<std::vector<storage::DeviceRecord>>(
      invoke("delete_device", R"({"id":")" + made.id.to_string() + R"("})"));
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(HostCommandsTest, RelayNodeBuilderFillsAddressesAndKeepsTheKeyOnEdit) {
  EXPECT_EQ(error_text(invoke("upsert_relay_node",
                              R"({"req":{"name":"n","signal_addr":" ","relay_addr":"",)"
                              R"("server_pubkey":"ab"}})")),
            "节点地址和服务端公钥不能为空");
  // The trimmed signal address stands in for the blank name and the blank relay address. The
  // two-character key is stored as given; unlike configure_p2p_server, this command doesn't demand
  // 64 hex digits.
  auto list = read_reply<std::vector<storage::RelayNodeRecord>>(
      invoke("upsert_relay_node", R"({"req":{"name":" ","signal_addr":" hub.example:28416 ",)"
                                  R"("relay_addr":" ","server_pubkey":" ab ","wss_url":" "}})"));
  ASSERT_EQ(list.size(), 1u);
  storage::RelayNodeRecord node = list[0];
  EXPECT_EQ(node.name, "hub.example:28416");
  EXPECT_EQ(node.relay_addr, "hub.example:28416");
  EXPECT_EQ(node.server_pubkey, "ab");
  EXPECT_EQ(node.hub_kind, protocol::HubKind::SelfHosted);
  EXPECT_EQ(node.wss_url, std::nullopt);

  // Written through the engine because the edit request below carries neither value, which is how
  // the test can tell that both were kept.
  node.access_key_ref = "vault:p2p-ak-" + node.id.to_string();
  node.last_latency_ms = 7.25f;
  ASSERT_TRUE(state_->engine->upsert_relay_node(node));
  list = read_reply<std::vector<storage::RelayNodeRecord>>(
      invoke("upsert_relay_node", R"({"req":{"id":")" + node.id.to_string() +
                                      R"(","name":"Home","signal_addr":"h2","relay_addr":"r2",)"
                                      R"("server_pubkey":"cd","region":" eu "}})"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Home");
  EXPECT_EQ(list[0].relay_addr, "r2");
  EXPECT_EQ(list[0].region, "eu");
  EXPECT_EQ(list[0].access_key_ref, node.access_key_ref);
  EXPECT_EQ(list[0].last_latency_ms, 7.25f);
}

TEST_F(HostCommandsTest, OmniTargetTable) {
  struct Case {
    std::string args;
    std::string json;  // the expected reply
  };
  // Replies are compared as whole strings, so field order and the explicit nulls are part of the
  // check; target and shell appear in the one case whose link carries them. The third case asks
  // for view but expects control, so the argument doesn't set the mode for that link. In the
  // first, normalized keeps the brackets and host loses them.
  const std::vector<Case> cases = {
      {R"({"input":"[::1]:28418"})",
       R"({"kind":"direct","display_badge":"↗ 零服务端直连","normalized":"[::1]:28418",)"
       R"("mode":"control","host":"::1","port":28418,"device_id":null,)"
       R"("fingerprint_prefix":null,"server_pubkey":null})"},
      {R"({"input":"123456789","mode":null})",
       R"({"kind":"p2p_id","display_badge":"⇄ 设备 ID","normalized":"123 456 789",)"
       R"("mode":"control","host":null,"port":null,"device_id":"123456789",)"
       R"("fingerprint_prefix":null,"server_pubkey":null})"},
      {R"({"input":"tarnwick://connect/123456789?target=db&shell=sh","mode":"view"})",
       R"({"kind":"p2p_id","display_badge":"⇄ 设备 ID","normalized":"123 456 789",)"
       R"("mode":"control","host":null,"port":null,"device_id":"123456789",)"
       R"("fingerprint_prefix":null,"server_pubkey":null,"target":"db","shell":"sh"})"},
      {R"({"input":"grellin://node/import?signal=h&pk=k"})",
       R"({"kind":"server_import","display_badge":"☁ Grellin 节点","normalized":"h",)"
       R"("mode":"control","host":"h","port":null,"device_id":null,)"
       R"("fingerprint_prefix":null,"server_pubkey":"k"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke("parse_omni_target", c.args).body, c.json) << c.args;
  EXPECT_EQ(invoke("parse_omni_target", R"({"input":""})").kind, Reply::Kind::error);
}

TEST_F(HostCommandsTest, AuditLimitDefaultsToThirtyAndPeersAreEmptyWhileOff) {
  // 35 rotations leave at least as many audit entries, enough to exceed the default limit of 30.
  for (int i = 0; i < 35; ++i) invoke("rotate_temp_code");
  EXPECT_EQ(read_reply<std::vector<storage::AuditLogEntry>>(invoke("list_audit_logs")).size(), 30u);
  // An explicit 0 means no rows and isn't taken as a missing limit.
  EXPECT_EQ(
      read_reply<std::vector<storage::AuditLogEntry>>(invoke("list_audit_logs", R"({"limit":0})"))
          .size(),
      0u);
  // A lower bound, since other steps such as setup may log entries too.
  EXPECT_GE(
      read_reply<std::vector<storage::AuditLogEntry>>(invoke("list_audit_logs", R"({"limit":40})"))
          .size(),
      35u);
  read_reply<engine::LiveHostStatus>(invoke("set_lan_discovery_enabled", R"({"enabled":false})"));
  EXPECT_EQ(invoke("list_lan_peers").body, "[]");
  EXPECT_EQ(error_text(invoke("set_temp_password", R"({"req":{"password":"abc"}})")),
            "临时访问密码至少需要 4 位字符");
}

}  // namespace
}  // namespace tarnwick::app
