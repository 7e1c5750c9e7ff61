// A short, deterministic run of the fuzz target bodies: seeds plus random mutations of them.
// Under the sanitizer build this is the input library's memory- and UB-safety check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/fuzz_targets.hpp"

namespace tarnwick::input::fuzz {
namespace {

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::string mutate(std::string s, const std::vector<std::string>& dictionary) {
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = s.empty() ? 0 : next() % (s.size() + 1);
      switch (next() % 4) {
        case 0:
          if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + next() % 3);
          break;
        case 1:
          s.insert(at, 1, static_cast<char>(next()));
          break;
        case 2:
          if (!s.empty()) s[std::min(at, s.size() - 1)] = static_cast<char>(next());
          break;
        default:
          s.insert(at, dictionary[next() % dictionary.size()]);
      }
    }
    return s;
  }

 private:
  std::uint64_t state_;
};

void run(int (*target)(const std::uint8_t*, std::size_t), const std::vector<std::string>& seeds,
         const std::vector<std::string>& dictionary, int rounds) {
  Mutator m(0x5EED);
  for (const auto& s : seeds) target(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (int i = 0; i < rounds; ++i) {
    std::string input = m.mutate(seeds[m.next() % seeds.size()], dictionary);
    target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

TEST(FuzzSmoke, TextDecode) {
  run(text_decode, {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "abc"},
      {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x7f", "\xc2\x85", "\x80", "\xff",
       std::string(40, 'x')},
      20000);
  // The decoder keeps what it was given and refuses what it must not type.
  EXPECT_EQ(decode_typeable_text("a\xc3\xa9", 32), (std::vector<char32_t>{U'a', U'\u00e9'}));
  for (const char* bad :
       {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x7f", "\xc2\x85", "\r", "\xe2\x82"}) {
    EXPECT_EQ(decode_typeable_text(bad, 32), std::nullopt) << bad;
  }
  EXPECT_EQ(decode_typeable_text(std::string(3, 'x'), 2), std::nullopt);
}

TEST(FuzzSmoke, InputEvent) {
  run(input_event,
      {R"({"input_kind":"key","data":{"code":"KeyC","text":"c","pressed":true,"repeat":false,)"
       R"("modifiers":{"shift":false,"ctrl":true,"alt":false,"meta":true}}})",
       R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":2,"norm_x":0.5,)"
       R"("norm_y":1e308}})",
       R"({"input_kind":"mouse","data":{"kind":"wheel","delta_x":-1e300,"delta_y":2.5,)"
       R"("precise":false}})",
       R"({"input_kind":"send_sas"})"},
      {"-1e308", "1e999", "NaN", "0.5", "\"MetaLeft\"", "\"ControlRight\"", "3", "4294967295",
       "\"move_relative\"", "\"lock_screen\""},
      20000);
}

}  // namespace
}  // namespace tarnwick::input::fuzz
