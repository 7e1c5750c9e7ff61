#pragma once
// Opt-in LAN announcements: a host multicasts who it is and where its direct port is; every
// service on the group collects the others' announcements. Announcements are unauthenticated
// hints (anyone on the LAN can send them): the connect path still pins and authenticates.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"
#include "services/error.hpp"

namespace tarnwick::services {

inline constexpr std::string_view kLanServiceType = "_tarnwick._udp.local.";
inline constexpr std::string_view kLanDatagramMagic = "TWMDNS";
inline constexpr std::uint8_t kLanDatagramVersion = 0x01;
inline constexpr std::size_t kLanMaxDatagram = 4096;
// Distinct device ids kept; beyond it the entry seen longest ago makes room (a flood of made-up
// ids from the LAN costs at most this many entries).
inline constexpr std::size_t kLanMaxPeers = 512;

struct LanPeerAnnouncement {
  std::string service_type;
  std::string device_id;
  std::string hostname;
  protocol::OsKind os = protocol::OsKind::Linux;
  std::uint16_t direct_port = 0;
  std::string fingerprint_prefix;
  std::vector<std::string> capabilities;
  std::int64_t announced_unix = 0;

  // Fills the fixed fields, this system's OS, the 12-character fingerprint prefix and now.
  static LanPeerAnnouncement create(std::string device_id, std::string hostname,
                                    std::uint16_t direct_port, std::string_view fingerprint);

  bool operator==(const LanPeerAnnouncement&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<LanPeerAnnouncement>) {
    using protocol::json::field;
    using A = LanPeerAnnouncement;
    return protocol::json::record<A>(
        "LanPeerAnnouncement", field("service_type", &A::service_type),
        field("device_id", &A::device_id), field("hostname", &A::hostname), field("os", &A::os),
        field("direct_port", &A::direct_port), field("fingerprint_prefix", &A::fingerprint_prefix),
        field("capabilities", &A::capabilities), field("announced_unix", &A::announced_unix));
  }
};

struct DiscoveredPeer {
  LanPeerAnnouncement announcement;
  boost::asio::ip::udp::endpoint addr;
  base::UtcTime last_seen;
};

// Device id → newest entry, bounded by kLanMaxPeers. Shared by the receive task and readers.
class LanPeerTable {
 public:
  void upsert(DiscoveredPeer peer);
  std::vector<DiscoveredPeer> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DiscoveredPeer> peers_;
};

class DiscoveryHandle;

class LanDiscoveryService {
 public:
  static LanDiscoveryService with_multicast(LanPeerAnnouncement announcement,
                                            boost::asio::ip::address_v4 group, std::uint16_t port);

  // Binds the socket and starts announcing and collecting on `executor`.
  base::Result<DiscoveryHandle, std::error_code> start(boost::asio::any_io_executor executor);

  // Copies of every peer, ordered by host name (byte-wise, stable).
  std::vector<DiscoveredPeer> peers() const;

  static base::Result<base::Bytes, std::string> encode_announcement(const LanPeerAnnouncement& a);
  static std::optional<LanPeerAnnouncement> decode_announcement(std::span<const std::uint8_t> data);

  LanPeerAnnouncement announcement;
  std::chrono::milliseconds announce_interval{5000};
  std::shared_ptr<LanPeerTable> peer_table = std::make_shared<LanPeerTable>();
  boost::asio::ip::address_v4 group;
  std::uint16_t port = 0;
  bool accept_own = false;
};

// Owns the running task; stop() (or dropping the handle) ends it and releases the socket.
class DiscoveryHandle {
 public:
  struct State;
  explicit DiscoveryHandle(std::shared_ptr<State> state);
  DiscoveryHandle(DiscoveryHandle&&) noexcept;
  DiscoveryHandle& operator=(DiscoveryHandle&&) noexcept;
  ~DiscoveryHandle();

  void stop();
  const LanPeerAnnouncement& announcement() const;
  const boost::asio::ip::address_v4& group() const;
  // The bound port (the configured one, or the system's choice for 0).
  std::uint16_t local_port() const;

 private:
  std::shared_ptr<State> state_;
};

namespace discovery {

using MacAddress = std::array<std::uint8_t, 6>;
inline constexpr std::size_t kMagicPacketSize = 102;

// Unicode white space trimmed, every ':', '-' and '.' dropped, then exactly 12 ASCII hex digits.
// The error (invalid MAC address) carries the input exactly as given.
ServiceResult<MacAddress> parse_mac_address(std::string_view text);
// Six 0xFF bytes, then the address sixteen times.
std::array<std::uint8_t, kMagicPacketSize> magic_packet(const MacAddress& mac);
// One magic packet as one datagram to `target`, from the wildcard address of the target's family
// with the broadcast option set (also for unicast targets). Returns the bytes sent.
boost::asio::awaitable<ServiceResult<std::size_t>> send_wake_on_lan(
    MacAddress mac, boost::asio::ip::udp::endpoint target);

}  // namespace discovery
}  // namespace tarnwick::services
