// libFuzzer target: the video receive merge (shard datagrams and whole stream frames).
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::video_merge(data, size);
}
