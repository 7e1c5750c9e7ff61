// libFuzzer target: update feed documents as the feed's server may send them.
#include "services/updater_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::services::fuzz::update_manifest(data, size);
}
