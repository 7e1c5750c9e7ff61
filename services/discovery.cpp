/*
 * Announces this host on the local network over UDP, collects the announcements of others, and
 * sends Wake-on-LAN packets. start() opens one socket and spawns two coroutines on one strand:
 * announce_loop() encodes and sends at a fixed interval, receive_loop() decodes what arrives and
 * puts it in the peer table. The coroutines and the handle share one State, and the strand rather
 * than a lock orders access to its socket, timer and stop flag. The peer table has its own mutex,
 * so it can be read from other threads. Stopping the handle does not wait for the loops to end.
 */
#include "services/discovery.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::services {

namespace asio = boost::asio;
using asio::ip::udp;

// ---- peer table -----------------------------------------------------------------------------

void LanPeerTable::upsert(DiscoveredPeer peer) {
  std::lock_guard lock(mutex_);
  // A known device is replaced in place even when the table is full, so only a new device id can
  // push another out.
  auto it = peers_.find(peer.announcement.device_id);
  if (it != peers_.end()) {
    it->second = std::move(peer);
    return;
  }
  if (peers_.size() >= kLanMaxPeers) {
    // Eviction drops the entry heard from longest ago, found by a linear scan, so the size stays
    // at kLanMaxPeers at most.
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    peers_.erase(oldest);
  }
  std::string key = peer.announcement.device_id;
  peers_.emplace(std::move(key), std::move(peer));
}

std::vector<DiscoveredPeer> LanPeerTable::snapshot() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller can sort and read the result while receive_loop() goes on
  // updating the table.
  std::vector<DiscoveredPeer> out;
  out.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) out.push_back(peer);
  return out;
}

std::size_t LanPeerTable::size() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

// ---- announcement ---------------------------------------------------------------------------

LanPeerAnnouncement LanPeerAnnouncement::create(std::string device_id, std::string hostname,
                                                std::uint16_t direct_port,
                                                std::string_view fingerprint) {
  LanPeerAnnouncement a;
  a.service_type = std::string(kLanServiceType);
  a.device_id = std::move(device_id);
  a.hostname = std::move(hostname);
  a.os = protocol::OsKind::Linux;
  a.direct_port = direct_port;
  a.fingerprint_prefix =
      std::string(fingerprint.substr(0, std::min<std::size_t>(12, fingerprint.size())));
  a.capabilities = {"control", "view", "file", "terminal", "forward"};
  a.announced_unix = base::unix_seconds_now();
  return a;
}

base::Result<base::Bytes, std::string> LanDiscoveryService::encode_announcement(
    const LanPeerAnnouncement& a) {
  std::string json;
  json.reserve(128);
  json += protocol::json::write(a);
  // The datagram is the magic, one version byte, then JSON up to the end; there is no length
  // field, so the reader takes the rest of the datagram as the record.
  base::Bytes out;
  out.reserve(kLanDatagramMagic.size() + 1 + json.size());
  out.insert(out.end(), kLanDatagramMagic.begin(), kLanDatagramMagic.end());
  out.push_back(kLanDatagramVersion);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::optional<LanPeerAnnouncement> LanDiscoveryService::decode_announcement(
    std::span<const std::uint8_t> data) {
  const std::size_t head = kLanDatagramMagic.size() + 1;
  // The size test comes first, as the comparison and the version index would otherwise read past a
  // short datagram.
  if (data.size() < head ||
      !std::equal(kLanDatagramMagic.begin(), kLanDatagramMagic.end(), data.begin()) ||
      data[kLanDatagramMagic.size()] != kLanDatagramVersion) {
    return std::nullopt;
  }
  const std::string_view json(reinterpret_cast<const char*>(data.data()) + head,
                              data.size() - head);
  // Only the object form: the record reader would also take a positional array.
  const auto first = json.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || json[first] != '{') return std::nullopt;
  auto a = protocol::json::read<LanPeerAnnouncement>(json);
  if (!a || a->service_type != kLanServiceType) return std::nullopt;
  return std::move(*a);
}

// ---- service --------------------------------------------------------------------------------

LanDiscoveryService LanDiscoveryService::with_multicast(LanPeerAnnouncement announcement,
                                                        asio::ip::address_v4 group,
                                                        std::uint16_t port) {
  LanDiscoveryService s;
  s.announcement = std::move(announcement);
  s.group = group;
  s.port = port;
  return s;
}

