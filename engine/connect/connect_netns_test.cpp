// Connects between network namespaces: a host and a viewer engine routed through a middle
// namespace that runs the test hub and drops UDP on demand, so the relays are the only way.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "engine/connect/connect_code.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/netns_testing.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using test_support::NetnsSide;
using test_support::TestHub;
using test_support::UdpBlock;

class NetnsConnectTest : public testing::NetnsEngineTest {
 protected:
  // The claim's UDP phase shortened, so that a hub heard only over TCP is claimed in about a
  // second.
  static EngineTimings timings() {
    EngineTimings t = netns_timings();
    t.claim.udp_slice = 150ms;
    t.claim.udp_phase = 600ms;
    return t;
  }

  // Unattended access on with a generated passcode, its slot at the hub.
  std::string enable_unattended() {
    host_->set_auth_mode(protocol::AuthMode::TempOrPermanent);
    auto r = run_host(host_->set_unattended_access(true, std::nullopt, true));
    EXPECT_TRUE(r && *r && (*r)->generated_passcode);
    if (!r || !*r || !(*r)->generated_passcode) return {};
    EXPECT_TRUE(hub().wait_until([&](const TestHub& h) {
      const std::string tag =
          host_->hub_slots().unattended().read([](const std::optional<PublishedCodeSlot>& s) {
            return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
          });
      return !tag.empty() && h.slot(tag).has_value();
    }));
    return std::string((*r)->generated_passcode->str());
  }

  // By code (a fresh one each time) or by device id and `passcode` when it is set.
  DaemonResult<LiveSessionSnapshot> connect(const std::string& passcode = {}) {
    std::optional<DaemonResult<LiveSessionSnapshot>> out;
    if (passcode.empty()) {
      EXPECT_TRUE(temp_slot_published(*host_));
      out = run_viewer(viewer_->connect_by_code_internal(code_request(*host_)));
    } else {
      ConnectByUnattendedRequest r;
      r.device_id = host_->device_id.as_str();
      r.passcode = passcode;
      r.mode = protocol::SessionMode::Terminal;
      out = run_viewer(viewer_->connect_by_unattended_id_internal(std::move(r)));
    }
    EXPECT_TRUE(out) << "the connect did not finish";
    if (!out) return std::unexpected(DaemonError::ipc("did not finish"));
    return std::move(*out);
  }

  // The relay sides bound since `from` (an index into the hub's list), as (kind, role, address).
  std::vector<std::tuple<test_support::RelayBinding::Kind, int, std::string>> bindings_since(
      std::size_t from) {
    std::vector<std::tuple<test_support::RelayBinding::Kind, int, std::string>> out;
    const auto all = hub().relay_bindings();
    for (std::size_t i = from; i < all.size(); ++i) {
      out.emplace_back(all[i].kind, all[i].role, all[i].from_ip);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  protocol::ConnectionPath path_now(const base::Uuid& session) {
    auto s = viewer_->sessions().outbound().get(session);
    if (!s || !*s) return protocol::ConnectionPath::LanDirect;
    return (*s)->connection.read([](const ConnectionPtr& c) { return c->path(); });
  }
};

TEST_F(NetnsConnectTest, WithNothingDroppedTheCodeConnectsOnTheLan) {
  // The relays (the viewer's race and the host's standby acceptors) held back far beyond the LAN
  // attempt, which on a loaded machine can outlast their usual head start of 0.25-1 s and would
  // then bind relay sides beside it.
  EngineTimings t = netns_timings();
  t.race.udp_relay_delay = 20s;
  t.race.tls_relay_delay = 20s;
  t.hub_signal.udp_standby_stagger = 20s;
  t.hub_signal.tls_standby_stagger = 20s;
  t.race.direct_connect_limit = 20s;
  t.race.race_limit = 40s;
  start_host_and_viewer(t);
  // The hub saw each engine from its own namespace's address: no loopback anywhere. Both engines
  // publish a temporary slot, in either order.
  auto address_of_slot = [&](LiveRemoteEngine& e) {
    const std::string tag =
        e.hub_slots().temp().read([](const std::optional<PublishedCodeSlot>& s) {
          return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
        });
    const auto slot = hub().slot(tag);
    return slot ? slot->reflexive_addr.to_string() : std::string("no slot");
  };
  EXPECT_TRUE(address_of_slot(*host_).starts_with(std::string(test_support::kNetnsHostAddr) + ":"))
      << address_of_slot(*host_);
  if (temp_slot_published(*viewer_)) {
    EXPECT_TRUE(
        address_of_slot(*viewer_).starts_with(std::string(test_support::kNetnsViewerAddr) + ":"))
        << address_of_slot(*viewer_);
  }

  auto snap = run_viewer(viewer_->connect_by_code_internal(code_request(*host_)), 60s);
  ASSERT_TRUE(snap) << "the connect did not finish";
  ASSERT_TRUE(*snap) << snap->error().message();
  EXPECT_EQ((*snap)->path, protocol::ConnectionPath::LanDirect);
  EXPECT_EQ((*snap)->peer_device_id, host_->device_id.formatted());
  EXPECT_EQ(hub().counters().claims_matched, 1u);
  EXPECT_EQ(hub().counters().udp_relay_sides_bound, 0u);
  EXPECT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 1; }));
}

