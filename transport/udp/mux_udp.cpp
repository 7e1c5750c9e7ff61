/*
 * Runs QUIC and three side protocols over one UDP socket. The receive path reads batches with
 * recvmmsg, hands signaling, punch and STUN datagrams to channels and returns what is left to the
 * caller; the send path uses segmentation offload where the kernel takes it and sendmmsg
 * otherwise. MuxUdpHandle shares the socket and the channels: it sends side traffic directly and
 * reads STUN answers from the channel that receive() fills, so receive() must keep running while a
 * probe waits. The decoders at the end turn signaling envelopes into messages.
 */
#include "transport/udp/mux_udp.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transport/udp/receive_limits.hpp"

#ifndef UDP_SEGMENT
// The Linux option numbers, supplied for system headers that do not define them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tarnwick::transport {
namespace asio = boost::asio;

namespace {

// Compared at offset 4 of a datagram, where a STUN header carries its magic cookie.
constexpr std::array<std::uint8_t, 4> kStunCookie{0x21, 0x12, 0xA4, 0x42};
// 4 bytes of tag, 8 of token and 1 of flag.
constexpr std::size_t kPunchMinLen = 13;
// Punch datagrams are therefore 13 to 29 bytes long.
constexpr std::size_t kPunchMaxPadding = 16;
// Kernel limits for one segmented send: 64 segments and one IP datagram's worth of payload.
constexpr std::size_t kMaxGsoSegments = 64;
// Stays below 65507, the largest UDP payload in an IPv4 datagram.
constexpr std::size_t kMaxGsoBytes = 65000;
// Sizes the arrays in send_mmsg and so caps the packets in one system call.
constexpr std::size_t kMaxMmsg = 64;
// How long after the last datagram the receiver polls rather than waits (see receive()).
constexpr auto kBusyPoll = std::chrono::microseconds(50);

// Reads the cancellation state of the running coroutine chain, which an awaited child shares with
// its caller. The receive loop needs this because a cancellation that arrives between two waits
// has no pending operation to abort.
base::Task<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool starts_with(base::ByteView d, const std::array<std::uint8_t, 4>& tag) {
  return d.size() >= 4 && std::equal(tag.begin(), tag.end(), d.begin());
}

IoError io_error(int err) { return IoError(std::error_code(err, std::system_category())); }

// Copies the raw kernel address into an asio endpoint. The length is clamped to the endpoint's
// capacity first, because it bounds the memcpy and resize() throws on a larger size.
UdpEndpoint endpoint_from(const sockaddr_storage& ss, socklen_t len) {
  UdpEndpoint ep;
  const std::size_t n = std::min<std::size_t>(len, ep.capacity());
  std::memcpy(ep.data(), &ss, n);
  ep.resize(n);
  return ep;
}

}  // namespace

// Sorts a datagram by its leading bytes, and anything not positively recognised counts as QUIC.
// The signal tag is tested before the punch length because a signal may be as short as 5 bytes,
// the tag plus one byte; a bare 4-byte tag falls through to QUIC.
DatagramKind classify_datagram(base::ByteView d) {
  if (d.size() < 5) return DatagramKind::quic;
  if (starts_with(d, kSignalTag)) return DatagramKind::signaling;
  if (d.size() < kPunchMinLen) return DatagramKind::quic;
  if (starts_with(d, kPunchTag)) return DatagramKind::punch;
  // STUN messages have the two top bits clear, while QUIC version 1 packets set 0x40, so the first
  // byte already separates them; the cookie and the minimum length confirm it.
  if ((d[0] & 0xC0) == 0 && d.size() >= kStunHeaderLen &&
      std::equal(kStunCookie.begin(), kStunCookie.end(), d.begin() + 4)) {
    return DatagramKind::stun;
  }
  return DatagramKind::quic;
}

