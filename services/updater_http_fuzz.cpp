// libFuzzer target: HTTP response heads and bodies as an update server may send them.
#include "services/updater_http_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::services::fuzz::http_response(data, size);
}
