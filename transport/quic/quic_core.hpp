#pragma once
// One QUIC connection over ngtcp2 as a state machine without I/O: packets and timer expiries go
// in, packets come out, and the stream and datagram buffers live here. The endpoint (quic_endpoint.cpp)
// drives every QuicCore of a socket from one strand; nothing here is thread-safe.
//
// ngtcp2 keeps pointers into our stream buffers until the peer acknowledges the bytes, so sent
// data stays in `StreamState::send` until acked_stream_data_offset releases it. Each stream's
// receive window starts small and grows, as the application reads it, towards the configured
// window while the windows of all streams stay within the connection's receive budget: what
// streams nobody reads can hold is bounded by their windows, and the connection's credit goes
// back as soon as data is buffered, so the streams being read keep moving. Past the budget
// (reached only when many streams start at once) connection credit too waits for reads. A server
// connection is held to smaller bounds until the application admits it (admit()).
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/tls.hpp"
#include "transport/error.hpp"
#include "transport/quic/path_mtu.hpp"
#include "transport/quic/tuning.hpp"
#include "transport/udp/udp_batch.hpp"

namespace tarnwick::transport::quic_detail {

using Timestamp = std::uint64_t;  // nanoseconds of the steady clock
using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr Timestamp kNever = UINT64_MAX;
// Short headers carry no CID length, so every CID this endpoint issues has this one length,
// as client and as server.
inline constexpr std::size_t kCidLength = 16;
// Packets on a loopback path stay below this: larger ones buy nothing more.
inline constexpr std::size_t kLoopbackMaxUdpPayload = 65000;
// A path that acknowledged none of a stream's data for this many PTO, and at least this long,
// while its packets were larger than the safe size no longer carries that size. The second
// keeps a process that was starved of CPU for a few PTO from taking that for the path.
inline constexpr std::uint64_t kBlackHolePtos = 3;
inline constexpr std::uint64_t kBlackHoleMinNs = 1'000'000'000;
// Bytes a writer may have buffered on one stream (unsent plus unacknowledged) before it waits.
inline constexpr std::size_t kStreamSendBuffer = 2 * 1024 * 1024;

Timestamp now_ts();

// Stream buffers given up by acknowledgement or reading, kept for the next write or received
// packet: a bulk transfer would otherwise allocate, and fault in, fresh pages for every chunk
// (glibc hands freed buffers of these sizes back to the kernel). Bounded in count and bytes.
class ChunkPool {
 public:
  static constexpr std::size_t kMaxChunks = 16;
  static constexpr std::size_t kMaxBytes = 512 * 1024;

  // An empty buffer with room for at least `n` bytes: a kept one that is not much larger, else
  // a fresh one.
  base::Bytes take(std::size_t n);
  void give(base::Bytes&& b);
  std::size_t size() const { return chunks_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::vector<base::Bytes> chunks_;
  std::size_t bytes_ = 0;
};

struct Cid {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
  std::uint8_t len = 0;

  static Cid from(const ngtcp2_cid& c);
  static Cid from(const std::uint8_t* p, std::size_t n);
  static Cid random(std::size_t n);
  ngtcp2_cid to_ngtcp2() const;
  friend bool operator==(const Cid& a, const Cid& b) {
    return a.len == b.len && std::equal(a.data.begin(), a.data.begin() + a.len, b.data.begin());
  }
};
struct CidHash {
  std::size_t operator()(const Cid& c) const noexcept;
};

enum class Phase : std::uint8_t {
  handshaking,  // not yet confirmed: not handed to the application
  established,  // handshake confirmed
  closing,      // we sent CONNECTION_CLOSE; answer late packets with it for 3 PTO
  draining,     // the peer closed; stay silent for 3 PTO
  closed,       // gone: the endpoint forgets the connection
};

// What changed during the last calls; the endpoint wakes the matching waiters.
struct CoreEvents {
  bool phase_changed = false;
  bool incoming_bidi = false;
  bool incoming_uni = false;
  bool credit_bidi = false;  // the peer raised its stream limit
  bool credit_uni = false;
  bool datagrams = false;
  bool flow_credit = false;  // connection-level send credit grew (all writers may retry)
  std::vector<std::int64_t> streams;
  std::vector<Cid> cids_added;
  std::vector<Cid> cids_removed;
};

// Remote stream ids the application is done with, of one kind (ids of a kind grow by 4).
// Retirement comes nearly in order, so a floor plus a few stragglers keeps this small.
class RetiredIds {
 public:
  void insert(std::int64_t id);
  bool contains(std::int64_t id) const {
    return floor_ >= 0 && (id < floor_ || above_.contains(id));
  }