// Returns true when the datagram must not reach QUIC, either because it was handed to a channel or
// because its source is over budget and it is dropped. QUIC datagrams return before the budget is
// touched, so they never spend it. Nothing here keeps a reference to d: signal and STUN bytes are
// copied, since the receive slot is reused.
bool MuxChannels::divert(const UdpEndpoint& from, base::ByteView d) {
  const DatagramKind kind = classify_datagram(d);
  if (kind == DatagramKind::quic) return false;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // One budget per thread, shared by whatever MuxChannels objects divert on that thread; a source
  // seen by two threads is counted separately in each.
  thread_local SourceBudget budget(kDivertPerSecond, kDivertBurst);
  if (!budget.take(from.address(),
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()))) {
    return true;
  }
  switch (kind) {
    case DatagramKind::quic:
      return false;
    case DatagramKind::signaling:
      // Subscribers get the envelope without its 4-byte tag, the reverse of what tagged() adds.
      signal.send(SignalDatagram{from, base::SharedBytes::copy_from(d.subspan(4))});
      return true;
    case DatagramKind::punch: {
      // Token bytes sit at 4 to 11 and the flag at 12, where any nonzero value means true. The
      // random padding after that is ignored.
      PunchDatagram p{from, {}, d[12] != 0};
      std::copy(d.begin() + 4, d.begin() + 12, p.token.begin());
      punch.send(std::move(p));
      return true;
    }
    case DatagramKind::stun:
      // Passed on whole, since the parser needs the header with the transaction id.
      stun.send(StunDatagram{from, base::SharedBytes::copy_from(d)});
      return true;
  }
  return false;
}

// Removes diverted datagrams and packs the remaining entries to the front of the batch, in their
// order. Returns the new count, which is 0 when everything was taken. Works in place: kept never
// exceeds i, so a slot is overwritten only after it has been read.
std::size_t divert_batch(MuxChannels& channels, RecvBatch& batch) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    // A copy, because batch.entries[kept] is written at the end of the round.
    RecvBatch::Entry entry = batch.entries[i];
    std::uint8_t* buf = batch.slot(i).data();
    const std::size_t len = std::min(entry.len, RecvBatch::kSlotSize);
    // The channels see an IPv4 source in plain form, while a kept entry retains the address as it
    // was received.
    const UdpEndpoint from = unmap_v4(entry.from);
    if (entry.segment_size != 0 && entry.segment_size < len) {
      // Several datagrams in one buffer: classify each, close the gaps of the taken ones.
      std::size_t kept_len = 0;
      // Example: len 250 with segments of 100 gives datagrams of 100, 100 and 50 bytes. If the
      // first is taken, the others move to offsets 0 and 100 and kept_len becomes 150. Just the
      // last piece can be short, so the kept bytes can still be split at segment_size.
      for (std::size_t off = 0; off < len; off += entry.segment_size) {
        const std::size_t n = std::min(entry.segment_size, len - off);
        if (channels.divert(from, base::ByteView(buf + off, n))) continue;
        // memmove, because source and target can overlap within the one buffer.
        if (kept_len != off) std::memmove(buf + kept_len, buf + off, n);
        kept_len += n;
      }
      if (kept_len == 0) continue;
      entry.len = kept_len;
      // If just the 50-byte tail of the example survives, the segment size shrinks to 50 along
      // with the length.
      entry.segment_size = std::min(entry.segment_size, kept_len);
    } else {
      entry.len = len;
      if (channels.divert(from, base::ByteView(buf, len))) continue;
    }
    if (kept != i) std::memmove(batch.slot(kept).data(), buf, entry.len);
    batch.entries[kept] = entry;
    ++kept;
  }
  batch.count = kept;
  return kept;
}

// --- MuxUdpSocket

MuxUdpSocket::MuxUdpSocket(std::shared_ptr<asio::ip::udp::socket> inner,
                           std::shared_ptr<MuxChannels> channels)
    : inner_(std::move(inner)), channels_(std::move(channels)) {
  // If the query fails, the endpoint is a default one with an IPv4 address, so ipv6_ becomes
  // false.
  boost::system::error_code ec;
  ipv6_ = inner_->local_endpoint(ec).address().is_v6();
  const int fd = inner_->native_handle();
  int one = 1;
  // With this on, the kernel may merge several datagrams of one sender into one buffer and report
  // their size in a control message, which recv_some reads. A refusal is no error: datagrams then
  // arrive singly.
  gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  // Segmentation offload is tried on the first multi-packet send and dropped if refused.
  gso_ = true;
}