std::vector<DiscoveredPeer> LanDiscoveryService::peers() const {
  auto list = peer_table->snapshot();
  std::stable_sort(list.begin(), list.end(), [](const DiscoveredPeer& a, const DiscoveredPeer& b) {
    return a.announcement.hostname < b.announcement.hostname;
  });
  return list;
}

// Kept alive by the handle, by each coroutine's copy of the pointer and by the closure that stop()
// posts, so the loops can finish after the handle is gone.
struct DiscoveryHandle::State {
  State(asio::any_io_executor ex, const LanPeerAnnouncement& a)
      : strand(asio::make_strand(ex)), socket(strand), timer(strand), initial(a), announcement(a) {}
  // Declared before socket and timer, which are constructed from it.
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  asio::steady_timer timer;
  // Does not change after construction, so the handle can return a reference to it while the loop
  // rewrites the time in its own copy.
  const LanPeerAnnouncement initial;
  LanPeerAnnouncement announcement;  // strand-only: its time changes with every send
  asio::ip::address_v4 group;
  udp::endpoint target;
  std::chrono::milliseconds interval{5000};
  std::shared_ptr<LanPeerTable> table;
  bool accept_own = false;
  std::uint16_t bound_port = 0;
  bool stopped = false;  // strand-only
};

namespace {

asio::awaitable<void> announce_loop(std::shared_ptr<DiscoveryHandle::State> s) {
  for (;;) {
    // A timer that had already fired when stop() cancelled it completes without an error; this
    // check ends the loop in that case.
    if (s->stopped) co_return;
    s->announcement.announced_unix = base::unix_seconds_now();
    if (auto bytes = LanDiscoveryService::encode_announcement(s->announcement)) {
      boost::system::error_code ec;
      // asio::buffer does not copy; bytes lives in the coroutine frame until the send is done.
      // Errors other than an abort are ignored and the next interval tries again.
      co_await s->socket.async_send_to(asio::buffer(*bytes), s->target,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || s->stopped) co_return;
    }
    s->timer.expires_after(s->interval);
    boost::system::error_code ec;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

asio::awaitable<void> receive_loop(std::shared_ptr<DiscoveryHandle::State> s) {
  std::array<std::uint8_t, kLanMaxDatagram> buf;
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    // A longer datagram is cut to the buffer and then fails to decode.
    const std::size_t n = co_await s->socket.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (s->stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return;
    }
    if (ec && ec != asio::error::message_size) {
      base::logger("tarnwick_services")->warn("LAN discovery recv error: {}", ec.message());
      continue;
    }
    auto a = LanDiscoveryService::decode_announcement({buf.data(), n});
    if (!a) continue;
    // With multicast loopback on, this host receives its own datagrams; the device id tells them
    // apart.
    if (!s->accept_own && a->device_id == s->announcement.device_id) continue;
    const udp::endpoint source = transport::unmap_v4(from);
    base::logger("tarnwick_services")
        ->debug("discovered LAN peer {} at {}", a->device_id,
                transport::format_socket_addr(source));
    // Stamped with this host's clock, not the sender's announced_unix, so a peer with a wrong
    // clock does not distort the eviction order. The log line comes first because a is moved from
    // here.
    s->table->upsert(DiscoveredPeer{std::move(*a), source, base::utc_now()});
  }
}

}  // namespace

base::Result<DiscoveryHandle, std::error_code> LanDiscoveryService::start(
    asio::any_io_executor executor) {
  auto s = std::make_shared<DiscoveryHandle::State>(executor, announcement);
  s->interval = announce_interval;
  s->table = peer_table;
  s->accept_own = accept_own;
  s->group = group;
  s->target = udp::endpoint(group, port);
  auto& sock = s->socket;
  boost::system::error_code ec;
  // Used only before the coroutines exist, so the socket can be closed directly and no loop has to
  // be stopped.
  auto fail = [&](boost::system::error_code e) -> base::Result<DiscoveryHandle, std::error_code> {
    boost::system::error_code ignored;
    sock.close(ignored);
    return std::unexpected(std::error_code(e.value(), std::system_category()));
  };
  if (sock.open(udp::v4(), ec)) return fail(ec);
  // Both reuse options have to be set before bind, so that other sockets set up likewise can hold
  // the same port.
  if (sock.set_option(asio::socket_base::reuse_address(true), ec)) return fail(ec);
  const int one = 1;
  (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (sock.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec)) return fail(ec);
  if (group.is_multicast()) {
    // A failed join is only logged: the socket is bound to every local IPv4 address and still
    // receives datagrams sent directly to this host.
    if (sock.set_option(asio::ip::multicast::join_group(group), ec)) {
      base::logger("tarnwick_services")
          ->warn("failed to join multicast {}: {} (continuing in local unicast mode)",
                 group.to_string(), ec.message());
    }
    boost::system::error_code ignored;
    sock.set_option(asio::ip::multicast::enable_loopback(true), ignored);
  }
  // Read back from the socket because a requested port 0 lets the kernel choose.
  s->bound_port = sock.local_endpoint(ec).port();
  if (ec) return fail(ec);
  asio::co_spawn(s->strand, announce_loop(s), asio::detached);
  asio::co_spawn(s->strand, receive_loop(s), asio::detached);
  return DiscoveryHandle(std::move(s));
}

// ---- handle ---------------------------------------------------------------------------------

DiscoveryHandle::DiscoveryHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
DiscoveryHandle::DiscoveryHandle(DiscoveryHandle&&) noexcept = default;
DiscoveryHandle& DiscoveryHandle::operator=(DiscoveryHandle&& other) noexcept {
  // Without this test a self-assignment would stop the loops and lose the state. Otherwise the old
  // loops are told to stop before the new state is taken over.
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
DiscoveryHandle::~DiscoveryHandle() { stop(); }

void DiscoveryHandle::stop() {
  if (!state_) return;
  // Emptying state_ makes a second stop() do nothing. The running loops use the socket and timer
  // on the strand, hence the post; closing one and cancelling the other wakes both loops.
  auto s = std::move(state_);
  asio::post(s->strand, [s] {
    s->stopped = true;
    boost::system::error_code ignored;
    s->timer.cancel();
    s->socket.close(ignored);
  });
}

// These accessors need a live handle: stop() and moving from it leave state_ null.
const LanPeerAnnouncement& DiscoveryHandle::announcement() const { return state_->initial; }
const asio::ip::address_v4& DiscoveryHandle::group() const { return state_->group; }
std::uint16_t DiscoveryHandle::local_port() const { return state_->bound_port; }

namespace discovery {

ServiceResult<MacAddress> parse_mac_address(std::string_view text) {
  std::string digits;
  for (const char c : protocol::trim_unicode_whitespace(text)) {
    // Separators are dropped wherever they stand, so 00:1a:2b:3c:4d:5e, 001a.2b3c.4d5e and
    // 001a2b3c4d5e all give the same twelve digits.
    if (c != ':' && c != '-' && c != '.') digits += c;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  MacAddress mac{};
  if (digits.size() != 12)
    return std::unexpected(ServiceError::invalid_mac_address(std::string(text)));
  for (std::size_t i = 0; i < 6; ++i) {
    const int hi = nibble(digits[2 * i]);
    const int lo = nibble(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected(ServiceError::invalid_mac_address(std::string(text)));
    }
    // For the digits 1a, hi is 1 and lo is 10, giving 16 + 10 = 26.
    mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return mac;
}

std::array<std::uint8_t, kMagicPacketSize> magic_packet(const MacAddress& mac) {
  std::array<std::uint8_t, kMagicPacketSize> packet{};
  std::fill_n(packet.begin(), 6, 0xFF);
  // Sixteen copies of the address follow the six 0xFF bytes: the last starts at 6 + 90 = 96 and
  // ends at 102.
  for (std::size_t k = 0; k < 16; ++k)
    std::copy(mac.begin(), mac.end(), packet.begin() + 6 + 6 * k);
  return packet;
}

boost::asio::awaitable<ServiceResult<std::size_t>> send_wake_on_lan(
    MacAddress mac, boost::asio::ip::udp::endpoint target) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  const auto packet = magic_packet(mac);
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const udp protocol = target.address().is_v6() ? udp::v6() : udp::v4();
  socket.open(protocol, ec);
  // Each step runs only while ec is clear, so the first error survives to the check below. The
  // broadcast option is needed because the kernel refuses sends to a broadcast address without it.
  if (!ec) socket.bind(udp::endpoint(protocol, 0), ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return std::unexpected(ServiceError(std::error_code(ec)));
  const std::size_t sent = co_await socket.async_send_to(
      asio::buffer(packet), target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ServiceError(std::error_code(ec)));
  co_return sent;
}

}  // namespace discovery
}  // namespace tarnwick::services
