/*
 * Carries out the commands that inspect a target, build a direct link, send a Wake-on-LAN packet
 * and run a local port forward. Each command parses its text input first and returns a failure as
 * a ProgramError inside CommandResult, so bad input prints nothing. Output is built as a complete
 * string, either labelled console lines or pretty JSON, and then handed to print_out. Import links
 * pass through a masking step on the way to either format, so their access key does not reach the
 * output. The two coroutines do network work between parsing and printing, and the forward also
 * stays suspended until a shutdown signal.
 */
#include "cli/commands.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <boost/asio/ip/address.hpp>

#include "cli/definition.hpp"
#include "cli/run.hpp"
#include "daemon/program.hpp"
#include "protocol/json.hpp"
#include "protocol/url.hpp"
#include "services/discovery.hpp"
#include "services/forward_service.hpp"
#include "services/port_forward.hpp"
#include "services/shell.hpp"

namespace tarnwick::cli {
namespace {

using protocol::OmniTarget;
using protocol::TarnwickUri;

// The same three characters whatever the key, so not even its length shows.
constexpr std::string_view kMaskedKey = "***";

daemon::ProgramError error_of(const protocol::ProtocolError& e) {
  return daemon::ProgramError(e.message());
}

bool escaped_as_code_point(char32_t c) {
  // The plain space has to be let through first: it belongs to the separator category that the
  // mask below escapes.
  if (c == U' ') return false;
  const auto u = static_cast<UChar32>(c);
  const int mask = U_GET_GC_MASK(u);
  if ((mask & (U_GC_C_MASK | U_GC_Z_MASK)) != 0) return true;
  return u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND) != 0;
}

std::string debug_optional(const std::optional<std::string>& v) {
  // Keeps an absent value apart from an empty one: None against Some("").
  return v ? fmt::format("Some({})", debug_quoted(*v)) : "None";
}

std::string_view mode_name(protocol::SessionMode m) { return protocol::display_text(m); }

std::string pretty(const auto& value) {
  return protocol::json::write(value, protocol::json::WriteOptions{.pretty = true}) + "\n";
}

// The import link as `parse` shows it: never its access key.
TarnwickUri masked(TarnwickUri uri) {
  // The parameter is a copy, so the caller's link keeps its real key. An absent key stays absent,
  // which lets the output still tell whether the link had one.
  if (auto* import = std::get_if<TarnwickUri::ServerImport>(&uri.value)) {
    if (import->access_key) import->access_key = std::string(kMaskedKey);
  }
  return uri;
}

std::string link_text(const TarnwickUri& uri) {
  const auto* import = std::get_if<TarnwickUri::ServerImport>(&uri.value);
  if (import == nullptr || !import->access_key) return uri.to_uri_string();
  // The writer puts the key last; the mask is appended as it is, not encoded.
  TarnwickUri without = uri;
  // Works on a copy and clears the key there, so the writer never sees it. The text then ends in
  // "&ak=***"; the "&" relies on the writer having begun the query with an earlier parameter.
  std::get<TarnwickUri::ServerImport>(without.value).access_key.reset();
  return without.to_uri_string() + "&ak=" + std::string(kMaskedKey);
}

// "host:port", with an IPv6 host in brackets so the port cannot be read as part of it.
std::string endpoint_text(std::string_view host, std::uint16_t port) {
  // Neither an IPv4 address nor a DNS name contains a colon, so one is enough to tell IPv6: "::1"
  // with port 443 becomes "[::1]:443". The host must come without brackets, or it would get a
  // second pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool is_ip_literal(std::string_view host) {
  // The error_code overload reports a malformed address through ec instead of throwing, so an
  // ordinary DNS name simply yields false.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters, 253 in all (a final
// dot allowed): what a resolver can be asked for, and nothing a link or a shell could misread.
bool is_dns_name(std::string_view host) {
  // Takes off one dot only: "example.com." passes, while "a.." becomes "a." and fails at the final
  // label check. A lone "." becomes empty and is turned down on the next line.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  // Length of the label being read, reset at each dot. A dot that finds it at zero means an empty
  // label, as in "a..b".
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ldh = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-';
    // The count goes up before the comparison, so a label's 63rd character passes and its 64th
    // fails.
    if (!ldh || ++label > 63) return false;
  }
  return label > 0;
}

std::optional<daemon::ProgramError> direct_refusal(
    std::string_view host, const std::optional<std::string>& fingerprint_prefix) {
  // Returns the error to report, or nullopt when host and pin are acceptable. The address test is
  // needed beside the name test because an IPv6 literal has colons, which is_dns_name rejects.
  if (!is_ip_literal(host) && !is_dns_name(host)) {
    return daemon::ProgramError(fmt::format(
        "invalid direct host {}: expected an IP address or a DNS name (letters, digits and "
        "hyphens in labels of 1 to 63 characters, 253 in all)",
        debug_quoted(host)));
  }
  // An empty pin is no pin (the command line may pass one through as it came).
  if (fingerprint_prefix && !fingerprint_prefix->empty()) {
    const std::string_view fp = *fingerprint_prefix;
    // The length limit is an upper bound because a prefix is enough: "a1" passes, 65 digits do
    // not. Both letter cases are accepted.
    const bool hex = fp.size() <= 64 &&
                     fp.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    if (!hex) {
      return daemon::ProgramError(
          fmt::format("invalid fingerprint {}: expected 1 to 64 hexadecimal digits (a prefix of "
                      "the host's Ed25519 fingerprint)",
                      debug_quoted(fp)));
    }
  }
  return std::nullopt;
}

// Collects "label: value" lines. Callers pad short labels to six characters with trailing spaces
// so that the colons line up.
struct Lines {
  std::string text;
  void add(std::string_view label, std::string_view value) {
    text += fmt::format("{}: {}\n", label, value);
  }
};

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Walks code points instead of bytes, so a multi-byte character is kept or escaped as a whole.
  // The cases that append use continue to move on to the next character; default alone breaks out
  // of the switch to the test below it.
  for (const char32_t c : protocol::url::decode_utf8_lossy(text)) {
    switch (c) {
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (escaped_as_code_point(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      protocol::url::append_utf8(out, c);
    }
  }
  return out + "\"";
}

// Prints every field as it stands, the access key included, so pass the link through masked()
// first. std::visit needs an overload for each alternative: a new kind of link will not compile
// until Describe handles it.
std::string debug_value(const TarnwickUri& uri) {
  struct Describe {
    std::string operator()(const TarnwickUri::Connect& c) const {
      return fmt::format("Connect {{ device_id: DeviceId({}), mode: {}, target: {}, shell: {} }}",
                         debug_quoted(c.device_id.as_str()), mode_name(c.mode),
                         debug_optional(c.target), debug_optional(c.shell));
    }
    std::string operator()(const TarnwickUri::Direct& d) const {
      return fmt::format(
          "Direct {{ host: {}, port: {}, fingerprint_prefix: {}, mode: {}, target: {}, shell: {} "
          "}}",
          debug_quoted(d.host), d.port, debug_optional(d.fingerprint_prefix), mode_name(d.mode),
          debug_optional(d.target), debug_optional(d.shell));
    }
    std::string operator()(const TarnwickUri::Assist& a) const {
      return fmt::format("Assist {{ device_id: DeviceId({}), ephemeral_token: {} }}",
                         debug_quoted(a.device_id.as_str()), debug_quoted(a.ephemeral_token));
    }
    std::string operator()(const TarnwickUri::ServerImport& s) const {
      return fmt::format(
          "ServerImport {{ host: {}, server_pubkey: {}, relay_addr: {}, wss_url: {}, access_key: "
          "{} }}",
          debug_quoted(s.host), debug_quoted(s.server_pubkey), debug_optional(s.relay_addr),
          debug_optional(s.wss_url), debug_optional(s.access_key));
    }
  };
  return std::visit(Describe{}, uri.value);
}

std::string parsed_target_console(const OmniTarget& target) {
  Lines lines;
  // Each kind of target returns from its own block, and every block starts with the Route line,
  // which the fuzz check in command_line_fuzz.hpp expects first.
  if (const auto* id = std::get_if<OmniTarget::DeviceId>(&target.value)) {
    lines.add("Route ", "P2P Device ID (Happy-Eyeballs + Relay Hot-Upgrade)");
    lines.add("ID    ", fmt::format("{} (compact: {})", id->id.formatted(), id->id.as_str()));
    lines.add("Mode  ", mode_name(id->mode));
    // A bare ID has no link of its own, so one is built from the ID and mode, without target or
    // shell.
    lines.add("URI   ",
              TarnwickUri{TarnwickUri::Connect{id->id, id->mode, std::nullopt, std::nullopt}}
                  .to_uri_string());
    return lines.text;
  }
  if (const auto* d = std::get_if<OmniTarget::Direct>(&target.value)) {
    lines.add("Route ", "Zero-Server Direct Link");
    lines.add("Host  ", endpoint_text(d->host, d->port));
    lines.add("Mode  ", mode_name(d->mode));
    if (d->fingerprint_prefix) lines.add("PinFP ", *d->fingerprint_prefix);
    lines.add("URI   ", TarnwickUri{TarnwickUri::Direct{d->host, d->port, d->fingerprint_prefix,
                                                        d->mode, std::nullopt, std::nullopt}}
                            .to_uri_string());
    return lines.text;
  }
  // DeviceId and Direct have returned by now. std::get throws on any other alternative, so a new
  // kind of target needs its block above this line.
  const TarnwickUri& uri = std::get<OmniTarget::Uri>(target.value).uri;
  if (const auto* c = std::get_if<TarnwickUri::Connect>(&uri.value)) {
    lines.add("Route ", "Tarnwick Deep Link (P2P Device ID)");
    lines.add("ID    ",
              fmt::format("{} (compact: {})", c->device_id.formatted(), c->device_id.as_str()));
    lines.add("Mode  ", mode_name(c->mode));
    if (c->target) lines.add("Target", *c->target);
    if (c->shell) lines.add("Shell ", *c->shell);
    lines.add("URI   ", uri.to_uri_string());
    return lines.text;
  }
  if (const auto* import = std::get_if<TarnwickUri::ServerImport>(&uri.value)) {
    lines.add("Route ", "Grellin Node Import");
    lines.add("Host  ", import->host);
    lines.add("Key   ", import->server_pubkey);
    if (import->relay_addr) lines.add("Relay ", *import->relay_addr);
    if (import->wss_url) lines.add("WSS   ", *import->wss_url);
    // The line appears only when the link has a key, and shows the mask in its place.
    if (import->access_key) lines.add("AccessKey", kMaskedKey);
    lines.add("URI   ", link_text(uri));
    return lines.text;
  }
  // Connect and ServerImport links have returned above, which leaves Direct and Assist links for
  // this general form.
  lines.add("Route ", "Tarnwick Deep Link");
  lines.add("Value ", debug_value(masked(uri)));
  lines.add("URI   ", link_text(uri));
  return lines.text;
}

std::string parsed_target_json(const OmniTarget& target) {
  if (const auto* u = std::get_if<OmniTarget::Uri>(&target.value)) {
    // Wraps a masked copy in a new target of the same kind, so the JSON keeps its shape and
    // differs only in the key.
    return pretty(OmniTarget{OmniTarget::Uri{masked(u->uri)}});
  }
  return pretty(target);
}

CommandResult print_parsed_target(std::string_view target, protocol::SessionMode mode, bool json) {
  auto parsed = OmniTarget::parse(target, mode);
  if (!parsed) return std::unexpected(error_of(parsed.error()));
  // A direct host can arrive as a plain target or inside a link, and both go through the same
  // check. It runs before any printing, so a refused target leaves no partial output. Targets of
  // other kinds skip it.
  std::optional<daemon::ProgramError> refused;
  if (const auto* d = std::get_if<OmniTarget::Direct>(&parsed->value)) {
    refused = direct_refusal(d->host, d->fingerprint_prefix);
  } else if (const auto* u = std::get_if<OmniTarget::Uri>(&parsed->value)) {
    if (const auto* d = std::get_if<TarnwickUri::Direct>(&u->uri.value)) {
      refused = direct_refusal(d->host, d->fingerprint_prefix);
    }
  }
  if (refused) return std::unexpected(std::move(*refused));
  print_out(json ? parsed_target_json(*parsed) : parsed_target_console(*parsed));
  return {};
}

CommandResult print_direct_target(std::string_view address, protocol::SessionMode mode,
                                  const std::optional<std::string>& fingerprint_prefix, bool json) {
  auto hp = protocol::uri::parse_host_port(address, protocol::uri::kDefaultDirectPort);
  if (!hp) return std::unexpected(error_of(hp.error()));
  if (auto refused = direct_refusal(hp->host, fingerprint_prefix)) {
    return std::unexpected(std::move(*refused));
  }
  // Built ahead of the format choice because both outputs show the same link.
  const std::string deep_link = TarnwickUri{
      TarnwickUri::Direct{
          hp->host, hp->port, fingerprint_prefix, mode, std::nullopt,
          std::nullopt}}.to_uri_string();
  // Set for terminal sessions only. For other modes the JSON writes null under its key, while the
  // console leaves the line out.
  std::optional<std::string> handoff;
  if (mode == protocol::SessionMode::Terminal) {
    handoff = services::pty::quillton_handoff_uri("direct", hp->host, hp->port);
  }
  if (json) {
    std::string out;
    protocol::json::Writer w(out, protocol::json::WriteOptions{.pretty = true});
    // Writes null for a missing value instead of dropping the key, so the object has the same
    // seven keys for every target.
    auto optional_text = [&](const std::optional<std::string>& v) {
      if (v) {
        w.string(*v);
      } else {
        w.null();
      }
    };
    // Keys in ascending byte order.
    w.begin_object();
    w.key("fingerprint_prefix");
    optional_text(fingerprint_prefix);
    w.key("host");
    w.string(hp->host);
    w.key("mode");
    // JSON carries the wire spelling of the mode; the console line further down uses the display
    // text.
    w.string(protocol::wire_text(mode));
    w.key("port");
    w.u64(hp->port);
    w.key("quillton_handoff_uri");
    optional_text(handoff);
    w.key("route");
    w.string("zero_server_direct");
    w.key("tarnwick_uri");
    w.string(deep_link);
    w.end_object();
    print_out(out + "\n");
    return {};
  }
  std::string out = "Zero-Server Direct Session Target\n";
  out += fmt::format("  Endpoint     : {}\n", endpoint_text(hp->host, hp->port));
  out += fmt::format("  Session Mode : {}\n", mode_name(mode));
  out += fmt::format("  Deep Link    : {}\n", deep_link);
  if (fingerprint_prefix) out += fmt::format("  TOFU Pin     : {}\n", *fingerprint_prefix);
  if (handoff) out += fmt::format("  Quillton URI : {}\n", *handoff);
  print_out(out);
  return {};
}

boost::asio::awaitable<CommandResult> run_wol(std::string mac,
                                              boost::asio::ip::udp::endpoint broadcast, bool json) {
  // The arguments are taken by value so that they live in the coroutine frame across the co_await;
  // the MAC text is still needed for the output afterwards.
  auto bytes = services::discovery::parse_mac_address(mac);
  if (!bytes) co_return std::unexpected(daemon::ProgramError::from(bytes.error()));
  auto sent = co_await services::discovery::send_wake_on_lan(*bytes, broadcast);
  if (!sent) co_return std::unexpected(daemon::ProgramError::from(sent.error()));
  // Reached once the send has succeeded. That says the packet left this machine, not that a device
  // woke up.
  const std::string target = socket_addr_text(broadcast.address(), broadcast.port());
  if (json) {
    std::string out;
    protocol::json::Writer w(out, protocol::json::WriteOptions{.pretty = true});
    w.begin_object();
    w.key("broadcast");
    w.string(target);
    w.key("bytes_sent");
    // The count the send returned. A magic packet is 6 bytes of 0xFF and 16 copies of the 6-byte
    // MAC: 6 + 96 = 102.
    w.u64(*sent);
    w.key("mac");
    w.string(mac);
    w.end_object();
    print_out(out + "\n");
  } else {
    print_out(
        fmt::format("Sent {}-byte Wake-on-LAN magic packet for {} to {}\n", *sent, mac, target));
  }
  co_return CommandResult{};
}

boost::asio::awaitable<CommandResult> run_local_forward(std::string spec,
                                                        protocol::ForwardProto proto,
                                                        bool allow_lan, bool json) {
  auto rule = services::port_forward::parse_local_forward_spec(spec, proto, allow_lan);
  if (!rule) co_return std::unexpected(daemon::ProgramError::from(rule.error()));
  // The service lives in this coroutine's frame, so the forward lasts as long as the coroutine
  // does. Each way out from here on calls stop_all() first.
  services::PortForwardService service;
  auto bound = co_await service.start(*rule);
  if (!bound) {
    service.stop_all();
    co_return std::unexpected(daemon::ProgramError::from(bound.error()));
  }
  // Taken from what start() returned, not from the spec, so the output names the address really
  // bound.
  const std::string bound_text = services::forward_address_text(*bound);
  const bool udp = proto == protocol::ForwardProto::Udp;
  if (json) {
    std::string out;
    protocol::json::Writer w(out, protocol::json::WriteOptions{.pretty = true});
    w.begin_object();
    w.key("allow_lan_exposure");
    w.boolean(rule->allow_lan_exposure);
    w.key("bound_addr");
    w.string(bound_text);
    w.key("proto");
    w.string(udp ? "udp" : "tcp");
    w.key("rule_id");
    w.string(rule->id.to_string());
    w.key("status");
    w.string("listening");
    w.key("target");
    w.string(fmt::format("{}:{}", rule->target_host, rule->target_port));
    w.end_object();
    print_out(out + "\n");
  } else {
    print_out(fmt::format("Forwarding {} {} -> {}:{} (Ctrl-C to stop)\n", udp ? "Udp" : "Tcp",
                          bound_text, rule->target_host, rule->target_port));
  }
  // The coroutine stays suspended here while the forward runs. The listening report is printed
  // before this point, so a caller can read the bound address while the forward is up.
  auto signal = co_await daemon::wait_for_shutdown_signal();
  if (!signal) {
    service.stop_all();
    co_return std::unexpected(std::move(signal).error());
  }
  // Read before stopping: the connections still open count as active.
  if (const auto stats = service.stats(rule->id)) {
    // With JSON this is a second document after the listening one, so a reader has to expect two
    // objects in sequence. If the service has no figures for the rule, nothing more is printed and
    // the command still succeeds.
    if (json) {
      print_out(services::forward_stats_json(*stats, true) + "\n");
    } else {
      print_out(fmt::format("Stopped forward {}: tx={}B rx={}B total_conns={}\n", bound_text,
                            stats->tx_bytes, stats->rx_bytes, stats->total_conns));
    }
  }
  service.stop_all();
  co_return CommandResult{};
}

}  // namespace tarnwick::cli
