/*
 * Turns the text of a socket message into a PageMessage, and picks single values out of a request
 * target. Bad input comes back as an error or an empty optional, and an error carries the
 * message's id once that has been read, so the reply can be matched to its request.
 */
#include "app/devshell/messages.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::app::devshell {

base::Result<PageMessage, MessageError> parse_page_message(std::string_view text) {
  using nlohmann::json;
  // With exceptions switched off, malformed text gives a discarded value instead of a throw.
  const json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    return std::unexpected(MessageError{std::nullopt, "a message must be one JSON object"});
  }
  constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;
  const auto id_it = msg.find("id");
  // Refuses -1, 1.0 and "1" as well as 2^53, the first value over the limit.
  if (id_it == msg.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() > kMaxId) {
    return std::unexpected(MessageError{std::nullopt, "a message needs a whole, non-negative id"});
  }
  PageMessage out;
  out.id = id_it->get<std::uint64_t>();
  // When several keys are present, listen wins over unlisten and unlisten over cmd; a listen that
  // is not a string is passed over.
  if (auto it = msg.find("listen"); it != msg.end() && it->is_string()) {
    out.kind = PageMessage::Kind::listen;
    out.name = it->get<std::string>();
    return out;
  }
  if (auto it = msg.find("unlisten"); it != msg.end() && it->is_string()) {
    out.kind = PageMessage::Kind::unlisten;
    out.name = it->get<std::string>();
    return out;
  }
  const auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    return std::unexpected(MessageError{out.id, "a message needs cmd, listen or unlisten"});
  }
  out.name = cmd->get<std::string>();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) out.args_json = a->dump();
  return out;
}

std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // The first match wins, and the result views into target. Splitting at the first "=" keeps
    // later ones in the value: "token=a=b" gives "a=b".
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

}  // namespace tarnwick::app::devshell
