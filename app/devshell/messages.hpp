#pragma once
// What a page may send the development shell over its WebSocket, read from hostile text, and the
// token of the socket's URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::app::devshell {

struct PageMessage {
  enum class Kind : std::uint8_t { call, listen, unlisten };
  std::uint64_t id = 0;
  Kind kind = Kind::call;
  std::string name;                // command or event name
  std::string args_json = "{}";    // call: the argument value as JSON text
};

struct MessageError {
  std::optional<std::uint64_t> id;  // when the message had a usable one
  std::string text;
};

// {"id":N,"cmd":NAME,"args":VALUE?} | {"id":N,"listen":NAME} | {"id":N,"unlisten":NAME}; N a
// whole number from 0 to 2^53 - 1 (exact in a page's numbers).
base::Result<PageMessage, MessageError> parse_page_message(std::string_view text);

// The value of `key` in a request target's query, undecoded; none when absent.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key);

}  // namespace tarnwick::app::devshell
