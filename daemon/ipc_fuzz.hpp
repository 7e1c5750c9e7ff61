#pragma once
// Bodies of the control-socket fuzz targets, shared by the *_fuzz.cpp programs and the smoke run
// in ipc_messages_test.cpp. Any line must end in a value or an error text, never a crash; what
// decodes must encode, decode again and encode to the same text (a float too large for 32 bits
// reads as infinity and is written as null, so values themselves may differ once).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/ipc_messages.hpp"
#include "daemon/ipc_results.hpp"

namespace tarnwick::daemon::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A request line as the server hands it over: trimmed, then decoded.
inline int ipc_request(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = decode_ipc_request(trim_unicode_space(line));
  if (!request) {
    check(request.error().find(" at line ") != std::string::npos);
    return 0;
  }
  const std::string encoded = encode_ipc_request(*request);
  check(encoded.ends_with("}\n"));
  auto again = decode_ipc_request(std::string_view(encoded).substr(0, encoded.size() - 1));
  check(again && encode_ipc_request(*again) == encoded && again->id == request->id &&
        again->method.index() == request->method.index());
  return 0;
}

// A reply line as the client reads it, and the same text as a get_status result.
inline int ipc_reply(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = read_ipc_response(trim_unicode_space(text))) {
    const std::string encoded = encode_ipc_reply(*reply);
    auto again = read_ipc_response(encoded);
    check(again && *again == *reply);
  }
  if (auto status = read_daemon_status(text)) {
    auto again = read_daemon_status(to_result(*status).text);
    check(again && *again == *status);
  } else {
    check(status.error().line == 0);
  }
  return 0;
}

}  // namespace tarnwick::daemon::fuzz