// UDP between the peers dropped, the hub still heard: punches and the LAN path go nowhere, and
// both sides bind at the hub's UDP relay (one role each) once its delay has passed.
TEST_F(NetnsConnectTest, UdpBetweenThePeersDroppedTheRelayOverUdpWins) {
  // The viewer's TCP-443 attempt far off, so that only the UDP relay can win on a slow machine.
  start_host_and_viewer(timings(), [](LiveEngineEnv& e) { e.timings.race.tls_relay_delay = 10s; });
  const std::string passcode = enable_unattended();
  ASSERT_FALSE(passcode.empty());
  ASSERT_TRUE(lab().set_udp_block(UdpBlock::between_peers));
  using Kind = test_support::RelayBinding::Kind;
  const std::string host_ip = test_support::kNetnsHostAddr;
  const std::string viewer_ip = test_support::kNetnsViewerAddr;
  for (const std::string& by : {std::string(), passcode}) {
    SCOPED_TRACE(by.empty() ? "by code" : "by unattended id");
    const auto before = hub().relay_bindings().size();
    const auto started = std::chrono::steady_clock::now();
    auto snap = connect(by);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->path, protocol::ConnectionPath::RelayQuic);
    // Not before the relay's delay (the race's 1 s).
    EXPECT_GE(std::chrono::steady_clock::now() - started, timings().race.udp_relay_delay);
    const auto bound = bindings_since(before);
    const auto has = [&](int role, const std::string& ip) {
      return std::find(bound.begin(), bound.end(), std::tuple{Kind::udp, role, ip}) != bound.end();
    };
    EXPECT_TRUE((has(0, viewer_ip) && has(1, host_ip)) || (has(0, host_ip) && has(1, viewer_ip)))
        << bound.size() << " bindings";
    // The viewer never went to the TCP relay (the host's standby acceptor there may have).
    EXPECT_TRUE(std::none_of(bound.begin(), bound.end(), [&](const auto& b) {
      return std::get<0>(b) != Kind::udp && std::get<2>(b) == viewer_ip;
    }));
  }
  EXPECT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 2; }));
}

// No UDP at all through the middle: the host registers over TCP, the claim goes over TCP, the
// race goes straight to the TCP relay (the viewer's binary pairing, the host's WebSocket
// upgrade) and the session stays there even once UDP is back.
TEST_F(NetnsConnectTest, NoUdpAtAllTheTcpRelayWinsAndNoUpgradeFollows) {
  ASSERT_TRUE(lab().set_udp_block(UdpBlock::all));
  start_host_and_viewer(timings());
  const std::string passcode = enable_unattended();
  ASSERT_FALSE(passcode.empty());
  for (const auto& slot : hub().slots()) EXPECT_TRUE(slot.via_tcp);
  using Kind = test_support::RelayBinding::Kind;
  std::vector<base::Uuid> sessions;
  for (const std::string& by : {std::string(), passcode}) {
    SCOPED_TRACE(by.empty() ? "by code" : "by unattended id");
    const auto before_bindings = hub().relay_bindings().size();
    const auto before_requests = hub().received_requests().size();
    auto snap = connect(by);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->path, protocol::ConnectionPath::RelayTcp443);
    sessions.push_back(snap->session_id);
    const auto requests = hub().received_requests();
    bool claimed_over_tcp = false;
    for (std::size_t i = before_requests; i < requests.size(); ++i) {
      if (requests[i].kind == "claim_code_slot") claimed_over_tcp = requests[i].via_tcp;
    }
    EXPECT_TRUE(claimed_over_tcp);
    const auto bound = bindings_since(before_bindings);
    const std::vector<std::tuple<Kind, int, std::string>> want{
        {Kind::tcp_binary, 0, test_support::kNetnsViewerAddr},
        {Kind::tcp_upgrade, 0, test_support::kNetnsHostAddr}};
    EXPECT_EQ(bound, want);
  }
  // UDP back: a claim that came over TCP brings no move to a direct path.
  ASSERT_TRUE(lab().set_udp_block(UdpBlock::none));
  const auto udp_before = hub().counters().udp_relay_sides_bound;
  std::this_thread::sleep_for(2s);
  for (const auto& id : sessions) EXPECT_EQ(path_now(id), protocol::ConnectionPath::RelayTcp443);
  EXPECT_EQ(hub().counters().udp_relay_sides_bound, udp_before);
}

}  // namespace
}  // namespace tarnwick::engine
