/*
 * Moves the start steps' results into the engine's long-lived members and derives the executor,
 * fingerprint, device id, privilege mode and default screen from them on the way.
 */
#include "engine/engine_state.hpp"

#include "media/x11_screen.hpp"

namespace tarnwick::engine {

// Members initialize in the header's declaration order, so moving a field there can break this
// list: executor, fingerprint, device_id and screen read members already filled, because their
// sources in p are moved from by then, while privilege_mode must read p.platform_report before the
// next member moves it away. p.runtime and p.identity must be non-null and p.endpoint must hold a
// value, as each is dereferenced unchecked; lan_bypass may stay empty.
EngineState::EngineState(Parts p)
    : runtime_(std::move(p.runtime)),
      folder_lock_(std::move(p.folder_lock)),
      config(std::move(p.config)),
      env(std::move(p.env)),
      executor(runtime_->executor()),
      identity(std::move(p.identity)),
      fingerprint(identity->fingerprint()),
      device_id(identity->device_id()),
      hostname(std::move(p.hostname)),
      lan_ipv4(std::move(p.lan_ipv4)),
      bound_port(p.bound_port),
      privilege_mode(p.platform_report.runtime_mode),
      platform_report(std::move(p.platform_report)),
      db(std::move(p.db)),
      vault(std::move(p.vault)),
      endpoint(std::move(*p.endpoint)),
      lan_bypass(std::move(p.lan_bypass)),
      pacer(std::move(p.pacer)),
      file_service(std::move(p.file_service)),
      pty_service(std::move(p.pty_service)),
      screen(env.screen ? env.screen : std::make_shared<media::X11ScreenSource>()),
      rate_limiter(std::make_shared<crypto::AuthRateLimiter>(5, std::chrono::seconds(30),
                                                             std::chrono::seconds(3600))),
      lan_discovery_(std::move(p.lan_discovery)),
      trusted_peers_(p.trusted_peers_count),
      hub_(p.settings.hub_mode, std::move(p.active_hub), p.settings.preferred_builtin_region),
      credentials_(HostCredentials::Initial{p.settings.auth_mode, p.settings.assist_enabled,
                                            p.settings.unattended_enabled,
                                            std::move(p.unattended_secret)}),
      tunnel_policy_(p.settings.inbound_tunnel_scope, p.settings.inbound_tunnel_allowlist),
      display_cache_(kDisplayCacheFor),
      recorded_input_(kMaxRecordedInputEvents) {}

}  // namespace tarnwick::engine
