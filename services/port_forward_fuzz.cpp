// libFuzzer target: the port-forward target checks, as a property: whatever a peer asks for and
// whatever its name resolves to, no denied or out-of-scope address is handed back.
#include "services/port_forward_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::services::fuzz::port_forward_targets(data, size);
}