base::Result<std::pair<std::shared_ptr<MuxUdpSocket>, MuxUdpHandle>, std::error_code>
MuxUdpSocket::wrap_std(StdUdpSocket socket, const asio::any_io_executor& ex) {
  auto sock = std::move(socket).into_asio(ex);
  if (!sock) return std::unexpected(sock.error());
  return from_inner(std::make_shared<asio::ip::udp::socket>(std::move(*sock)));
}

// The socket object and the handle share both the asio socket and the channels, so either one can
// outlive the other.
std::pair<std::shared_ptr<MuxUdpSocket>, MuxUdpHandle> MuxUdpSocket::from_inner(
    std::shared_ptr<asio::ip::udp::socket> inner) {
  auto channels = std::make_shared<MuxChannels>();
  std::shared_ptr<MuxUdpSocket> sock(new MuxUdpSocket(inner, channels));
  return {std::move(sock), MuxUdpHandle(std::move(inner), std::move(channels))};
}

// The new socket gets the same channels_, so side traffic that arrives on it reaches the
// subscribers of the original handle. It runs on the same executor too.
base::Result<std::shared_ptr<MuxUdpSocket>, std::error_code> MuxUdpSocket::open_peer(
    const UdpEndpoint& peer) const {
  auto fd = open_peer_udp_std(inner_->native_handle(), peer);
  if (!fd) return std::unexpected(fd.error());
  auto sock = std::move(*fd).into_asio(inner_->get_executor());
  if (!sock) return std::unexpected(sock.error());
  return std::shared_ptr<MuxUdpSocket>(
      new MuxUdpSocket(std::make_shared<asio::ip::udp::socket>(std::move(*sock)), channels_));
}

TransportResult<UdpEndpoint> MuxUdpSocket::local_endpoint() const {
  boost::system::error_code ec;
  UdpEndpoint ep = inner_->local_endpoint(ec);
  if (ec) return std::unexpected(TransportError(ec));
  return ep;
}

int MuxUdpSocket::recv_some(RecvBatch& batch) {
  constexpr std::size_t kCtrl = CMSG_SPACE(sizeof(int));
  std::array<mmsghdr, RecvBatch::kSlots> msgs{};
  std::array<iovec, RecvBatch::kSlots> iovs{};
  std::array<sockaddr_storage, RecvBatch::kSlots> names{};
  // Aligned because the kernel and the CMSG macros treat these bytes as cmsghdr objects.
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kCtrl>, RecvBatch::kSlots> ctrl{};
  for (std::size_t i = 0; i < RecvBatch::kSlots; ++i) {
    auto slot = batch.slot(i);
    iovs[i] = iovec{slot.data(), slot.size()};
    msgs[i].msg_hdr.msg_name = &names[i];
    // The kernel overwrites this and msg_controllen with the actual lengths, so both are set
    // afresh on every call.
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i].data();
    msgs[i].msg_hdr.msg_controllen = kCtrl;
  }
  const int n = ::recvmmsg(inner_->native_handle(), msgs.data(),
                           static_cast<unsigned>(RecvBatch::kSlots), MSG_DONTWAIT, nullptr);
  if (n < 0) return -errno;
  for (int i = 0; i < n; ++i) {
    RecvBatch::Entry& e = batch.entries[static_cast<std::size_t>(i)];
    e.from = endpoint_from(names[i], msgs[i].msg_hdr.msg_namelen);
    e.len = msgs[i].msg_len;
    // Stays 0 without a UDP_GRO message, meaning that the buffer holds one datagram.
    e.segment_size = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int gso = 0;
        // memcpy, because CMSG_DATA is not guaranteed to be aligned for an int.
        std::memcpy(&gso, CMSG_DATA(c), sizeof(gso));
        e.segment_size = gso > 0 ? static_cast<std::size_t>(gso) : 0;
      }
    }
  }
  batch.count = static_cast<std::size_t>(n);
  return n;
}

