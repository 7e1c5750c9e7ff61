/*
 * Pins the texts and parsing rules that peers, saved data and links depend on, with literal inputs
 * and exact results. The enumeration tests check the wire and display texts, then set the strict
 * JSON reader against the lenient parsers, which take aliases and stray white space. The device id
 * tests go from key to id, through formatting and parsing, and then show that JSON skips the digit
 * check. The last test covers normalising and formatting temporary codes. The tests share no
 * state, so they run in any order.
 */
#include "protocol/types.hpp"

#include <gtest/gtest.h>

namespace tarnwick::protocol {
namespace {

// HubKind and HubMode are separate types whose common values must keep the same wire text. The
// number 6 also pins the position of ViaKeloProxy, so inserting an enumerator before it fails
// here.
TEST(Enumerations, WireAndDisplayTexts) {
  EXPECT_EQ(json::write(ConnectionPath::ViaKeloProxy), "\"via_kelo_proxy\"");
  EXPECT_EQ(display_text(ConnectionPath::ViaKeloProxy), "ViaKeloProxy");
  EXPECT_EQ(static_cast<int>(ConnectionPath::ViaKeloProxy), 6);
  EXPECT_EQ(wire_text(CodecKind::KeloTile), "kelotile");
  EXPECT_EQ(display_text(CodecKind::KeloTile), "KeloTile");
  EXPECT_EQ(wire_text(RuntimePrivilegeMode::ElevatedPortable), "elevated_portable");
  EXPECT_EQ(wire_text(HubMode::DirectOnly), "direct_only");
  EXPECT_EQ(wire_text(HubKind::BuiltIn), wire_text(HubMode::BuiltIn));
  EXPECT_EQ(wire_text(HubKind::SelfHosted), wire_text(HubMode::SelfHosted));
  // "direct_only" is a HubMode text; HubKind has no such value and must refuse it.
  EXPECT_FALSE(json::read<HubKind>(std::string_view("\"direct_only\"")));
}

// Every value of every table reads back from its own text.
template <class E>
void expect_round_trips() {
  // The names come from the schema itself, so a value added to a table is covered without a change
  // here. A failed ASSERT leaves only this helper, and the enumerations after it are still
  // checked.
  for (const auto& t : json::schema_of<E>.names) {
    auto v = json::read<E>("\"" + std::string(t) + "\"");
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(wire_text(*v), t);
    EXPECT_EQ(json::write(*v), "\"" + std::string(t) + "\"");
  }
}

// The list is kept by hand: a new enumeration needs its own call.
TEST(Enumerations, RoundTripEveryValue) {
  expect_round_trips<OsKind>();
  expect_round_trips<KeyframeReason>();
  expect_round_trips<SessionMode>();
  expect_round_trips<AuthMode>();
  expect_round_trips<ConnectionPath>();
  expect_round_trips<CodecKind>();
  expect_round_trips<PixelFormat>();
  expect_round_trips<QualityPreset>();
  expect_round_trips<KeymapMode>();
  expect_round_trips<HubMode>();
  expect_round_trips<HubKind>();
  expect_round_trips<RuntimePrivilegeMode>();
}

// A value may be a plain string or an object with that one key and null. Case matters, and a
// second key is refused.
TEST(Enumerations, StrictJsonReader) {
  struct Case {
    std::string_view json;
    std::optional<SessionMode> value;
    std::string_view error;
  };
  // Columns count from 1 and point at the last character read: in "desktop" with its quotes that
  // is the closing quote, column 9. With two keys it is the end of the first null, column 12,
  // before the comma.
  const Case cases[] = {
      {R"("view")", SessionMode::View, ""},
      {R"({"view":null})", SessionMode::View, ""},
      {R"( { "view" : null } )", SessionMode::View, ""},
      {R"("desktop")", std::nullopt,
       "unknown variant `desktop`, expected one of `control`, `view`, `file`, `terminal`, "
       "`forward` at line 1 column 9"},
      {R"("View")", std::nullopt,
       "unknown variant `View`, expected one of `control`, `view`, `file`, `terminal`, "
       "`forward` at line 1 column 6"},
      {R"({"view":1})", std::nullopt,
       "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"view":null,"file":null})", std::nullopt, "expected value at line 1 column 12"},
      {R"({})", std::nullopt, "expected value at line 1 column 2"},
      {"1", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::read<SessionMode>(c.json);
    if (c.value) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
  // "unknown" is an ordinary value of OsKind and no fallback: "darwin" is an error and does not
  // become Unknown.
  EXPECT_FALSE(json::read<OsKind>(std::string_view("\"macOS\"")));
  EXPECT_FALSE(json::read<OsKind>(std::string_view("\"darwin\"")));
  EXPECT_EQ(json::read<OsKind>(std::string_view("\"unknown\"")), OsKind::Unknown);
  // With two values the message says "A or B" without "one of". The text field is compared here,
  // which carries no line and column.
  auto two = json::read<KeymapMode>(std::string_view("\"raw\""));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text,
            "unknown variant `raw`, expected `smart_cross_platform` or `physical_raw`");
}

TEST(Enumerations, LenientParsers) {
  struct Case {
    std::string_view text;
    std::optional<SessionMode> mode;
  };
  // Aliases match whole words only, so "views" and "port-forward" fail. Some literals are split
  // because a hex escape would swallow a following f, E or digit.
  const Case modes[] = {
      {" View-Only ", SessionMode::View},
      {"DESKTOP", SessionMode::Control},
      {"Pty", SessionMode::Terminal},
      {"Tunnel", SessionMode::Forward},
      {"\xE3\x80\x80"
       "files\xC2\xA0",
       SessionMode::File},  // ideographic and no-break spaces
      {"", std::nullopt},
      {"views", std::nullopt},
      {"port-forward", std::nullopt},
      {"read_only", std::nullopt},
      {"V\xC4\xB0"
       "EW",
       std::nullopt},  // dotted capital I is not folded
  };
  for (const auto& c : modes) {
    EXPECT_EQ(session_mode_from_str_lossy(c.text), c.mode) << c.text;
  }
  // Aliases are listed per value: a hyphen works in "Self-Hosted" but not in "built-in".
  EXPECT_EQ(hub_kind_from_str_lossy("Self-Hosted"), HubKind::SelfHosted);
  EXPECT_EQ(hub_kind_from_str_lossy("custom\n"), HubKind::SelfHosted);
  EXPECT_EQ(hub_kind_from_str_lossy("OFFICIAL"), HubKind::BuiltIn);
  EXPECT_EQ(hub_kind_from_str_lossy("managed"), HubKind::BuiltIn);
  EXPECT_EQ(hub_kind_from_str_lossy("built-in"), std::nullopt);
}

TEST(DeviceId, FromPubkey) {
  std::array<std::uint8_t, 32> key{};
  auto zero = DeviceId::from_pubkey(key);
  EXPECT_EQ(zero.as_str(), "210592933");
  EXPECT_EQ(zero.formatted(), "210 592 933");
  // The bytes 0 to 31 give a second fixed id. A change in the derivation would give hosts new ids,
  // and these literals catch it.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(DeviceId::from_pubkey(key).as_str(), "785628869");
}

TEST(DeviceId, DerivedIdsAreNineDigitsThatParseBack) {
  std::array<std::uint8_t, 32> key{};
  // A fixed start value makes the 2000 keys the same in each run.
  std::uint64_t state = 0x243F6A8885A308D3ULL;
  for (int i = 0; i < 2000; ++i) {
    for (auto& b : key) {
      // Unsigned overflow wraps by definition. The top byte is used because the low bits of such a
      // generator repeat after short periods.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(state >> 56);
    }
    const DeviceId id = DeviceId::from_pubkey(key);
    ASSERT_EQ(id.as_str().size(), 9u);
    // The smallest id is 100000000 and the largest 899999999 + 100000000 = 999999999, so there is
    // no leading zero.
    ASSERT_NE(id.as_str()[0], '0');
    auto back = DeviceId::parse(id.formatted());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
    EXPECT_EQ(json::read<DeviceId>(json::write(id)), id);
  }
}

TEST(DeviceId, Parse) {
  const char* accepted[] = {"123-456-789",
                            "123 456 789",
                            "123\t456\t789",
                            "1 2 3 4 5 6 7 8 9",
                            "123\xC2\xA0"
                            "456\xC2\xA0"
                            "789",
                            "123\xE3\x80\x80"
                            "456\xE3\x80\x80"
                            "789",
                            " 123456789\n"};
  for (const char* text : accepted) {
    auto id = DeviceId::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->as_str(), "123456789");
  }
  // Parsing checks the shape only: this id is accepted although from_pubkey cannot produce it.
  EXPECT_EQ(DeviceId::parse("000000000")->as_str(), "000000000");
  const char* refused[] = {"12345678",
                           "1234567890",
                           "123_456_789",
                           "123.456.789",
                           " 12345678 ",
                           "",
                           ("\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93"
                            "456789")};  // full-width 123
  for (const char* text : refused) {
    auto id = DeviceId::parse(text);
    ASSERT_FALSE(id) << text;
    // The error keeps the text as given, so " 12345678 " still has its spaces.
    EXPECT_EQ(id.error(), ProtocolError::invalid_device_id(text));
    EXPECT_EQ(id.error().message(), std::string("invalid 9-digit device id: ") + text);
  }
}

TEST(DeviceId, JsonIsAnUncheckedString) {
  EXPECT_EQ(json::write(DeviceId::parse("123456789").value()), "\"123456789\"");
  auto odd = json::read<DeviceId>(std::string_view("\"not-an-id\""));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->as_str(), "not-an-id");
  EXPECT_EQ(odd->formatted(), "not-an-id");
  // A bare JSON number is refused even with nine digits.
  EXPECT_FALSE(json::read<DeviceId>(std::string_view("123456789")));
}

TEST(EphemeralCode, NormalizeAndFormat) {
  for (const char* text : {"abcd-2345", "AB CD 23 45", "a b c d 2 3 4 5", "ABCD2345"}) {
    EXPECT_EQ(normalize_ephemeral_code(text), "ABCD2345") << text;
  }
  // "ABCD_234" has the right length but a wrong character. The accented code fills eight bytes
  // with seven characters, so counting bytes alone would not refuse it.
  for (const char* text : {"ABCD234", "ABCD23456", "ABCD_234",
                           "ABC\xC3\xA9"
                           "234",
                           ""}) {
    EXPECT_EQ(normalize_ephemeral_code(text), std::nullopt) << text;
  }
  EXPECT_EQ(normalize_ephemeral_code("01IL0O01"), "01IL0O01");
  EXPECT_EQ(format_ephemeral_code("abcd2345"), "ABCD-2345");
  EXPECT_EQ(format_ephemeral_code("ABCD-2345"), "ABCD-2345");
  // Text that is no code keeps its inner '-', and only a-z is capitalised, so the accented letter
  // stays as it is.
  EXPECT_EQ(format_ephemeral_code(" abc-de "), "ABC-DE");
  EXPECT_EQ(format_ephemeral_code("\xE3\x80\x80x\xC3\xA9 "), "X\xC3\xA9");
}

}  // namespace
}  // namespace tarnwick::protocol
