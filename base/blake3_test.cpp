/*
 * Compares digests with the output of the external b3sum tool, then checks that split input and
 * longer output agree with the one-shot digest.
 */
#include "base/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/hex.hpp"

namespace tarnwick::base {
namespace {

// Reference digests come from the b3sum tool at test time, not from this implementation.
std::string b3sum_of(const Bytes& data) {
  auto path = std::filesystem::temp_directory_path() / ("tw_b3_" + std::to_string(data.size()));
  {
    // The inner scope closes and flushes the file before b3sum reads it.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sum) {
  // Sizes cross the chunk (1024) and SIMD batch boundaries.
  for (std::size_t size : {0u, 1u, 64u, 1023u, 1024u, 1025u, 8192u, 100000u}) {
    Bytes data(size);
    // The pattern's period does not divide 1024, so neighbouring chunks differ: the second starts
    // at 1024 % 251 = 20.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    std::string expected = b3sum_of(data);
    // A 32-byte digest prints as 64 hex digits; without the tool the string is empty and the test
    // stops here.
    ASSERT_EQ(expected.size(), 64u) << "b3sum not available";
    EXPECT_EQ(to_hex(blake3(data)), expected) << size;
  }
}

TEST(Blake3, IncrementalAndExtendedOutputAgree) {
  Bytes data(5000, 7);
  Blake3Hasher h;
  h.update(ByteView(data).first(1234)).update(ByteView(data).subspan(1234));
  EXPECT_EQ(h.finalize(), blake3(data));
  Bytes longer = h.finalize(64);
  auto short_digest = h.finalize();
  // Longer output extends the digest, so its first 32 bytes must match.
  EXPECT_TRUE(std::equal(short_digest.begin(), short_digest.end(), longer.begin()));
}

}  // namespace
}  // namespace tarnwick::base
