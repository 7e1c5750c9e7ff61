// libFuzzer target: LAN announcement datagrams as any machine on the network may send them.
#include "services/discovery_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::services::fuzz::lan_announcement(data, size);
}
