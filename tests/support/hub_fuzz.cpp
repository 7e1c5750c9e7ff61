// libFuzzer target over the test hub's parsers; the first byte picks which one.
#include "tests/support/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = tarnwick::test_support::fuzz;
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
      return f::stun_request(data + 1, size - 1);
    case 1:
      return f::udp_relay(data + 1, size - 1);
    case 2:
      return f::relay_opening(data + 1, size - 1);
    default:
      return f::signaling(data + 1, size - 1);
  }
}
