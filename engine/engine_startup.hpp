#pragma once
// The start-up steps of the engine (startup.cpp): the data folder, the identity file, the vault,
// the QUIC endpoint and its fall-back ports, the physical LAN interfaces and the LAN-bypass
// endpoint, LAN discovery; and the self-hosted hub as the user gives it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/identity.hpp"
#include "engine/engine_config.hpp"
#include "engine/error.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "protocol/types.hpp"
#include "storage/vault.hpp"

namespace tarnwick::engine {

namespace live {

// Creates the data folder and its parents owner-only, or checks the one there: refused (with its
// mode and owner named) when it is another user's, someone else can write to it or this user
// cannot (base::open_private_folder).
// What the folder holds is judged too, before anything is written in it
// (data_folder_contents_problem).
DaemonResult<void> create_data_dir(const std::filesystem::path& dir);

// Why the engine's files in `dir` could not be used, looked at without opening them: the database
// or the lock file is there as anything but a regular file (a symbolic link included), or the
// identity leads to no regular file. The refusal names the folder, the file and what it is.
std::optional<std::string> data_folder_contents_problem(const std::filesystem::path& dir);

// Everything that would refuse an engine's start on `dir`, judged without making or writing
// anything: the folder by the rules of create_data_dir (a missing one by whether it could be
// made), what it holds, and another program serving from it. The refusal's text.
std::optional<std::string> data_folder_refusal(const std::filesystem::path& dir);

// Fresh in memory, or identity.pk8 of `data_dir` (created atomically, 0600, when missing). An
// unreadable or unparsable file is refused and left alone: replacing it would change the device id.
DaemonResult<crypto::IdentityKeypair> load_or_create_identity(const std::filesystem::path& data_dir,
                                                              bool in_memory);
// identity.pk8 of `data_dir` as stored, read only; nothing when there is none yet. An unreadable
// or unparsable file is an error.
DaemonResult<std::optional<crypto::IdentityKeypair>> read_stored_identity(
    const std::filesystem::path& data_dir);
std::shared_ptr<storage::SecretVault> create_engine_vault(const std::filesystem::path& data_dir,
                                                          bool in_memory);

}  // namespace live

// A self-hosted hub as the user gave it, checked and with its addresses in their full form
// (default ports, relay on the signal host); no id yet.
DaemonResult<ActiveP2pServer> self_hosted_hub_from_fields(const SelfHostedHubFields& fields);
// Stores `hub` as the default self-hosted node (its access key in the vault), giving it the id of
// the same node stored before or a fresh one, and the stored hub mode becomes self-hosted. Also
// used on a data folder before an engine starts on it.
DaemonResult<void> store_self_hosted_hub(const p2p::HubStore& store, ActiveP2pServer& hub);
// Stores the hub mode direct-only in the data folder `dir` (made when missing) before an engine
// starts on it, so no hub is ever in use (test, development and benchmark programs); false when
// the settings cannot be read or written.
bool store_direct_only_hub(const std::filesystem::path& dir);

namespace live {

// The ports tried for `requested`: it, then +1..+10 capped at 65535, then 0 (only 0 for 0).
std::vector<std::uint16_t> candidate_ports(std::uint16_t requested);
struct BoundEngineEndpoint {
  EngineEndpoint endpoint;
  std::uint16_t port = 0;
};
DaemonResult<BoundEngineEndpoint> bind_quic_mux_with_fallback(
    std::shared_ptr<const crypto::IdentityKeypair> identity, std::uint16_t requested_port,
    const boost::asio::any_io_executor& executor);

struct LanIpv4 {
  boost::asio::ip::address_v4 addr;
  std::optional<std::uint32_t> if_index;
  bool operator==(const LanIpv4&) const = default;
};
// Interface facts as getifaddrs gives them, for ranking (tests feed their own).
struct InterfaceAddr {
  std::string name;
  boost::asio::ip::address_v4 addr;
  bool up_and_running = true;
  bool loopback = false;
  bool point_to_point = false;
  std::uint32_t if_index = 0;
};
// Ranks physical interfaces, best first; empty when none qualifies.
std::vector<LanIpv4> rank_physical_lan_ipv4s(const std::vector<InterfaceAddr>& interfaces);
std::vector<LanIpv4> enumerate_physical_lan_ipv4s();
std::string detect_local_lan_ipv4();

std::optional<EngineEndpoint> try_bind_lan_bypass_transport(
    const std::shared_ptr<const crypto::IdentityKeypair>& identity,
    const boost::asio::any_io_executor& executor);

std::optional<LanDiscoveryPair> start_lan_discovery_pair(
    const protocol::DeviceId& device_id, const std::string& hostname, std::uint16_t port,
    const std::string& fingerprint, const LiveEngineEnv& env,
    const boost::asio::any_io_executor& executor);

}  // namespace live

}  // namespace tarnwick::engine