 private:
  std::int64_t floor_ = -1;  // every id of this kind below it is retired
  std::set<std::int64_t> above_;
};

struct StreamReadOutcome {
  std::size_t n = 0;
  bool fin = false;  // the end of the stream was reached by this read (n may be 0)
  std::optional<QuicReadError> error;
};

// What one received datagram costs against the receive buffer: what it takes from the heap while
// it waits, so that the buffer's limit holds in memory and empty or tiny datagrams from a peer
// cannot pile up without bound. The payload's block is rounded as glibc rounds it (an 8-byte
// header, 16-byte granules, 32 bytes at least). The fixed part is the queue slot and the shared
// buffer's control block and vector, about 83 bytes as the allocator counts them (the test checks
// that), with room for what a queue that keeps turning over costs beyond that: measured in a
// running process, a flood of small datagrams cost 160 to 215 bytes each.
inline constexpr std::uint64_t kDatagramEntryCost = 192;
inline std::uint64_t datagram_charge(std::size_t payload) {
  const std::uint64_t block =
      payload == 0 ? 0 : std::max<std::uint64_t>(32, (std::uint64_t{payload} + 8 + 15) / 16 * 16);
  return kDatagramEntryCost + block;
}

// Counters for statistics that ngtcp2 0.12.1 does not keep itself.
struct CoreStats {
  ngtcp2_conn_stat conn{};
  std::uint64_t lost_datagrams = 0;  // DATAGRAM frames declared lost on the network
  // Dropped here: full send or receive queue, or no longer fits a packet.
  std::uint64_t shed_datagrams = 0;
  // Packets carrying stream data declared lost, as ngtcp2 counts them: once per stream, so a lost
  // packet with frames of several streams counts once for each.
  std::uint64_t lost_stream_packets = 0;
  // Packets carrying datagrams but no stream data declared lost, each counted once.
  std::uint64_t lost_datagram_packets = 0;
  std::size_t path_mtu = 1200;
};

// Credit lent early (before reads) by the unadmitted server connections of one endpoint, against
// their shared total. Connections may end on other threads than their endpoint's: atomic.
struct PendingReceivePool {
  std::atomic<std::uint64_t> used{0};
};

class QuicCore {
 public:
  struct Options {
    std::shared_ptr<const QuicTransportConfig> transport;
    std::array<std::uint8_t, 32> reset_secret{};
    UdpEndpoint local;
    UdpEndpoint remote;
    // How long the handshake may take before the connection is dropped; 0: ngtcp2's 10 s.
    std::chrono::nanoseconds handshake_timeout{0};
    // Server connections: the endpoint's pool of credit lent before admission (none: unbounded
    // by anything but each connection's own budget).
    std::shared_ptr<PendingReceivePool> pending_pool{};
  };

  // The client's initial DCID and its own SCID are chosen here; `own_cids()` gives the SCID.
  static base::Result<std::unique_ptr<QuicCore>, QuicConnectError> create_client(
      const Options& options, crypto::tls::TlsSession tls, Timestamp now);
  // `hd` is the client Initial accepted by ngtcp2_accept. `retried_from`: the client's first
  // DCID, taken from a verified Retry token (the Initial then addresses our Retry SCID).
  static base::Result<std::unique_ptr<QuicCore>, QuicConnectError> create_server(
      const Options& options, const ngtcp2_pkt_hd& hd, crypto::tls::TlsSession tls, Timestamp now,
      const std::optional<ngtcp2_cid>& retried_from = std::nullopt);

  QuicCore(const QuicCore&) = delete;
  QuicCore& operator=(const QuicCore&) = delete;
  ~QuicCore();

  // --- driving
  void read_packet(const UdpEndpoint& from, base::ByteView pkt, Timestamp now);
  void handle_timer(Timestamp now);
  // Appends at most `max_packets` packets; true when it stopped because of that limit (more is
  // ready at once), false when ngtcp2 has nothing more to send now.
  bool write(TxBatch& out, std::size_t max_packets, Timestamp now);
  Timestamp next_expiry() const;
  // Application close: pending handshake and ACK frames are flushed first, then
  // CONNECTION_CLOSE goes out on the next write().
  void close(std::uint64_t app_code, base::ByteView reason);
  void note_packet_sent(std::size_t bytes) {
    ++packets_sent_;
    bytes_sent_ += bytes;
  }

