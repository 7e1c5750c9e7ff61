// Tunnels to the host's LAN, inside a private network namespace of this program: 10.200.0.1 on
// its own loopback interface stands for a LAN machine. The namespace is entered at the start of
// main, before any thread exists (threads started earlier would stay outside it); without one
// every test is skipped, and no private address is ever dialled outside it.
#include <gmock/gmock.h>
#include <sched.h>

#include <cstdlib>

#include "engine/engine.hpp"
#include "engine/services/tunnel_testing.hpp"
#include "engine/testing.hpp"

namespace tarnwick::engine {
namespace {

using protocol::SessionMode;
using protocol::TunnelErrorCode;
using protocol::TunnelTargetScope;
using namespace testing::tunnels;

bool g_private_network = false;
constexpr const char* kLanAddr = "10.200.0.1";

class TunnelLanTest : public testing::TwoEngineTest {
 protected:
  void SetUp() override {
    if (!g_private_network) GTEST_SKIP() << "no private network namespace here";
    testing::TwoEngineTest::SetUp();
  }

  TunnelClient client_for(const base::Uuid& session) {
    return TunnelClient{pool_,
                        (*viewer_->sessions().outbound().get(session))->current_connection()};
  }

  void trust_viewer(bool lan_bastion) {
    storage::TrustedPeerRecord r;
    r.pubkey_hex = viewer_->identity->public_key_hex();
    r.label = "gateway user";
    r.fingerprint = viewer_->fingerprint;
    r.allowed_modes = {SessionMode::Forward};
    r.added_at = base::utc_now();
    r.allow_lan_bastion = lan_bastion;
    ASSERT_TRUE(host_->db->upsert_trusted_peer(r));
  }

  std::optional<protocol::TunnelOpened> try_lan(std::uint16_t port) {
    auto client = client_for(connect_session(SessionMode::Forward));
    auto t = client.open(kLanAddr, port);
    if (t.reply && t.reply->ok) {
      EXPECT_TRUE(client.write(t, "lan"));
      EXPECT_EQ(client.read_exactly(t, 3), "lan");
    }
    const auto code = std::string(host_->credentials().temp_code().str());
    host_->disconnect_sessions(std::nullopt);
    EXPECT_TRUE(eventually([&] { return viewer_->sessions().outbound().empty(); }));
    // The next connect reads the code, which the ended session's teardown rotates just after the
    // session leaves the host's map: wait for the new one rather than race it.
    EXPECT_TRUE(
        eventually([&] { return std::string(host_->credentials().temp_code().str()) != code; }));
    return t.reply;
  }
};

TEST_F(TunnelLanTest, LanScopeServesViewersThatAreNotTrustedAndTrustedOnesByTheirFlag) {
  start_pair();
  TcpTarget lan(pool_, TcpTarget::Mode::echo_then_bye, kLanAddr);
  ASSERT_TRUE(host_->set_inbound_tunnel_policy(TunnelTargetScope::LanSubnet, {}, true));

  // A temporary-code viewer: the owner's confirmation of the scope is the gate.
  auto open = try_lan(lan.port());
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->ok) << open->error.value_or("");

  // A trusted peer whose record does not allow the LAN falls back to loopback only.
  trust_viewer(false);
  auto restricted = try_lan(lan.port());
  ASSERT_TRUE(restricted);
  EXPECT_FALSE(restricted->ok);
  EXPECT_EQ(restricted->error_code, TunnelErrorCode::LoopbackOnlyRestricted);

  trust_viewer(true);
  auto allowed = try_lan(lan.port());
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->ok) << allowed->error.value_or("");
}

TEST_F(TunnelLanTest, AllowListAdmitsExactlyItsEntries) {
  start_pair();
  TcpTarget lan(pool_, TcpTarget::Mode::echo_then_bye, kLanAddr);
  TcpTarget other(pool_, TcpTarget::Mode::echo_then_bye, kLanAddr);
  ASSERT_TRUE(host_->set_inbound_tunnel_policy(
      TunnelTargetScope::AllowlistOnly, {fmt::format("{}:{}", kLanAddr, lan.port())}, false));
  trust_viewer(false);  // the list holds for every viewer, trusted or not
  auto listed = try_lan(lan.port());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->ok) << listed->error.value_or("");
  auto unlisted = try_lan(other.port());
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(unlisted->ok);
  EXPECT_EQ(unlisted->error_code, TunnelErrorCode::PolicyDenied);
}

bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip addr add 10.200.0.1/32 dev lo") == 0;
}

}  // namespace
}  // namespace tarnwick::engine

int main(int argc, char** argv) {
  tarnwick::engine::g_private_network = tarnwick::engine::enter_private_network();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
