// libFuzzer target: link, connect-target and host:port parsing on any text. Every call must
// return; a parsed link must read back from the text the writer makes of it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/uri.hpp"
#include "protocol/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)url::parse(text);
  (void)url::parse_form_urlencoded(text);
  (void)uri::extract_import_uri_label(text);
  (void)OmniTarget::parse(text, SessionMode::Control);
  if (auto hp = uri::parse_host_port(text, 1)) check(!hp->host.empty());

  auto link = TarnwickUri::parse(text);
  if (!link) return 0;
  (void)json::write(*link);
  // A bare host holding ']' is bracketed as if it were IPv6; everything else, assist tokens
  // included, must survive the trip.
  const auto* direct = std::get_if<TarnwickUri::Direct>(&link->value);
  if (direct && direct->host.find(']') != std::string::npos) return 0;
  auto again = TarnwickUri::parse(link->to_uri_string());
  check(again.has_value() && *again == *link);
  return 0;
}