// Completes with success only when at least one datagram is left for the caller after diverting.
// Otherwise it loops: it polls shortly after recent traffic, waits for readability when the socket
// has been quiet, and starts again after a round that was taken entirely.
base::Task<TransportResult<void>> MuxUdpSocket::receive(RecvBatch& batch) {
  for (;;) {
    const int n = recv_some(batch);
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      // Right after traffic the next datagram (an acknowledgement, the next paced burst) is
      // usually microseconds away. Waiting for it would park the thread and have the sender wake
      // it again, which on a virtual machine costs tens of microseconds per wake-up; polling
      // between turns of the executor for a short while keeps the thread running instead.
      if (std::chrono::steady_clock::now() - last_datagram_ < kBusyPoll) {
        co_await asio::post(inner_->get_executor(), asio::use_awaitable);
        if (co_await cancelled()) {
          co_return std::unexpected(
              TransportError(std::make_error_code(std::errc::operation_canceled)));
        }
        continue;
      }
      auto [ec] = co_await inner_->async_wait(asio::socket_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(TransportError(ec));
      continue;
    }
    // On UDP these network errors report an ICMP answer to an earlier send and say nothing about
    // the next datagram, so reading goes on.
    const bool transient =
        n == -EINTR || n == -ECONNREFUSED || n == -EHOSTUNREACH || n == -ENETUNREACH;
    if (n < 0 && !transient) co_return std::unexpected(TransportError(io_error(-n)));
    // Diverted datagrams count as traffic as well, so they also start the polling period.
    if (n > 0) last_datagram_ = std::chrono::steady_clock::now();
    // A batch in which everything was taken is not reported: wait for the next one. A socket
    // that never runs dry of diverted datagrams (or of ICMP errors) would otherwise keep this
    // loop from suspending, so give the executor a turn after every such round: timers, flushes
    // and stream operations queued behind it run before the next batch is read.
    if (!transient && divert_batch(*channels_, batch) > 0) co_return TransportResult<void>{};
    co_await asio::post(inner_->get_executor(), asio::use_awaitable);
    // A cancellation that came during that turn found no operation to abort: the next wait
    // would not see it and could wait forever for a datagram (the endpoint stops reading by
    // cancelling this).
    if (co_await cancelled()) {
      co_return std::unexpected(TransportError(std::make_error_code(std::errc::operation_canceled)));
    }
  }
}

// The counterpart of try_send: when that stops short of the end of the batch, await this and call
// it again from the index it returned.
base::Task<TransportResult<void>> MuxUdpSocket::wait_writable() {
  auto [ec] = co_await inner_->async_wait(asio::socket_base::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TransportError(ec));
  co_return TransportResult<void>{};
}

// Sends count packets as one buffer that the kernel cuts into datagrams. The caller must pass a
// run that lies contiguously in the batch, has one destination and has equal sizes except for a
// shorter last packet. Returns count on success, or 0 with err set.
std::size_t MuxUdpSocket::send_run_gso(const TxBatch& batch, std::size_t first, std::size_t count,
                                       int& err) {
  const auto& p0 = batch.packets[first];
  std::size_t total = 0;
  for (std::size_t i = first; i < first + count; ++i) total += batch.packets[i].size;
  // iovec has no const form; sendmsg just reads the bytes.
  iovec iov{const_cast<std::uint8_t*>(batch.data(p0)), total};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(p0.to.data()));
  msg.msg_namelen = static_cast<socklen_t>(p0.to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> ctrl{};
  if (count > 1) {
    msg.msg_control = ctrl.data();
    msg.msg_controllen = ctrl.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // Fits 16 bits: a run of two or more requires 65000 / size to be at least 2, so size is at
    // most 32500.
    const auto seg = static_cast<std::uint16_t>(p0.size);
    std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
  }
  if (::sendmsg(inner_->native_handle(), &msg, MSG_DONTWAIT) < 0) {
    err = errno;
    return 0;
  }
  err = 0;
  return count;
}

