/*
 * Checks how a viewer's label is cleaned, and how a started engine lists, ends and throws out
 * sessions. The fixture starts an engine for each test; its helpers connect two loopback
 * endpoints, fill in a session record by hand and insert it straight into the engine's inbound or
 * outbound map, so no admission runs. They hand back the far end of the connection, while the test
 * keeps its own handle on the record. After a call on the engine, the tests compare the map, the
 * stop flags and the close reason at the far end.
 */
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/audit.hpp"
#include "engine/engine.hpp"
#include "engine/testing.hpp"

namespace tarnwick::engine {
namespace {

using testing::EngineTest;
using ::testing::HasSubstr;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Control characters must go before the cut: the row of 30 + 30 + 40 letters with a tab and a
// newline between them is 102 characters long, and cutting first would leave 62 letters instead of
// 64.
TEST(ClientLabel, ControlCharactersDroppedTrimmedAndCutAt64Characters) {
  const std::string hundred(100, 'a');
  // Both sides are optional because a missing label, an empty one and one with nothing left after
  // cleaning must all come out as none, not as an empty string.
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \t\n \x7f ", std::nullopt},
      {"Alice's laptop", "Alice's laptop"},
      {"  padded  ", "padded"},
      {"a\tb\nc", "abc"},
      {hundred.substr(0, 30) + "\t" + hundred.substr(0, 30) + "\n" + hundred.substr(0, 40),
       std::string(64, 'a')},
      // Characters, not bytes: 70 two-byte letters keep 64 of them.
      {[] {
         // 140 bytes in all; a cut at 64 bytes would keep just 32 letters.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"x\xc2\x85y\xc2\x9fz", "xyz"},    // C1 controls
      {"bad\xff\xfe utf8", "bad utf8"},  // stray bytes dropped
      {"\xe3\x80\x80 wide space \xe3\x80\x80", "wide space"},
  };
  for (const auto& c : cases) {
    // The streamed text names the failing row, and tells a missing label from an empty one.
    EXPECT_EQ(live::sanitize_client_label(c.in), c.out) << (c.in ? *c.in : "<none>");
  }
}

class RegistryTest : public EngineTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests use engine_ without
  // checking it again.
  void SetUp() override {
    EngineTest::SetUp();
    engine_ = start(config(true));
    ASSERT_TRUE(engine_);
  }

  // A registered inbound session on the host side of a loopback pair; returns the viewer side.
  ConnectionPtr add_inbound(std::shared_ptr<InboundSession>& out, std::string pubkey,
                            std::optional<std::string> label = std::nullopt) {
    // Neither endpoint is the engine's own: the engine knows this session through the map entry
    // alone.
    auto viewer_ep = make_endpoint();
    auto host_ep = make_endpoint();
    auto [viewer, host] = connect(viewer_ep, host_ep);
    out = std::make_shared<InboundSession>();
    out->session_id = base::Uuid::random_v4();
    out->peer_device_id = "123 456 789";
    out->peer_pubkey_hex = std::move(pubkey);
    // The fingerprint comes from the real connection while the key is whatever text the caller
    // passes, so the two need not belong together.
    out->peer_fingerprint = host->peer_fingerprint();
    out->label = live::sanitize_client_label(label);
    out->peer_os = protocol::OsKind::Windows;
    out->mode = protocol::SessionMode::Control;
    out->started_at = base::utc_now();
    // Fixed text rather than the real loopback port, so that a snapshot can be compared with it
    // exactly.
    out->peer_addr.set("127.0.0.1:5555");
    out->connection.set(host);
    // The map and `out` share one record, which is why a test can still read its stop flag after
    // the engine has removed the entry.
    engine_->sessions().inbound().insert(out->session_id, out);
    return viewer;
  }

  // A registered outbound session on the engine's endpoint; returns the host side.
  ConnectionPtr add_outbound(std::shared_ptr<OutboundSession>& out) {
    auto host_ep = make_endpoint();
    // Unlike the inbound helper, this one dials from the engine's own endpoint, and the far end is
    // the host.
    auto [mine, host] = connect(engine_->endpoint.endpoint, host_ep);
    out = std::make_shared<OutboundSession>();
    out->session_id = base::Uuid::random_v4();
    out->peer_name = "studio";
    out->peer_device_id = "987 654 321";
    out->peer_os = protocol::OsKind::Macos;
    out->mode = protocol::SessionMode::View;
    out->connection.set(mine);
    out->peer_addr.set("127.0.0.1:28418");
    // Three bytes stand for the JPEG, since the snapshot takes just the size from this slot. The
    // id 9 is the host's frame 8, as the slot counts from 1; the counter set below is a separate
    // value.
    out->latest_frame->set(LatestFrameSlot{{1, 2, 3}, 9, 640, 480, false});
    out->frames_received->store(9);
    out->fps->set(30.0f);
    out->permission_warning->set("headless host");
    engine_->sessions().outbound().insert(out->session_id, out);
    return host;
  }

  std::shared_ptr<LiveRemoteEngine> engine_;
};

TEST_F(RegistryTest, SnapshotsListOutboundFirstAndCarryTheirFields) {
  EXPECT_TRUE(engine_->list_sessions().empty());
  std::shared_ptr<InboundSession> in;
  std::shared_ptr<OutboundSession> out;
  auto viewer = add_inbound(in, std::string(64, 'b'));
  auto host = add_outbound(out);

  const auto list = engine_->list_sessions();
  ASSERT_EQ(list.size(), 2u);
  // The inbound session was inserted first, so this order comes from the listing and not from the
  // time of insertion.
  EXPECT_EQ(list[0].direction, "outbound");
  EXPECT_EQ(list[1].direction, "inbound");
  const auto& s = list[1];
  EXPECT_EQ(s.session_id, in->session_id);
  // An inbound record has no name field, and this one has no label, so the name is made from the
  // device id.
  EXPECT_EQ(s.peer_name, "主控端 123 456 789");
  EXPECT_EQ(s.peer_addr, "127.0.0.1:5555");
  EXPECT_EQ(s.path, protocol::ConnectionPath::LanDirect);
  // An inbound record holds no frame rate or picture size; these stay at the snapshot's defaults.
  EXPECT_EQ(s.fps, 0.0f);
  EXPECT_EQ(s.frame_width, 0u);
  EXPECT_FALSE(s.headless_host);

  // The lookup by id covers outbound sessions: the id of a live inbound one gives nothing, just as
  // an unknown id does.
  EXPECT_FALSE(engine_->get_session_snapshot(in->session_id));
  EXPECT_FALSE(engine_->get_session_snapshot(base::Uuid::random_v4()));
  auto o = engine_->get_session_snapshot(out->session_id);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->peer_name, "studio");
  EXPECT_EQ(o->frame_width, 640u);
  EXPECT_EQ(o->frame_height, 480u);
  EXPECT_EQ(o->frames_received, 9u);
  EXPECT_EQ(o->fps, 30.0f);
  EXPECT_EQ(o->permission_warning, "headless host");

