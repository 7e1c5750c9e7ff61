// libFuzzer target: URLs and version texts as a feed document or a redirect may carry them.
#include "services/updater_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::services::fuzz::update_url_rules(data, size);
}