// Sends up to 64 packets with their own addresses and sizes. sendmmsg reports an error only if the
// first packet fails; if a later one fails, it returns the number sent before it, and the next
// call meets the error at its front.
std::size_t MuxUdpSocket::send_mmsg(const TxBatch& batch, std::size_t first, std::size_t count,
                                    int& err) {
  count = std::min(count, kMaxMmsg);
  std::array<mmsghdr, kMaxMmsg> msgs{};
  std::array<iovec, kMaxMmsg> iovs{};
  for (std::size_t i = 0; i < count; ++i) {
    const auto& p = batch.packets[first + i];
    iovs[i] = iovec{const_cast<std::uint8_t*>(batch.data(p)), p.size};
    msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(p.to.data()));
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(p.to.size());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int n =
      ::sendmmsg(inner_->native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
  if (n < 0) {
    err = errno;
    return 0;
  }
  err = 0;
  return static_cast<std::size_t>(n);
}

// Sends from index first on without blocking and returns the index of the first packet not yet
// dealt with, which equals the batch size when done. Packets refused by the network count as dealt
// with, so the result says nothing about delivery.
std::size_t MuxUdpSocket::try_send(const TxBatch& batch, std::size_t first) {
  const std::size_t total = batch.packets.size();
  std::size_t i = first;
  while (i < total) {
    std::size_t run = 1;
    if (gso_) {
      // A run: one destination, contiguous, equal sizes; only its last packet may be shorter.
      const auto& p0 = batch.packets[i];
      // Packets of 1200 bytes give 65000 / 1200 = 54 per run; the limit of 64 takes over at sizes
      // of 1015 and below. The max keeps the run at 1 or more for very large packets.
      const std::size_t max_run =
          std::min(kMaxGsoSegments, std::max<std::size_t>(1, kMaxGsoBytes / p0.size));
      while (i + run < total && run < max_run) {
        const auto& prev = batch.packets[i + run - 1];
        const auto& p = batch.packets[i + run];
        // Testing prev.size ends the run after a short packet. Sizes 1200, 1200, 700, 700 give a
        // run of three; the last packet starts the next round.
        if (p.to != p0.to || p.size > p0.size || prev.size != p0.size ||
            p.offset != prev.offset + prev.size) {
          break;
        }
        ++run;
      }
    }
    int err = 0;
    std::size_t sent = 0;
    if (gso_ && run > 1) {
      sent = send_run_gso(batch, i, run, err);
      // i is not advanced here, so the same packets go out again through send_mmsg.
      if (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP) {
        gso_ = false;  // no offload here: plain batches from now on
        continue;
      }
    } else {
      // Takes the rest of the batch, not just one packet; send_mmsg applies its own cap, and the
      // loop continues after whatever was sent.
      sent = send_mmsg(batch, i, total - i, err);
    }
    // The socket or device queue is full. Packets from i on are unsent and remain the caller's.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return i;
    if (err == EINTR) continue;
    if (err != 0) {
      // Refused by the network (unreachable, wrong family): this datagram is lost, the rest of
      // the batch may go elsewhere.
      sent = 1;
    }
    i += sent;
  }
  return i;
}

// --- MuxUdpHandle

TransportResult<UdpEndpoint> MuxUdpHandle::local_addr() const {
  boost::system::error_code ec;
  UdpEndpoint ep = inner_->local_endpoint(ec);
  if (ec) return std::unexpected(TransportError(ec));
  return ep;
}

// A socket bound to IPv6 needs an IPv4 target in v4-mapped form. Other combinations, and a failed
// query of the local address, leave dst unchanged.
UdpEndpoint MuxUdpHandle::normalize_dst(const UdpEndpoint& dst) const {
  boost::system::error_code ec;
  const UdpEndpoint local = inner_->local_endpoint(ec);
  if (ec || !local.address().is_v6() || !dst.address().is_v4()) return dst;
  return UdpEndpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, dst.address().to_v4()),
                     dst.port());
}

