/*
 * Checks that a moved or adopted source ends up empty, that wiping clears bytes, and that
 * comparison handles unequal and empty inputs.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(Secret, MoveLeavesSourceEmptyAndKeepsContent) {
  Secret a(std::string_view("hunter2"));
  Secret b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from state is specified
  EXPECT_EQ(b.str(), "hunter2");
  Secret c = b.clone();
  EXPECT_TRUE(c == b);
  EXPECT_FALSE(c == Secret(std::string_view("hunter3")));
}

TEST(Secret, AdoptTakesStorageWithoutCopy) {
  Bytes raw = {9, 8, 7};
  const std::uint8_t* p = raw.data();
  Secret s = Secret::adopt(std::move(raw));
  // The same address shows that the buffer itself moved; a copy would have left the bytes in a
  // second place that Secret does not wipe.
  EXPECT_EQ(s.data(), p);
  EXPECT_TRUE(raw.empty());
}

TEST(Secret, SecureWipeZeroes) {
  std::uint8_t buf[4] = {1, 2, 3, 4};
  secure_wipe(buf, sizeof buf);
  for (auto b : buf) EXPECT_EQ(b, 0);
}

TEST(Secret, ConstantTimeEqualHandlesLengths) {
  EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
  EXPECT_FALSE(constant_time_equal(Bytes{1}, Bytes{1, 2}));
  EXPECT_TRUE(constant_time_equal(Bytes{1, 2}, Bytes{1, 2}));
}

}  // namespace
}  // namespace tarnwick::base