  Phase phase() const { return phase_; }
  // The application accepted the peer: the connection gets its full receive window and budget.
  // Client connections are admitted from the start.
  void admit();
  bool admitted() const { return admitted_; }
  // The peer's handshake data decrypted and arrived: this is a handshake attempt, not noise.
  bool handshake_data_seen() const { return handshake_data_seen_; }
  bool is_client() const { return client_; }
  // Why the connection ended; set once the phase is closing, draining or closed.
  const std::optional<QuicConnectionError>& close_error() const { return close_error_; }
  CoreEvents take_events();
  // The SCIDs issued so far (initial one included), for routing.
  const std::vector<Cid>& initial_cids() const { return initial_cids_; }
  // The peer's address on the current path (ngtcp2 follows a peer that rebinds).
  UdpEndpoint remote() const;

  // --- peer identity, valid once established
  const std::vector<base::Bytes>& peer_certificates() const { return peer_certs_; }
  const std::optional<crypto::tls::Ed25519Key>& peer_key() const { return peer_key_; }

  // --- streams
  // NGTCP2_ERR_STREAM_ID_BLOCKED while the peer's limit is reached.
  base::Result<std::int64_t, int> open_stream(bool bidi);
  std::optional<std::int64_t> pop_incoming(bool bidi);
  // Bytes the writer may add now (0: wait). Errors when the stream cannot be written at all.
  base::Result<std::size_t, QuicWriteError> stream_send_space(std::int64_t id) const;
  // Takes up to stream_send_space() bytes; returns how many it took.
  base::Result<std::size_t, QuicWriteError> stream_write(std::int64_t id, base::ByteView data);
  // Takes `chunk` itself, without a copy, when all of it fits now (true); leaves it untouched
  // otherwise (false).
  base::Result<bool, QuicWriteError> stream_take(std::int64_t id, base::Bytes& chunk);
  base::Result<void, QuicWriteError> stream_finish(std::int64_t id);
  void stream_reset(std::int64_t id, std::uint64_t code);
  void stream_stop(std::int64_t id, std::uint64_t code);
  void stream_set_priority(std::int64_t id, std::int32_t priority);
  // n == 0 with no fin and no error: nothing buffered, wait.
  StreamReadOutcome stream_read(std::int64_t id, std::span<std::uint8_t> out);
  // The application dropped its half: the send half finishes, the receive half stops (code 0).
  void release_send(std::int64_t id);
  void release_recv(std::int64_t id);

  // --- datagrams
  base::Result<void, QuicDatagramError> queue_datagram(base::SharedBytes data);
  std::optional<base::SharedBytes> pop_datagram();
  // Largest payload that fits one packet now; 0 when no datagram can be sent.
  std::size_t max_datagram_payload() const;
  // Largest packet that carries datagrams: the path's packet size, except on a loopback path.
  std::size_t datagram_packet_size() const;
  // Largest packet the current path has been shown to carry.
  std::size_t path_packet_size() const { return pmtu_.current(); }
  bool peer_accepts_datagrams() const;