  const std::string json = protocol::json::write(list[1]);
  // Each search starts where the previous key was found, so a key written too early is not found
  // again and the test fails. This pins the order of the fields as well as their presence.
  std::size_t last = 0;
  for (const char* k : {"session_id",
                        "direction",
                        "peer_name",
                        "peer_addr",
                        "peer_device_id",
                        "peer_os",
                        "peer_fingerprint",
                        "mode",
                        "preset",
                        "keymap_mode",
                        "path",
                        "rtt_ms",
                        "fps",
                        "bitrate_mbps",
                        "fec_recovered_packets",
                        "frame_width",
                        "frame_height",
                        "frames_received",
                        "permission_warning",
                        "started_at",
                        "headless_host"}) {
    // The quotes and the colon make the match a whole key, not a part of a longer one or of a
    // value.
    const auto pos = json.find("\"" + std::string(k) + "\":", last);
    ASSERT_NE(pos, std::string::npos) << k;
    last = pos;
  }
  // An empty optional is written as null; the key is not left out.
  EXPECT_THAT(json, HasSubstr("\"permission_warning\":null"));
  EXPECT_EQ(engine_->status().active_sessions.size(), 2u);
}

TEST_F(RegistryTest, DisconnectingOneSessionClosesItAndWakesItsWaiters) {
  std::shared_ptr<InboundSession> in;
  std::shared_ptr<OutboundSession> out;
  auto viewer = add_inbound(in, std::string(64, 'c'));
  auto host = add_outbound(out);
  // No tasks run behind this handle. It is there to show that ending a session also stops the
  // forwards in its map.
  auto forward = std::make_shared<ActiveRemoteForwardHandle>();
  out->forwards.insert(base::Uuid::random_v4(), forward);

  // An id that matches no session is not an error and leaves both in place.
  EXPECT_EQ(engine_->disconnect_sessions(base::Uuid::random_v4()).active_sessions.size(), 2u);

  // A task waiting for the next frame wakes when the session goes. Arguments, not captures: the
  // coroutine outlives the lambda object.
  std::atomic<bool> parking{false};
  // One strand for the waiter and the empty job posted later: the job cannot run until the waiter
  // gives the strand up, which it does by suspending in its wait.
  auto strand = asio::make_strand(pool_);
  auto waiter = asio::co_spawn(
      strand,
      [](std::atomic<bool>& parking, std::shared_ptr<OutboundSession> out) -> base::Task<bool> {
        parking = true;  // nothing suspends between here and the wait below
        // The limit turns a missed wake into a failed expectation instead of a test that hangs.
        co_return co_await base::with_timeout(out->frame_ready.notified(), 30s);
      }(parking, out),
      asio::use_future);
  while (!parking) std::this_thread::sleep_for(1ms);
  // The strand runs this only once the waiter has parked, however slow the machine is.
  asio::post(strand, asio::use_future).get();
  // This has to follow the parking: a Notify wakes only who already waits, so an earlier
  // disconnect would leave the waiter to run into its 30 seconds.
  EXPECT_EQ(engine_->disconnect_sessions(out->session_id).active_sessions.size(), 1u);
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(engine_->sessions().outbound().contains(out->session_id));
  EXPECT_TRUE(out->stop.get());
  EXPECT_TRUE(forward->stop.get());
  // The reason depends on the direction: a viewer leaving sends this one, a host ending an inbound
  // session sends the one checked below.
  EXPECT_EQ(close_reason_of(host), "user-disconnect");

  EXPECT_TRUE(engine_->disconnect_sessions(in->session_id).active_sessions.empty());
  EXPECT_TRUE(in->stop.get());
  EXPECT_EQ(close_reason_of(viewer), "host-disconnect");
}

TEST_F(RegistryTest, RevokingATrustedPeerThrowsOutItsSessions) {
  const std::string key(64, 'd');
  storage::TrustedPeerRecord rec;
  rec.pubkey_hex = key;
  rec.label = "phone";
  rec.fingerprint = "fp";
  rec.allowed_modes = {protocol::SessionMode::Control};
  rec.added_at = base::utc_now();
  ASSERT_TRUE(engine_->db->upsert_trusted_peer(rec));
  // The same record under another key makes a second row, which must survive the revocation of the
  // first.
  rec.pubkey_hex = std::string(64, 'e');
  ASSERT_TRUE(engine_->db->upsert_trusted_peer(rec));

  std::shared_ptr<InboundSession> theirs, other;
  auto their_viewer = add_inbound(theirs, key);
  auto other_viewer = add_inbound(other, std::string(64, 'f'));

  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper case, blanks and a newline around the key must not matter: it has to match both the
  // stored row and the lower-case key in the session record.
  auto left = engine_->revoke_trusted_peer("  " + upper + " \n");
  ASSERT_TRUE(left) << left.error().message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].pubkey_hex, std::string(64, 'e'));
  EXPECT_EQ(engine_->status().trusted_peers_count, 1u);
  EXPECT_FALSE(engine_->sessions().inbound().contains(theirs->session_id));
  // Sessions are picked by key, so a viewer with another key stays connected.
  EXPECT_TRUE(engine_->sessions().inbound().contains(other->session_id));
  EXPECT_EQ(close_reason_of(their_viewer), "trusted-peer-revoked");

  // A key that is not stored: its sessions still go, the list stays.
  auto again = engine_->revoke_trusted_peer(std::string(64, 'f'));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
  EXPECT_EQ(close_reason_of(other_viewer), "trusted-peer-revoked");

  // Two rows for two revocations, newest first: row 0 is the key that was not stored. The message
  // carries 16 of the key's 64 digits.
  auto rows = engine_->list_audit_logs(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].message,
            "revoked trusted peer pubkey_prefix=ffffffffffffffff (existed=false)");
  EXPECT_EQ((*rows)[1].message,
            "revoked trusted peer pubkey_prefix=dddddddddddddddd (existed=true)");
  EXPECT_EQ((*rows)[1].event_type, "trust_peer");
  EXPECT_EQ((*rows)[1].outcome, "ok");
}

