/*
 * Exercises random creation, the accepted text forms and the exact error texts. Parsed values are
 * compared through `to_string`, so these tests cover reading and writing together.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarnwick::base {
namespace {

TEST(Uuid, RandomV4HasVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::random_v4();
    std::string s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    // In the hyphenated text, index 14 is the first digit of byte 6, the version, and index 19 the
    // first digit of byte 8, whose two top bits hold the variant.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesEveryStandardForm) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (auto text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                    "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                    "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                    "uRn:UuId:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->to_string(), canonical);
  }
  // The error texts fix the counting rules: character positions start at 1 and include the prefix,
  // while group numbers start at 0, so the short last group is number 4.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "invalid length: found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1426f-9247-bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044_10b1-426f-9247-bb680e5fe0c8", "invalid character: found `_` at 9"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 1"},
      {"urn:uuid:g7e5504410b1426f9247bb680e5fe0c8", "invalid character: found `g` at 10"},
  };
  for (const auto& b : bad) {
    auto r = Uuid::parse(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace tarnwick::base