// Tries at once and suspends only when the send buffer is full. bytes is a view, so its buffer
// must live until the task completes.
base::Task<TransportResult<void>> MuxUdpHandle::send_to(UdpEndpoint dst,
                                                        base::ByteView bytes) const {
  const UdpEndpoint to = normalize_dst(dst);
  // Keeps the socket alive in the coroutine frame across the wait.
  auto inner = inner_;
  for (;;) {
    const ssize_t r = ::sendto(inner->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                               to.data(), static_cast<socklen_t>(to.size()));
    if (r >= 0) co_return TransportResult<void>{};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS) {
      co_return std::unexpected(TransportError(io_error(err)));
    }
    auto [ec] = co_await inner->async_wait(asio::socket_base::wait_write,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(TransportError(ec));
  }
}

// Layout: tag at 0, token at 4, flag at 12, then random padding. The length follows from
// random_draw alone, so a draw of 20 gives 20 % 17 = 3 padding bytes and 16 in total.
base::Bytes build_punch_datagram(const std::array<std::uint8_t, 8>& token, bool flag,
                                 std::uint32_t random_draw) {
  const std::size_t padding = random_draw % (kPunchMaxPadding + 1);
  base::Bytes out(kPunchMinLen + padding, 0);
  std::copy(kPunchTag.begin(), kPunchTag.end(), out.begin());
  std::copy(token.begin(), token.end(), out.begin() + 4);
  out[12] = flag ? 1 : 0;
  if (padding) gnutls_rnd(GNUTLS_RND_NONCE, out.data() + kPunchMinLen, padding);
  return out;
}

base::Task<TransportResult<void>> MuxUdpHandle::send_punch(UdpEndpoint dst,
                                                           std::array<std::uint8_t, 8> token,
                                                           bool flag) const {
  std::uint32_t draw = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &draw, sizeof(draw));
  const base::Bytes datagram = build_punch_datagram(token, flag, draw);
  // Awaited here instead of returning the inner task, so that datagram outlives the send. The
  // signal senders below do the same.
  co_return co_await send_to(dst, datagram);
}

namespace {
base::Bytes tagged(base::ByteView envelope) {
  base::Bytes out;
  out.reserve(4 + envelope.size());
  out.insert(out.end(), kSignalTag.begin(), kSignalTag.end());
  out.insert(out.end(), envelope.begin(), envelope.end());
  return out;
}
}  // namespace

// Sealing comes before any network work, so a failure there means that nothing was sent.
base::Task<TransportResult<void>> MuxUdpHandle::send_signal(UdpEndpoint dst,
                                                            const protocol::SignalingMsg& msg,
                                                            std::string_view key,
                                                            base::ByteView context) const {
  const base::Bytes json = msg.to_json();
  auto envelope = crypto::e2ee::seal_signaling_envelope(json, key, context);
  if (!envelope) co_return std::unexpected(TransportError(envelope.error()));
  const base::Bytes datagram = tagged(*envelope);
  co_return co_await send_to(dst, datagram);
}

// Returns the key that opens the answer to this very message. The caller has to keep it and pass
// it in reply_keys to the reply decoder.
base::Task<TransportResult<crypto::SignalingV2ReplyKey>> MuxUdpHandle::send_signal_v2(
    UdpEndpoint dst, const protocol::SignalingMsg& msg, std::string_view hub_key,
    base::ByteView context) const {
  const base::Bytes json = msg.to_json();
  auto sealed = crypto::e2ee::seal_signaling_envelope_v2(json, hub_key, context);
  if (!sealed) co_return std::unexpected(TransportError(sealed.error()));
  const base::Bytes datagram = tagged(sealed->envelope);
  auto sent = co_await send_to(dst, datagram);
  // On failure the reply key goes out of scope here, which wipes it.
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return std::move(sealed->reply_key);
}

