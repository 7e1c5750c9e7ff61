#pragma once
// What a program gives the engine when it starts it (configuration, the machine's facilities as
// tests replace them) and the small records of its start-up: the endpoints, the LAN discovery
// service, the vault names and texts of unattended access.
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "engine/clock.hpp"
#include "engine/connect/resolve.hpp"
#include "engine/services/files.hpp"
#include "engine/services/forward.hpp"
#include "engine/services/terminal.hpp"
#include "engine/services/tunnel.hpp"
#include "engine/status.hpp"
#include "engine/timings.hpp"
#include "media/screen.hpp"
#include "services/discovery.hpp"
#include "services/file_transfer.hpp"
#include "services/pty.hpp"
#include "transport/quic/quic.hpp"
#include "transport/relay/tls_stream.hpp"
#include "transport/udp/mux_udp.hpp"

namespace tarnwick::engine {

inline constexpr std::uint16_t kDefaultDirectPort = 28418;
inline constexpr std::string_view kDatabaseFile = "tarnwick.db";
inline constexpr std::string_view kIdentityFile = "identity.pk8";
inline constexpr std::string_view kVaultDir = "vault";
inline constexpr std::string_view kLanDiscoveryGroup = "224.0.0.251";
inline constexpr std::uint16_t kLanDiscoveryPort = 28419;
inline constexpr std::string_view kEngineLogger = "tarnwick_engine";

// What the user gives to configure a self-hosted hub.
struct SelfHostedHubFields {
  std::string signal_addr;
  std::string server_pubkey_hex;
  std::optional<std::string> relay_addr;
  std::optional<std::string> name;
  std::optional<std::string> access_key;
  std::optional<std::string> wss_url;
};

// Vault entries of unattended access: the passcode, and its verifier beside it.
inline constexpr std::string_view kUnattendedSecretRef = "vault:unattended-secret";
inline constexpr std::string_view kUnattendedVerifierRef = "vault:unattended-verifier";
// The texts set_unattended_access fails with ("{}" takes the cause's message).
inline constexpr std::string_view kUnattendedPasscodeRejectedText =
    "无人值守访问密钥不符合安全要求: {}";
inline constexpr std::string_view kUnattendedNoPasscodeText =
    "请先设置或生成至少 8 位的无人值守访问密钥";
inline constexpr std::string_view kUnattendedSaveSettingsText = "保存无人值守配置失败: {}";
inline constexpr std::string_view kUnattendedSaveSecretText = "保存无人值守密钥失败: {}";

// What set_unattended_access answers: the host status and, only when one was generated, the
// passcode, so the caller can show it once (it is never logged).
struct UnattendedAccessResult {
  LiveHostStatus status;
  std::optional<base::Secret> generated_passcode;
};

struct LiveEngineConfig {
  std::filesystem::path data_dir;
  std::uint16_t listen_port = kDefaultDirectPort;  // 0 = any free port
  bool lan_discovery = false;
  // Identity and vault in memory only, no LAN-bypass endpoint, a synthetic display.
  bool headless_test_mode = false;
  // No screen: no display enumeration, no permission queries, no video.
  bool headless_host = false;

  // The data folder of service::default_data_dir(), port 28418, every flag off.
  static LiveEngineConfig desktop_default();
};

// What the engine reaches of the machine, replaceable by tests. Empty members mean the platform's.
struct LiveEngineEnv {
  std::shared_ptr<media::ScreenSource> screen;  // X11 on $DISPLAY
  std::function<bool()> accessibility_probe;    // the platform injector's answer
  std::shared_ptr<const services::FileAccessIdentity> file_identity;  // console user under root
  services::PtyServiceOptions pty;  // whose shells terminals run (console user under root)
  TerminalTiming terminal_timing;
  // Tests clear it to play a host that predates terminal output and input windows.
  bool honour_terminal_windows = true;
  // The output window this engine's terminals offer their hosts (at most kTerminalBufferLimit);
  // tests narrow it.
  std::uint64_t terminal_window = kTerminalWindow;
  // Tests clear it to play a viewer from before input windows: its `open` gives no word of one,
  // so it is granted none and sends its input in 64 KiB messages as fast as the stream takes them.
  bool terminal_input_word = true;
  TunnelTiming tunnel_timing;
  TunnelNameLookup tunnel_name_lookup;  // the system resolver
  ForwardTiming forward_timing;
  boost::asio::ip::address_v4 lan_discovery_group =
      boost::asio::ip::make_address_v4(kLanDiscoveryGroup);
  std::uint16_t lan_discovery_port = kLanDiscoveryPort;
  // Every hub and credential instant is taken from this clock (the machine's when empty).
  std::shared_ptr<const EngineClock> clock;
  EngineTimings timings;
  // Trust anchors of wss:// relays' outer TLS (the system's when empty).
  std::shared_ptr<const transport::RootStore> relay_roots;
  // The LAN address the host reports and, in test mode, its only LAN candidate (detected when
  // empty).
  std::optional<std::string> lan_ipv4;
  // Resolves hub and STUN names (the system's when empty).
  Resolver resolver;
  FileTransferTiming file_timing;
};

// An endpoint with its shared-socket handle.
struct EngineEndpoint {
  transport::KeloBeamEndpoint endpoint;
  transport::MuxUdpHandle mux;
};

struct LanDiscoveryPair {
  services::LanDiscoveryService service;
  services::DiscoveryHandle handle;
};

}  // namespace tarnwick::engine
