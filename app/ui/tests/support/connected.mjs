// A connected host for the screen-wide page tests: its status, one control session out and one
// viewer in, and the answers the drawer's three tabs ask for.
import { startupFixtures } from "./stub-page.mjs";

export const CONTROL = {
  session_id: "s-1", direction: "outbound", peer_name: "设计部的 Ubuntu 工作站（三楼）", peer_os: "windows",
  peer_addr: "192.0.2.7:28418", peer_device_id: "111222333", mode: "control", preset: "balanced60", path: "relay_tcp443",
  rtt_ms: 12.4, fps: 30, bitrate_mbps: 4.2, frame_width: 1920, frame_height: 1080, headless_host: false,
};

export function connectedFixtures(extra = {}) {
  return {
    ...startupFixtures({ os: "linux", version: "0.9.1", build: 31, credential_vault: "Linux Local 0600 Vault", default_downloads_dir: "/home/u/Downloads" }),
    get_status: {
      device_name: "dev-box", os: "linux", listen_port: 28418, device_id: "360706004", direct_addr: "192.0.2.10:28418",
      ed25519_fingerprint: "3f2a9c0d41b7e6a8", temp_code: "BWC66FSS", temp_code_formatted: "BWC6-6FSS", temp_password: "fixture-pw",
      assist_enabled: true, lan_discovery_enabled: true, inbound_tunnel_scope: "lan_subnet", unattended_enabled: true,
      p2p_server: { hub_mode: "built_in", hub_kind: "built_in", configured: true, connected: true, signal_addr: "198.51.100.1:28416",
        code_published: true, code_expires_in_secs: 240 },
      active_sessions: [CONTROL, { session_id: "in-1", direction: "inbound", peer_addr: "10.0.0.7:5000", mode: "view", path: "p2p_direct", rtt_ms: 3 }],
    },
    get_local_host_capabilities: { available_shells: ["bash", "zsh"], ssh_port_22_listening: true },
    get_session_snapshot: ({ sessionId }) => (sessionId === CONTROL.session_id ? CONTROL : null),
    poll_latest_frame: { __stubFrame: [] },
    open_remote_terminal: (args) => ({ term_id: "t1", shell_name: args.shell || "bash", remote_os: "windows" }),
    write_remote_terminal: null,
    resize_remote_terminal: null,
    close_remote_terminal: null,
    local_list_dir: ({ path }) => ({ path: path || "/home/u/Downloads", entries: [] }),
    remote_list_dir_info: ({ path }) => ({ path: path || "/", entries: [{ name: "srv", path: "/srv", is_dir: true, size: 0 }] }),
    list_active_remote_forwards: [{ id: "f1", session_id: "s-1", label: "SSH", bind_addr: "127.0.0.1:50022", target_host: "127.0.0.1",
      target_port: 22, active_conns: 1, bytes_tx: 2048, bytes_rx: 4096, last_error: "连接被拒绝", last_error_code: "refused" }],
    get_audit_logs: [],
    list_trusted_peers: [],
    ...extra,
  };
}

