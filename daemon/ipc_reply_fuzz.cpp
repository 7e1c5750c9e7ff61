// libFuzzer target: control-socket reply lines and get_status results.
#include "daemon/ipc_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::daemon::fuzz::ipc_reply(data, size);
}
