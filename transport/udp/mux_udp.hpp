#pragma once
// transport/udp/: the shared UDP socket and what shares it. Binding and batched I/O, the
// classifier of QUIC, hub signalling, punch and STUN datagrams, receive limits, the STUN client.
//
// The shared UDP socket of a QUIC endpoint. One socket and port carry QUIC, sealed hub
// signaling, hole-punch packets and STUN exchanges: sharing the port is what makes the addresses
// that STUN learns and the hub announces valid for QUIC, and what lets a punched hole carry the
// connection that follows. Every received datagram is classified by its first bytes; signaling,
// punch and STUN datagrams are published on three broadcast channels (which report lag to slow
// receivers) and never reach QUIC.
//
// MuxUdpSocket is what the QUIC endpoint reads and writes; MuxUdpHandle is the cheap copyable
// handle the rest of the system keeps for sending on, and listening to, the same port.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "crypto/e2ee.hpp"
#include "protocol/signaling.hpp"
#include "transport/error.hpp"
#include "transport/udp/stun.hpp"
#include "transport/udp/udp.hpp"
#include "transport/udp/udp_batch.hpp"

namespace tarnwick::transport {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::array<std::uint8_t, 4> kSignalTag{0x2B, 0x91, 0xC4, 0x07};
inline constexpr std::array<std::uint8_t, 4> kPunchTag{0x2D, 0xA8, 0x5F, 0xE3};
inline constexpr std::size_t kStunChannelCapacity = 128;
inline constexpr std::size_t kSignalChannelCapacity = 512;
inline constexpr std::size_t kPunchChannelCapacity = 512;
// A datagram may be near 64 KiB, so the channels that keep datagrams are bounded by what they hold
// as well; legitimate signaling and STUN datagrams are small and never come near it.
inline constexpr std::size_t kStunChannelBytes = 1 << 20;
inline constexpr std::size_t kSignalChannelBytes = 4 << 20;

enum class DatagramKind : std::uint8_t { quic, signaling, punch, stun };

// Order of the tests matters: the first that applies decides. All three non-QUIC forms need the
// two top bits of byte 0 clear, so a QUIC packet with its fixed bit set is never taken.
DatagramKind classify_datagram(base::ByteView datagram);

// What the channels carry. Sender addresses are published unmapped (::ffff:a.b.c.d -> a.b.c.d).
struct StunDatagram {
  UdpEndpoint from;
  base::SharedBytes bytes;  // the whole datagram
};
struct SignalDatagram {
  UdpEndpoint from;
  base::SharedBytes envelope;  // without the 4-byte tag
};
struct PunchDatagram {
  UdpEndpoint from;
  std::array<std::uint8_t, 8> token{};
  bool flag = false;  // byte 12 != 0
};

using SignalReceiver = base::Broadcast<SignalDatagram>::Receiver;
using PunchReceiver = base::Broadcast<PunchDatagram>::Receiver;
using StunReceiver = base::Broadcast<StunDatagram>::Receiver;

// The three channels. Shared by the socket and every handle; when the last of them is gone the
// channels close, and receivers see `closed` once drained.
class MuxChannels {
 public:
  MuxChannels()
      : stun(kStunChannelCapacity, kStunChannelBytes,
             [](const StunDatagram& d) { return d.bytes.size(); }),
        signal(kSignalChannelCapacity, kSignalChannelBytes,
               [](const SignalDatagram& d) { return d.envelope.size(); }),
        punch(kPunchChannelCapacity) {}
  MuxChannels(const MuxChannels&) = delete;
  MuxChannels& operator=(const MuxChannels&) = delete;
  ~MuxChannels() {
    stun.close();
    signal.close();
    punch.close();
  }

  // Publishes a non-QUIC datagram; false when it is QUIC (and nothing was published). A taken
  // datagram is gone whether or not anyone listens.
  bool divert(const UdpEndpoint& from, base::ByteView datagram);

  base::Broadcast<StunDatagram> stun;
  base::Broadcast<SignalDatagram> signal;
  base::Broadcast<PunchDatagram> punch;
};

// Classifies every datagram of the batch (every segment of an offloaded one), publishes the
// non-QUIC ones and compacts the batch so that only QUIC datagrams remain, in their order, at the
// front. Returns the number of entries kept (batch.count is updated too).
std::size_t divert_batch(MuxChannels& channels, RecvBatch& batch);

class MuxUdpHandle;

class MuxUdpSocket : public std::enable_shared_from_this<MuxUdpSocket> {
 public:
  // Adopts a bound non-blocking socket (closed on failure).
  static base::Result<std::pair<std::shared_ptr<MuxUdpSocket>, MuxUdpHandle>, std::error_code>
  wrap_std(StdUdpSocket socket, const boost::asio::any_io_executor& ex);
  static std::pair<std::shared_ptr<MuxUdpSocket>, MuxUdpHandle> from_inner(
      std::shared_ptr<boost::asio::ip::udp::socket> inner);