// Sends one request and waits for the answer with its transaction id. The request is not repeated,
// so a lost packet ends in a timeout.
base::Task<TransportResult<StunProbeResult>> MuxUdpHandle::probe_stun(
    UdpEndpoint server, std::chrono::nanoseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  // Subscribed before sending, so that no answer can arrive unseen.
  StunReceiver rx = channels_->stun.subscribe();
  const StunTransactionId txid = StunProber::random_transaction_id();
  const auto request = StunProber::build_binding_request(txid);
  // The round trip counts from before the send, whereas the deadline starts after it, so a wait
  // for buffer space does not use up the timeout.
  const auto start = Clock::now();
  auto sent = co_await send_to(server, request);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  const auto deadline = Clock::now() + timeout;
  auto timed_out = [&] {
    return TransportError::timeout("STUN probe to " + format_socket_addr(server) + " timed out");
  };
  for (;;) {
    // The remaining time is recomputed on every turn, so a stream of answers to other probes
    // cannot extend the wait.
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(timed_out());
    auto item = co_await base::with_timeout(rx.recv(), deadline - now);
    if (!item) co_return std::unexpected(timed_out());
    if (item->status == base::RecvStatus::closed) {
      co_return std::unexpected(TransportError::channel_closed("STUN receiver channel closed"));
    }
    // This receiver missed some items; the answer may still follow, so keep waiting.
    if (item->status == base::RecvStatus::lagged) continue;
    // The transaction id alone decides; the answer's source address is not compared.
    auto mapped = StunProber::parse_binding_response(item->value->bytes, txid);
    // An answer to another probe, or one that does not parse, is skipped without ending this
    // probe.
    if (!mapped) continue;
    co_return StunProbeResult{
        *mapped, server,
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)};
  }
}

// --- reply decoders

namespace mux_udp {

// Opens a V1 envelope with the shared key. A wrong version byte, a failed opening and bad JSON all
// give an empty result, so the caller cannot tell them apart.
std::optional<protocol::SignalingMsg> decode_encrypted_signal_payload(base::ByteView envelope,
                                                                      std::string_view key,
                                                                      base::ByteView context) {
  if (envelope.empty() || envelope[0] != crypto::e2ee::kEnvelopeV1) return std::nullopt;
  auto plain = crypto::e2ee::open_signaling_envelope(envelope, key, context);
  if (!plain) return std::nullopt;
  auto msg = protocol::SignalingMsg::from_json(*plain);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

// The version byte picks the path: a V2 envelope is tried against the reply keys and never falls
// back to V1, even when no key fits. Anything else goes to the V1 decoder if accept_v1 allows it.
// The bool in the result is true for V2.
std::optional<std::pair<protocol::SignalingMsg, bool>> decode_encrypted_signal_reply_strict(
    base::ByteView envelope, std::string_view key, base::ByteView context,
    const std::vector<crypto::SignalingV2ReplyKey>& reply_keys, bool accept_v1) {
  if (!envelope.empty() && envelope[0] == crypto::e2ee::kEnvelopeV2) {
    // Goes from the back of the vector, so keys appended last are tried first. A key that opens
    // the envelope but yields bad JSON does not end the search.
    for (auto it = reply_keys.rbegin(); it != reply_keys.rend(); ++it) {
      auto plain = it->open_reply(envelope);
      if (!plain) continue;
      auto msg = protocol::SignalingMsg::from_json(*plain);
      if (msg) return std::make_pair(std::move(*msg), true);
    }
    return std::nullopt;
  }
  if (!accept_v1) return std::nullopt;
  auto msg = decode_encrypted_signal_payload(envelope, key, context);
  if (!msg) return std::nullopt;
  return std::make_pair(std::move(*msg), false);
}

// The lenient form: accepts both versions and drops the flag that tells which one it was.
std::optional<protocol::SignalingMsg> decode_encrypted_signal_reply(
    base::ByteView envelope, std::string_view key, base::ByteView context,
    const std::vector<crypto::SignalingV2ReplyKey>& reply_keys) {
  auto r = decode_encrypted_signal_reply_strict(envelope, key, context, reply_keys, true);
  if (!r) return std::nullopt;
  return std::move(r->first);
}

}  // namespace mux_udp

}  // namespace tarnwick::transport
