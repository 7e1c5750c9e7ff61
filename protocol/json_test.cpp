#include "protocol/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace tarnwick::protocol {
namespace {

using json::field;
using json::Presence;

// ---------------------------------------------------------------------------------------------
// The worked example: one record using every presence rule and value form.

enum class Color { Red, Green, DarkBlue };
constexpr auto json_schema(json::Tag<Color>) {
  return json::enumeration<Color>(
      "Color", {{Color::Red, "red"}, {Color::Green, "green"}, {Color::DarkBlue, "dark_blue"}});
}

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
  friend constexpr auto json_schema(json::Tag<Point>) {
    return json::record<Point>("Point", field("x", &Point::x), field("y", &Point::y));
  }
};

// Adjacently tagged: {"op":"move","args":{...}}.
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Move {
  Point to;
  std::optional<double> speed;
  bool operator==(const Move&) const = default;
  friend constexpr auto json_schema(json::Tag<Move>) {
    return json::record<Move>("Move", field("to", &Move::to), field("speed", &Move::speed));
  }
};
struct Label {
  std::string text;
  bool operator==(const Label&) const = default;
  friend constexpr auto json_schema(json::Tag<Label>) { return json::transparent(&Label::text); }
};
struct Command : std::variant<Stop, Move, Label> {
  using variant::variant;
  friend constexpr auto json_schema(json::Tag<Command>) {
    return json::adjacent<Command>("Command", "op", "args", json::unit<Stop>("stop"),
                                   json::fields<Move>("move"), json::newtype<Label>("label"));
  }
};

// Internally tagged: {"kind":"resize","cols":80,"rows":24}.
struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
  friend constexpr auto json_schema(json::Tag<Resize>) {
    return json::record<Resize>("Resize", field("cols", &Resize::cols),
                                field("rows", &Resize::rows));
  }
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct Event : std::variant<Resize, Close> {
  using variant::variant;
  friend constexpr auto json_schema(json::Tag<Event>) {
    return json::internal<Event>("Event", "kind", json::fields<Resize>("resize"),
                                 json::unit<Close>("close"));
  }
};

struct Sample {
  std::string name;                   // required
  std::optional<std::string> note;    // optional, written as null
  std::optional<std::uint32_t> hint;  // optional, left out when empty
  std::uint32_t limit = 100;          // defaulted to its member value
  std::string theme = "system";       // defaulted to the field's own default
  std::uint8_t level = 0;
  std::int64_t delta = 0;
  float ratio = 0;
  double weight = 0;
  base::Bytes payload;                    // array of numbers
  std::array<std::uint8_t, 4> key_hex{};  // lower-case hex
  base::Uuid id;
  base::UtcTime at{};
  Point origin;              // nested record
  std::vector<Point> path;   // vector of records
  Color color = Color::Red;  // enum by name
  Command command;           // adjacently tagged union
  Event event;               // internally tagged union
  bool operator==(const Sample&) const = default;

  friend constexpr auto json_schema(json::Tag<Sample>) {
    return json::record<Sample>(
        "Sample", field("name", &Sample::name), field("note", &Sample::note),
        field("hint", &Sample::hint, Presence::omitted),
        field("limit", &Sample::limit, Presence::defaulted),
        field("theme", &Sample::theme).defaults_to(+[] { return std::string("dark"); }),
        field("level", &Sample::level), field("delta", &Sample::delta),
        field("ratio", &Sample::ratio), field("weight", &Sample::weight),
        field("payload", &Sample::payload), field("key_hex", &Sample::key_hex),
        field("id", &Sample::id), field("at", &Sample::at), field("origin", &Sample::origin),
        field("path", &Sample::path), field("color", &Sample::color),
        field("command", &Sample::command), field("event", &Sample::event));
  }
};

Sample make_sample() {
  Sample s;
  s.name = "desk \"one\"\n";
  s.note = std::nullopt;
  s.hint = std::nullopt;
  s.limit = 7;
  s.theme = "light";
  s.level = 255;
  s.delta = -9223372036854775807 - 1;
  s.ratio = 0.1f;
  s.weight = 1e-7;
  s.payload = {0, 127, 255};
  s.key_hex = {0xde, 0xad, 0xbe, 0xef};
  s.id = *base::Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  s.at = base::UtcTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  s.origin = {-1, 2};
  s.path = {{1, 2}, {3, 4}};
  s.color = Color::DarkBlue;
  s.command = Move{{5, 6}, 0.5};
  s.event = Resize{80, 24};
  return s;
}