  // A socket of this port connected to `peer` (see open_peer_udp_std): it receives that peer's
  // datagrams, which the same channels demultiplex, on this socket's executor.
  base::Result<std::shared_ptr<MuxUdpSocket>, std::error_code> open_peer(
      const UdpEndpoint& peer) const;

  // Waits for datagrams and returns with at least one QUIC datagram in `batch` (never an empty
  // batch). Only the endpoint's driver calls it.
  base::Task<TransportResult<void>> receive(RecvBatch& batch);
  // Sends packets from `first` on, as far as the socket takes them now; returns the index of the
  // first unsent packet (batch.packets.size() when all went). Packets the network refuses
  // (unreachable, wrong family) count as sent: UDP gives no guarantee anyway.
  std::size_t try_send(const TxBatch& batch, std::size_t first);
  base::Task<TransportResult<void>> wait_writable();

  TransportResult<UdpEndpoint> local_endpoint() const;
  bool is_ipv6() const { return ipv6_; }
  const std::shared_ptr<MuxChannels>& channels() const { return channels_; }
  const std::shared_ptr<boost::asio::ip::udp::socket>& inner() const { return inner_; }
  bool gso_enabled() const { return gso_; }
  bool gro_enabled() const { return gro_; }

 private:
  MuxUdpSocket(std::shared_ptr<boost::asio::ip::udp::socket> inner,
               std::shared_ptr<MuxChannels> channels);
  int recv_some(RecvBatch& batch);
  std::size_t send_run_gso(const TxBatch& batch, std::size_t first, std::size_t count, int& err);
  std::size_t send_mmsg(const TxBatch& batch, std::size_t first, std::size_t count, int& err);

  std::shared_ptr<boost::asio::ip::udp::socket> inner_;
  std::shared_ptr<MuxChannels> channels_;
  bool ipv6_ = false;
  bool gso_ = false;
  bool gro_ = false;
  // When the last read found datagrams: the socket is polled instead of waited on for a short
  // while after it.
  std::chrono::steady_clock::time_point last_datagram_{};
};

class MuxUdpHandle {
 public:
  MuxUdpHandle(std::shared_ptr<boost::asio::ip::udp::socket> inner,
               std::shared_ptr<MuxChannels> channels)
      : inner_(std::move(inner)), channels_(std::move(channels)) {}

  TransportResult<UdpEndpoint> local_addr() const;
  // IPv4 destinations become ::ffff:a.b.c.d on an IPv6 socket; everything else is unchanged.
  UdpEndpoint normalize_dst(const UdpEndpoint& dst) const;
  base::Task<TransportResult<void>> send_to(UdpEndpoint dst, base::ByteView bytes) const;
  base::Task<TransportResult<void>> send_punch(UdpEndpoint dst, std::array<std::uint8_t, 8> token,
                                               bool flag) const;
  base::Task<TransportResult<void>> send_signal(UdpEndpoint dst, const protocol::SignalingMsg& msg,
                                                std::string_view key,
                                                base::ByteView context = {}) const;
  base::Task<TransportResult<crypto::SignalingV2ReplyKey>> send_signal_v2(
      UdpEndpoint dst, const protocol::SignalingMsg& msg, std::string_view hub_key,
      base::ByteView context = {}) const;
  base::Task<TransportResult<StunProbeResult>> probe_stun(UdpEndpoint server,
                                                          std::chrono::nanoseconds timeout) const;

  SignalReceiver subscribe_signals() const { return channels_->signal.subscribe(); }
  PunchReceiver subscribe_punches() const { return channels_->punch.subscribe(); }

 private:
  std::shared_ptr<boost::asio::ip::udp::socket> inner_;
  std::shared_ptr<MuxChannels> channels_;
};

// The punch datagram: tag, token, flag byte, then `padding_len` (0..16) random bytes.
base::Bytes build_punch_datagram(const std::array<std::uint8_t, 8>& token, bool flag,
                                 std::uint32_t random_draw);

namespace mux_udp {

// Reply decoders: nothing (never an error) for an empty envelope, an unknown version byte, a
// failed opening or undecodable JSON.
std::optional<protocol::SignalingMsg> decode_encrypted_signal_payload(base::ByteView envelope,
                                                                      std::string_view key,
                                                                      base::ByteView context);
// Version-2 envelopes are tried with the reply keys from the last added to the first;
// version-1 envelopes only when `accept_v1`.
std::optional<std::pair<protocol::SignalingMsg, bool>> decode_encrypted_signal_reply_strict(
    base::ByteView envelope, std::string_view key, base::ByteView context,
    const std::vector<crypto::SignalingV2ReplyKey>& reply_keys, bool accept_v1);
std::optional<protocol::SignalingMsg> decode_encrypted_signal_reply(
    base::ByteView envelope, std::string_view key, base::ByteView context,
    const std::vector<crypto::SignalingV2ReplyKey>& reply_keys);

}  // namespace mux_udp

}  // namespace tarnwick::transport
