// A short, deterministic run of the fuzz target bodies: seeds plus random mutations of them.
// Under the sanitizer build this is the input library's memory- and UB-safety check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/fuzz_targets.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::input::fuzz {
namespace {

void run(std::string_view corpus, test_support::FuzzTarget target,
         const std::vector<std::string>& seeds, const std::vector<std::string>& dictionary,
         int rounds) {
  test_support::keep_seeds(corpus, seeds);
  test_support::run_text_fuzz(target, seeds, dictionary, rounds);
}

TEST(FuzzSmoke, TextDecode) {
  run("input/text_fuzz", text_decode, {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "abc"},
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
  run("input/event_fuzz", input_event,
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