TEST_F(RegistryTest, DeviceBookWritersAnswerWithTheFreshList) {
  storage::DeviceRecord dev;
  dev.id = base::Uuid::random_v4();
  dev.name = "office";
  dev.device_id = "111222333";
  dev.updated_at = base::utc_now();
  auto listed = engine_->upsert_saved_device(dev);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "office");
  // Deleting an unknown id, or text that is no id at all, answers with the unchanged list rather
  // than an error.
  EXPECT_EQ(engine_->delete_saved_device(base::Uuid::random_v4().to_string())->size(), 1u);
  EXPECT_EQ(engine_->delete_saved_device("not-an-id")->size(), 1u);
  EXPECT_TRUE(engine_->delete_saved_device(dev.id.to_string())->empty());

  // A record the store refuses (a secret where a vault reference belongs) is an error, not a list.
  dev.credential_ref = "plaintext password";
  // The record was deleted just above and was accepted before, so the credential reference is the
  // one thing that can cause the refusal.
  auto refused = engine_->upsert_saved_device(dev);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DaemonError::Kind::Storage);

  storage::RelayNodeRecord node;
  node.id = base::Uuid::random_v4();
  node.name = "lab hub";
  node.signal_addr = "127.0.0.1:28416";
  node.relay_addr = "127.0.0.1:28417";
  node.server_pubkey = std::string(64, 'a');
  node.updated_at = base::utc_now();
  auto nodes = engine_->upsert_relay_node(node);
  ASSERT_TRUE(nodes) << nodes.error().message();
  EXPECT_EQ(nodes->size(), 1u);

  // Background audit appends land eventually.
  live::spawn_audit_log(engine_->db, audit::event::kPty, "123 456 789", std::nullopt,
                        audit::outcome::kOk, "opened PTY shell=/bin/bash");
  // The append runs in the background and gives nothing to wait on, so the log is polled: 200
  // tries 25 ms apart, about 5 seconds at most. A failed read counts as not seen yet.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    auto rows = engine_->list_audit_logs(5);
    seen = rows && !rows->empty() && (*rows)[0].message == "opened PTY shell=/bin/bash";
    if (!seen) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tarnwick::engine
