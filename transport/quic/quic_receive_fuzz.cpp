// libFuzzer target: what a peer drives on the server side of the QUIC receive path (stream data,
// stream opens, datagrams, corrupted and raw packets, the new-connection decode), as a property.
#include "transport/quic/quic_receive_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::quic_receive(data, size);
}
