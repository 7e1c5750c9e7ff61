#pragma once
// What the TCP-443 multiplexer's units share inside this library: the multiplexer's session
// (tcp_mux.cpp), its packets and send queue (tcp_mux_queue.cpp) and its streams
// (tcp_mux_streams.cpp) fail and size their buffers alike.
#include <cstddef>
#include <system_error>

#include "transport/error.hpp"

namespace tarnwick::transport::tcp_mux_detail {

// Smaller data payloads are copied: a slice would keep a whole read block alive for them.
inline constexpr std::size_t kSliceMin = 4096;
// Payload storage grows with what arrives, never ahead of it by more than this.
inline constexpr std::size_t kPayloadStep = 1 << 20;

inline TransportError session_closed() {
  return TransportError::channel_closed("TCP-443 mux session closed");
}
inline TransportError peer_closed() {
  return TransportError::channel_closed("TCP-443 peer closed");
}
inline TransportError broken_pipe(const char* text) {
  return TransportError(IoError(std::make_error_code(std::errc::broken_pipe), text));
}

}  // namespace tarnwick::transport::tcp_mux_detail