constexpr std::string_view kSampleJson =
    R"({"name":"desk \"one\"\n","note":null,"limit":7,"theme":"light","level":255,)"
    R"("delta":-9223372036854775808,"ratio":0.1,"weight":1e-7,"payload":[0,127,255],)"
    R"("key_hex":"deadbeef","id":"123e4567-e89b-12d3-a456-426614174000",)"
    R"("at":"2023-11-14T22:13:20.250Z","origin":{"x":-1,"y":2},)"
    R"("path":[{"x":1,"y":2},{"x":3,"y":4}],"color":"dark_blue",)"
    R"("command":{"op":"move","args":{"to":{"x":5,"y":6},"speed":0.5}},)"
    R"("event":{"kind":"resize","cols":80,"rows":24}})";

TEST(JsonRecord, WritesDeclarationOrderCompact) {
  EXPECT_EQ(json::write(make_sample()), kSampleJson);
}

TEST(JsonRecord, RoundTrips) {
  Sample s = make_sample();
  auto back = json::read<Sample>(json::write(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  s.hint = 3;
  s.note = "n";
  s.command = Stop{};
  s.event = Close{};
  auto text = json::write(s);
  EXPECT_NE(text.find(R"("hint":3)"), std::string::npos);
  EXPECT_NE(text.find(R"("command":{"op":"stop"})"), std::string::npos);
  EXPECT_NE(text.find(R"("event":{"kind":"close"})"), std::string::npos);
  back = json::read<Sample>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  s.command = Label{"hi"};
  back = json::read<Sample>(json::write(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

std::string without(std::string_view key) {
  // Removes `"key":value,` from the sample text (values here hold no commas except path etc.).
  std::string t(kSampleJson);
  auto pos = t.find("\"" + std::string(key) + "\":");
  auto end = t.find(",\"", pos);
  t.erase(pos, end + 1 - pos);
  return t;
}

TEST(JsonRecord, PresenceRules) {
  // Missing defaulted keys take their defaults; missing optional keys are empty.
  auto r = json::read<Sample>(without("limit"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->limit, 100u);
  r = json::read<Sample>(without("theme"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->theme, "dark");
  r = json::read<Sample>(without("note"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->note);
  // A missing required key, and null for a required or defaulted key, are errors.
  r = json::read<Sample>(without("level"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, json::ErrorKind::missing_field);
  EXPECT_EQ(r.error().text, "missing field `level`");
  std::string t(kSampleJson);
  t.replace(t.find("\"limit\":7"), 9, "\"limit\":null");
  r = json::read<Sample>(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid type: null, expected u32");
}

TEST(JsonRecord, KeysInAnyOrderAndUnknownKeysSkipped) {
  auto a = json::read<Point>(R"({"y":2,"zzz":{"deep":[1,{"a":null}]},"x":1})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (Point{1, 2}));
}

TEST(JsonRecord, DuplicateKeyRefused) {
  auto r = json::read<Point>(R"({"x":1,"y":2,"x":3})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `x` at line 1 column 16");
}

TEST(JsonRecord, ArrayForm) {
  auto r = json::read<Point>("[1,2]");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Point{1, 2}));
  r = json::read<Point>("[1]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid length 1, expected struct Point with 2 elements at line 1 column 3");
  r = json::read<Point>("[1,2,3]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "trailing characters at line 1 column 6");
  r = json::read<Point>("[1,2,]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "trailing comma at line 1 column 6");
}

TEST(JsonRecord, SortedAndPrettyWriting) {
  Move m{{5, 6}, std::nullopt};
  EXPECT_EQ(json::write(m, {.sort_keys = true}), R"({"speed":null,"to":{"x":5,"y":6}})");
  EXPECT_EQ(json::write(Command{m}, {.sort_keys = true}),
            R"({"args":{"speed":null,"to":{"x":5,"y":6}},"op":"move"})");
  EXPECT_EQ(json::write(m, {.pretty = true}),
            "{\n  \"to\": {\n    \"x\": 5,\n    \"y\": 6\n  },\n  \"speed\": null\n}");
  EXPECT_EQ(json::write(m, {.sort_keys = true, .pretty = true}),
            "{\n  \"speed\": null,\n  \"to\": {\n    \"x\": 5,\n    \"y\": 6\n  }\n}");
  EXPECT_EQ(json::write(std::vector<Point>{}, {.pretty = true}), "[]");
}

}  // namespace
}  // namespace tarnwick::protocol
