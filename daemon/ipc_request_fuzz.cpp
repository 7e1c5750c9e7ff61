// libFuzzer target: control-socket request lines.
#include "daemon/ipc_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::daemon::fuzz::ipc_request(data, size);
}