  // `stream_losses` false skips the per-stream loss sum (lost_stream_packets is then partial).
  CoreStats stats(bool stream_losses = true) const;
  std::uint64_t packets_sent() const { return packets_sent_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t packets_received() const { return packets_received_; }
  std::uint64_t bytes_received() const { return bytes_received_; }
  // Received stream bytes waiting to be read, over all streams, and of them those whose
  // connection credit is held back (beyond the receive budget).
  std::uint64_t recv_buffered() const { return rx_buffered_; }
  std::uint64_t recv_credit_withheld() const { return rx_withheld_; }
  // What the streams' receive windows allow beyond what was read, over all streams.
  std::uint64_t recv_windows() const { return rx_windows_; }

 private:
  struct StreamState {
    std::int64_t id = 0;
    std::int32_t priority = 0;
    std::uint64_t served = 0;  // round-robin among equal priorities
    // send side
    std::deque<base::Bytes> send;  // chunks from acked_offset on
    std::uint64_t send_base = 0;   // stream offset of send.front()[0]
    std::uint64_t acked = 0;       // everything below is acknowledged
    std::uint64_t sent = 0;        // handed to ngtcp2
    std::uint64_t written = 0;     // end of the data the application gave
    bool has_send = false;
    bool fin_requested = false;
    bool fin_sent = false;
    bool send_reset = false;               // we reset it
    std::optional<std::uint64_t> stopped;  // the peer sent STOP_SENDING
    bool send_released = false;
    std::uint64_t blocked_gen = 0;  // flow-control blocked in write() round `blocked_gen`
    // Since when the oldest unacknowledged byte waits (when it was sent, or the last progress).
    Timestamp waiting_since = 0;
    // receive side
    std::deque<base::Bytes> recv;
    std::size_t recv_pos = 0;  // read position in recv.front()
    std::uint64_t recv_buffered = 0;
    std::uint64_t recv_read = 0;        // offset the application has read up to
    std::uint64_t recv_window_end = 0;  // offset the peer may send up to
    bool recv_window_counted = false;   // its window is part of rx_windows_
    bool has_recv = false;
    bool fin_received = false;
    bool fin_delivered = false;
    std::optional<std::uint64_t> reset_code;  // the peer sent RESET_STREAM
    bool recv_stopped = false;                // we sent STOP_SENDING
    bool recv_released = false;
    // ngtcp2 forgot the stream
    bool closed = false;
    std::uint64_t loss_count = 0;

    bool wants_send() const {
      return has_send && !send_reset && !stopped && !closed &&
             (sent < written || (fin_requested && !fin_sent));
    }
  };

  QuicCore(const Options& options, bool client, crypto::tls::TlsSession tls);
  static ngtcp2_callbacks make_callbacks(bool client);
  base::Result<void, QuicConnectError> finish_setup();
  StreamState* find(std::int64_t id);
  const StreamState* find(std::int64_t id) const;
  StreamState& add_stream(std::int64_t id, bool local);
  void maybe_erase(StreamState& s);
  void mark(std::int64_t id) { events_.streams.push_back(id); }
  void set_phase(Phase p);
  void fail(QuicConnectionError err, Timestamp now);
  // Lib error from read/write: close with the matching transport error (or drop).
  void on_fatal(int lib_error, Timestamp now);
  void enter_draining(Timestamp now);
  void emit_close(TxBatch& out, Timestamp now);
  StreamState* pick_stream();
  void account_sent(StreamState& s, ngtcp2_ssize ndatalen, bool fin_flag, Timestamp now);
  // The path's packet size: a fresh path starts from the safe size; a stalled one falls back.
  void track_path();
  std::vector<std::size_t> probe_sizes(const UdpEndpoint& remote) const;
  // The size to probe in this write, when there is stream data to fill a packet of it.
  std::size_t probe_now(Timestamp now);
  void watch_for_black_hole(Timestamp now);
  void drop_recv_buffer(StreamState& s);
  // Connection-level accounting of buffered stream data: credit for `n` bytes that entered a
  // stream's buffer goes back at once while the total stays within the receive budget, and what
  // is held back beyond it goes back as reads bring the total down.
  void recv_buffer_grew(std::uint64_t n);
  void recv_buffer_shrank(std::uint64_t n);
  // Lends credit for buffered data up to what the budget (and, before admission, the endpoint's
  // pool) allows; `arrived`: bytes just received, whose credit is due unless withheld.
  void update_connection_credit(std::uint64_t arrived);
  void release_pending_share();
  // After a read of `n` bytes: the stream's window grows back by `n`, and further towards the
  // configured window while the streams' windows stay within the budget.
  void grow_stream_window(StreamState& s, std::uint64_t n);
  // The stream's receive side is done: its window no longer counts.
  void retire_stream_window(StreamState& s);
  void schedule_sendable(StreamState& s);
  void after_handshake_completed();

  // callbacks
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                            void* ud);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int cb_handshake_completed(ngtcp2_conn*, void* ud);
  static int cb_recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* ud);
  static int cb_handshake_confirmed(ngtcp2_conn*, void* ud);
  static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                 void* ud, void* sud);
  static int cb_acked_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                             void* ud, void* sud);
  static int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud);
  static int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* ud, void* sud);
  static int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t code, void* ud, void* sud);
  static int cb_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* ud);
  static int cb_extend_max_local_uni(ngtcp2_conn*, std::uint64_t, void* ud);
  static int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud,
                                       void* sud);
  static int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                              std::size_t len, void* ud);
  static int cb_lost_datagram(ngtcp2_conn*, std::uint64_t, void* ud);

  Options options_;
  // The path the packet size belongs to, and whether it is a loopback path (datagrams keep the
  // configured size there).
  PathMtu pmtu_;
  // The probe in flight, known by the last new stream data it carries: its acknowledgement is the
  // stream's acknowledged offset reaching `end` while the stream counted no loss (`losses`, as
  // ngtcp2 counts them) and no probe timeout fired. ngtcp2 0.12.1 reports the fate of single
  // packets only for datagrams, which a peer's application would see, and its own discovery only
  // for a few sizes up to 1,444 bytes.
  struct ProbeWatch {
    std::uint64_t id = 0;
    std::int64_t stream = -1;
    std::uint64_t end = 0;
    std::size_t losses = 0;
  };
  std::optional<ProbeWatch> probe_watch_;
  std::uint64_t probe_seq_ = 0;
  void settle_probe(bool acked);
  void check_probe_loss();
  std::optional<UdpEndpoint> pmtu_path_;
  bool pmtu_loopback_ = false;
  // The time of the packet being read: callbacks get none.
  Timestamp now_ = 0;
  bool client_;
  crypto::tls::TlsSession tls_;
  ngtcp2_conn* conn_ = nullptr;
  UdpEndpoint remote_;
  Phase phase_ = Phase::handshaking;
  std::optional<QuicConnectionError> close_error_;
  CoreEvents events_;
  std::vector<Cid> initial_cids_;

  // Set by callbacks, acted on after ngtcp2 returns (callbacks must not close).
  bool verify_failed_ = false;
  bool handshake_data_seen_ = false;
  std::optional<ngtcp2_connection_close_error> pending_close_;
  base::Bytes pending_close_reason_;
  bool flush_before_close_ = false;
  base::Bytes close_packet_;
  UdpEndpoint close_to_;
  std::uint64_t close_trigger_count_ = 0;  // packets received while closing
  bool close_resend_due_ = false;
  Timestamp period_deadline_ = kNever;

  std::unordered_map<std::int64_t, StreamState> streams_;
  std::uint64_t rx_buffered_ = 0;  // sum of the streams' recv_buffered
  std::uint64_t rx_lent_ = 0;      // of it, the bytes whose credit went back before they were read
  std::uint64_t rx_withheld_ = 0;  // and the others: rx_buffered_ - rx_lent_
  std::uint64_t rx_windows_ = 0;   // sum of the live streams' recv_window_end - recv_read
  bool admitted_ = true;
  std::uint64_t pool_share_ = 0;   // of rx_lent_, what is charged to options_.pending_pool
  ChunkPool chunks_;
  // Erased remote streams that ngtcp2 may still deliver frames for (bidi, uni).
  std::array<RetiredIds, 2> retired_remote_;
  bool retired(std::int64_t id) const { return retired_remote_[(id & 2) ? 1 : 0].contains(id); }
  std::deque<std::int64_t> incoming_bidi_;
  std::deque<std::int64_t> incoming_uni_;
  std::vector<std::int64_t> sendable_;
  std::uint64_t write_gen_ = 0;
  std::uint64_t served_counter_ = 0;

  std::deque<base::SharedBytes> dgram_out_;
  std::uint64_t dgram_out_bytes_ = 0;
  std::uint64_t dgram_id_ = 0;
  std::deque<base::SharedBytes> dgram_in_;
  std::uint64_t dgram_in_bytes_ = 0;
  std::uint64_t lost_datagrams_ = 0;
  std::uint64_t shed_datagrams_ = 0;
  std::uint64_t lost_datagram_packets_ = 0;
  std::uint64_t lost_stream_packets_closed_ = 0;
  // Recent packets that carried datagrams, by the range of datagram ids they took, so that a
  // packet whose several datagrams are declared lost one by one counts as one lost packet.
  struct DatagramPacket {
    std::uint64_t first_id = 0;
    std::uint64_t last_id = 0;
    bool has_stream = false;  // also carried stream data: ngtcp2's stream loss count has it
    bool lost = false;
  };
  std::deque<DatagramPacket> dgram_packets_;
  void note_lost_datagram(std::uint64_t id);

  std::vector<base::Bytes> peer_certs_;
  std::optional<crypto::tls::Ed25519Key> peer_key_;

  std::uint64_t packets_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t packets_received_ = 0;
  std::uint64_t bytes_received_ = 0;
};

}  // namespace tarnwick::transport::quic_detail
