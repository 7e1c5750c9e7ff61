/*
 * Tests the JSON reader and writer by comparing values, output text and the wording and position
 * of errors with fixed expectations. The small types at the top describe themselves to the library
 * through json_schema functions, and Sample gathers several of them into one record that
 * make_sample fills and kSampleJson spells out; the schema and those two have to change together.
 * After the whole-record tests come tables of bad input run through expect_errors, comparisons of
 * two ways to handle the same bytes, number round trips, and unions whose tag may come before or
 * after its content. The tests share only constants and stateless helpers, so they can run in any
 * order.
 */
#include "protocol/json.hpp"
#include "protocol/fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

namespace tarnwick::protocol {
namespace {

using json::field;
using json::Presence;

// ---------------------------------------------------------------------------------------------
// The worked example: one record using every presence rule and value form.

enum class Color { Red, Green, DarkBlue };
// An enum cannot hold a friend function, so this one is free. It must stay in the namespace of
// Color, where argument-dependent lookup on json::Tag<Color> finds it. The order of the table
// shows in error texts: "expected one of `red`, `green`, `dark_blue`".
constexpr auto json_schema(json::Tag<Color>) {
  return json::enumeration<Color>(
      "Color", {{Color::Red, "red"}, {Color::Green, "green"}, {Color::DarkBlue, "dark_blue"}});
}

// The schema is a friend defined inside the struct, so ordinary name lookup does not see it; it is
// found because Point is a template argument of the json::Tag parameter.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
  // The order of the field calls fixes both the order of keys on writing and the positions in the
  // array form: "[1,2]" reads as x = 1, y = 2. Swapping them would change both.
  friend constexpr auto json_schema(json::Tag<Point>) {
    return json::record<Point>("Point", field("x", &Point::x), field("y", &Point::y));
  }
};

// Adjacently tagged: {"op":"move","args":{...}}.
struct Stop {
  // Needs no schema of its own: it holds no data, and Command lists it as a unit, so it is written
  // as the tag alone, {"op":"stop"}.
  bool operator==(const Stop&) const = default;
};
struct Move {
  Point to;
  // With no presence rule given, an empty value is written as null, and the reader takes either
  // null or a missing key as empty.
  std::optional<double> speed;
  bool operator==(const Move&) const = default;
  friend constexpr auto json_schema(json::Tag<Move>) {
    return json::record<Move>("Move", field("to", &Move::to), field("speed", &Move::speed));
  }
};
struct Label {
  std::string text;
  bool operator==(const Label&) const = default;
  // Transparent means no object is put around the text: inside a Command the value is "args":"hi",
  // not "args":{"text":"hi"}.
  friend constexpr auto json_schema(json::Tag<Label>) { return json::transparent(&Label::text); }
};
// Deriving from the variant makes the union a type of its own to which a schema can be attached,
// while the inherited constructors still allow assignments such as s.command = Stop{}. A
// default-constructed Command holds Stop, the first alternative.
struct Command : std::variant<Stop, Move, Label> {
  using variant::variant;
  friend constexpr auto json_schema(json::Tag<Command>) {
    // Each alternative states what its "args" holds: nothing for unit, a record for fields, one
    // wrapped value for newtype. The order here is also the order in which the unknown-variant
    // error lists the names.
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
// The tag sits among the fields of the chosen alternative, so there is no separate content key. A
// default Event holds Resize with both sizes zero.
struct Event : std::variant<Resize, Close> {
  using variant::variant;
  friend constexpr auto json_schema(json::Tag<Event>) {
    return json::internal<Event>("Event", "kind", json::fields<Resize>("resize"),
                                 json::unit<Close>("close"));
  }
};

// The member initialisers matter to reading as well: a key marked Presence::defaulted that is
// missing from the input takes the value of its member initialiser, so changing limit = 100
// changes what old input means.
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

  // The theme default "dark" differs on purpose from the member's "system", so that a test can
  // tell which of the two was used. The unary plus turns the lambda into a plain function pointer.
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

// The values lean towards edges: a string with quotes and a newline, the largest level, the
// smallest delta, and fractions that need shortest-digits printing. The defaulted fields get
// values other than their defaults, so a round trip that lost them would be noticed.
Sample make_sample() {
  Sample s;
  s.name = "desk \"one\"\n";
  s.note = std::nullopt;
  // Left empty so that the omitted rule shows: kSampleJson has no "hint" key at all, while the
  // equally empty note appears as null.
  s.hint = std::nullopt;
  s.limit = 7;
  s.theme = "light";
  s.level = 255;
  // Written as a subtraction because 9223372036854775808 does not fit in a signed 64-bit integer,
  // so the smallest value cannot be spelled as one negated literal.
  s.delta = -9223372036854775807 - 1;
  s.ratio = 0.1f;
  s.weight = 1e-7;
  s.payload = {0, 127, 255};
  s.key_hex = {0xde, 0xad, 0xbe, 0xef};
  s.id = *base::Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  // 1700000000 seconds after 1970 is 2023-11-14T22:13:20Z; the extra 250 ms give the ".250Z" in
  // the expected text.
  s.at = base::UtcTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  s.origin = {-1, 2};
  s.path = {{1, 2}, {3, 4}};
  s.color = Color::DarkBlue;
  s.command = Move{{5, 6}, 0.5};
  s.event = Resize{80, 24};
  return s;
}

// The raw literals join without any space between them, and the backslashes inside are JSON
// escapes, not C++ ones. Other tests cut or patch this text by searching for pieces such as
// "limit":7 and "rows":24, so those pieces must stay present and spelled this way.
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
  // The streamed part of a gtest assertion is evaluated only when the assertion fails, so error()
  // is not called on a successful result here or in the tests below.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // The second pass takes the other branch of what the sample leaves open: both optionals filled,
  // and both unions holding an alternative without data.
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

// Works only for a key that is not the last and whose value does not contain a comma followed by a
// quote. For "limit" the cut starts at its opening quote and runs through the comma after 7, ten
// characters, so "theme" follows directly. An absent key makes erase throw std::out_of_range.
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
  // The field's own default wins over the member initialiser; "system" here would mean that
  // defaults_to was ignored.
  EXPECT_EQ(r->theme, "dark");
  r = json::read<Sample>(without("note"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->note);
  // A missing required key, and null for a required or defaulted key, are errors.
  r = json::read<Sample>(without("level"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, json::ErrorKind::missing_field);
  // text holds the bare wording; message() adds the " at line L column C" part where a position is
  // known.
  EXPECT_EQ(r.error().text, "missing field `level`");
  std::string t(kSampleJson);
  // The 9 is the length of "limit":7 with its quotes. A default stands in for a missing key only,
  // so an explicit null still goes to the u32 reader and is refused.
  t.replace(t.find("\"limit\":7"), 9, "\"limit\":null");
  r = json::read<Sample>(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid type: null, expected u32");
}

// The unknown value holds nested arrays and objects, so skipping it has to find its matching end
// before "x" can be read.
TEST(JsonRecord, KeysInAnyOrderAndUnknownKeysSkipped) {
  auto a = json::read<Point>(R"({"y":2,"zzz":{"deep":[1,{"a":null}]},"x":1})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (Point{1, 2}));
}

TEST(JsonRecord, DuplicateKeyRefused) {
  auto r = json::read<Point>(R"({"x":1,"y":2,"x":3})");
  ASSERT_FALSE(r);
  // Column 16 is the closing quote of the second "x": the repeat is refused as soon as the key is
  // read, before its value.
  EXPECT_EQ(r.error().message(), "duplicate field `x` at line 1 column 16");
}

TEST(JsonRecord, ArrayForm) {
  // A record also reads from an array that lists its fields in schema order. The length must match
  // exactly: a short array is reported as a wrong length, while a surplus element counts as
  // trailing characters at its first byte, column 6 in "[1,2,3]".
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

// Sorting applies at each level and to the tag too: "args" comes before "op", so sorted output
// puts a union's content ahead of its tag, and the reader has to cope with that order.
TEST(JsonRecord, SortedAndPrettyWriting) {
  Move m{{5, 6}, std::nullopt};
  EXPECT_EQ(json::write(m, {.sort_keys = true}), R"({"speed":null,"to":{"x":5,"y":6}})");
  EXPECT_EQ(json::write(Command{m}, {.sort_keys = true}),
            R"({"args":{"speed":null,"to":{"x":5,"y":6}},"op":"move"})");
  EXPECT_EQ(json::write(m, {.pretty = true}),
            "{\n  \"to\": {\n    \"x\": 5,\n    \"y\": 6\n  },\n  \"speed\": null\n}");
  EXPECT_EQ(json::write(m, {.sort_keys = true, .pretty = true}),
            "{\n  \"speed\": null,\n  \"to\": {\n    \"x\": 5,\n    \"y\": 6\n  }\n}");
  // An empty container stays on one line even with pretty set.
  EXPECT_EQ(json::write(std::vector<Point>{}, {.pretty = true}), "[]");
}

// ---------------------------------------------------------------------------------------------
// Reader rules and error texts. Columns count the bytes before the position on its line.

struct ErrorCase {
  std::string_view json;
  std::string_view message;
};

// ASSERT_FALSE returns from this helper only, not from the test that called it: an input that
// unexpectedly parses ends its own table, and the calling test goes on. The message is compared
// whole, position included.
template <class T>
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    auto r = json::read<T>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
}

TEST(JsonReader, MalformedText) {
  // A column takes in the offending byte: in {"x":01 the second digit is byte 7, so the error is
  // at column 7, and at the end of input the column equals the bytes on that line. The "z" rows
  // show that the value of an unknown key is still checked for syntax although it is thrown away.
  // The 1e999 row fails as a number before its type is compared with i32.
  expect_errors<Point>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"x":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x" 1})", "expected `:` at line 1 column 6"},
      {R"({"x":1 "y":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"x":1,})", "trailing comma at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"x":01,"y":2})", "invalid number at line 1 column 7"},
      {R"({"x":-,"y":2})", "invalid number at line 1 column 7"},
      {R"({"x":1.,"y":2})", "invalid number at line 1 column 8"},
      {R"({"x":1e,"y":2})", "invalid number at line 1 column 8"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
      {R"({"x":1,"y":2}x)", "trailing characters at line 1 column 14"},
      {"{\"x\":1,\"y\":2}\n\n  {}", "trailing characters at line 3 column 3"},
      {R"({"x":1,"y":2,"z":[1,,2]})", "expected value at line 1 column 21"},
      {R"({"x":1,"y":2,"z":[1 2]})", "expected `,` or `]` at line 1 column 21"},
      {R"({"x":1,"y":2,"z":"\q"})", "invalid escape at line 1 column 20"},
      {R"({"x":1e999,"y":2})", "number out of range at line 1 column 10"},
      {"{\"x\":1,\n\"y\":@}", "expected value at line 2 column 5"},
  });
  // Surrounding white space is fine.
  EXPECT_TRUE(json::read<Point>(" \t\r\n{\"x\":1,\"y\":2}\n "));
}

TEST(JsonReader, ValueKindsAndRanges) {
  // A fraction or an exponent makes a number a floating point, even where its value is whole, as
  // in 1e2; so does -0, whose sign an integer would lose. Whole numbers outside the range are an
  // "invalid value" instead of an "invalid type". Scalars are reported after they are read, so
  // true ends at column 9, but arrays and objects are reported before their opening bracket, at
  // column 5.
  expect_errors<Point>({
      {R"({"x":1})", "missing field `y` at line 1 column 7"},
      {R"({"x":"1","y":2})", "invalid type: string \"1\", expected i32 at line 1 column 8"},
      {R"({"x":1.5,"y":2})", "invalid type: floating point `1.5`, expected i32 at line 1 column 8"},
      {R"({"x":1e2,"y":2})",
       "invalid type: floating point `100.0`, expected i32 at line 1 column 8"},
      {R"({"x":-0,"y":2})", "invalid type: floating point `-0.0`, expected i32 at line 1 column 7"},
      {R"({"x":2147483648,"y":2})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
      {R"({"x":-2147483649,"y":2})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
      {R"({"x":true,"y":2})", "invalid type: boolean `true`, expected i32 at line 1 column 9"},
      {R"({"x":null,"y":2})", "invalid type: null, expected i32 at line 1 column 9"},
      {R"({"x":[1],"y":2})", "invalid type: sequence, expected i32 at line 1 column 5"},
      {R"({"x":{},"y":2})", "invalid type: map, expected i32 at line 1 column 5"},
      {R"("str")", "invalid type: string \"str\", expected struct Point at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct Point at line 1 column 1"},
  });
  EXPECT_EQ(json::read<std::int32_t>(std::string_view("-2147483648")), -2147483648);
  EXPECT_EQ(json::read<std::uint64_t>(std::string_view("18446744073709551615")),
            18446744073709551615ULL);
  // One past the largest u64 no longer fits an integer and is taken as a double, hence the
  // floating point wording. -1 does fit an integer, so it is refused for its value and not for its
  // type.
  expect_errors<std::uint64_t>({
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
  });
  EXPECT_EQ(json::read<std::int64_t>(std::string_view("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  expect_errors<std::int8_t>(
      {{"128", "invalid value: integer `128`, expected i8 at line 1 column 3"},
       {"-129", "invalid value: integer `-129`, expected i8 at line 1 column 4"}});
  // Floats take any number; a string is never a number nor a number a string.
  EXPECT_EQ(json::read<double>(std::string_view("5")), 5.0);
  // A number too small for a double underflows to zero and is accepted, unlike 1e999, which is
  // refused. The comparison holds for either sign, since -0.0 == 0.0.
  EXPECT_EQ(json::read<double>(std::string_view("-1e-400")), 0.0);
  expect_errors<double>({{"\"5\"", "invalid type: string \"5\", expected f64 at line 1 column 3"}});
  expect_errors<std::string>(
      {{"5", "invalid type: integer `5`, expected a string at line 1 column 1"}});
  expect_errors<bool>({{"0", "invalid type: integer `0`, expected a boolean at line 1 column 1"}});
}

TEST(JsonReader, ByteSequences) {
  EXPECT_EQ(json::read<base::Bytes>(std::string_view("[0,127,255]")), (base::Bytes{0, 127, 255}));
  EXPECT_EQ(json::read<base::Bytes>(std::string_view("[]")), base::Bytes{});
  // An element that is out of range is reported with its own position, as in any other number, and
  // a string is refused whatever its text holds.
  expect_errors<base::Bytes>({
      {"[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"[1,\"2\"]", "invalid type: string \"2\", expected u8 at line 1 column 6"},
      {"\"AAEC\"", "invalid type: string \"AAEC\", expected a sequence at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
  });
  EXPECT_EQ(json::write(base::Bytes{}), "[]");
}

// Bytes are read and written in one pass where the text is plain; the answer, and any error,
// must be the element-by-element one, which a vector of the fuzz target's octet still takes.
using fuzz::FuzzOctet;

TEST(JsonReader, ByteSequencesReadAsNumbersElementByElement) {
  // Reads the text both ways and compares the outcome: first whether both succeed, then either the
  // full error message or the values. The octet reader sets the answer, so the texts below need no
  // expected results. SCOPED_TRACE adds the text to a failure message, and a failed ASSERT leaves
  // only this lambda.
  const auto check = [](const std::string& text) {
    SCOPED_TRACE(text);
    const auto bytes = json::read<base::Bytes>(std::string_view(text));
    const auto octets = json::read<std::vector<FuzzOctet>>(std::string_view(text));
    ASSERT_EQ(bool(bytes), bool(octets));
    if (!octets) {
      EXPECT_EQ(bytes.error().message(), octets.error().message());
      return;
    }
    base::Bytes want;
    for (const FuzzOctet o : *octets) want.push_back(o.v);
    EXPECT_EQ(*bytes, want);
  };
  // Covers spacing between elements, leading zeros, fractions and exponents, numbers of three and
  // four digits, signs, misplaced commas, cut-off input and elements of other kinds.
  for (const char* text :
       {"[0,1,9,10,99,100,255]", " [ 7 , 8 ,\n9\t,\r10 ] ", "[]", "[ ]", "[0]", "[01]", "[00]",
        "[1.0]", "[1e2]", "[1E2]", "[2550]", "[256]", "[999]", "[-0]", "[+1]", "[1,]", "[,1]",
        "[1 2]", "[1,,2]", "[1", "[1,", "[", "[1]]", "[1,2]x", "[1,-]", "[1,true]", "[\"1\"]",
        "[1,null]", "[3,[4]]", "{\"a\":1}"}) {
    check(text);
  }
  // And texts made of the characters that decide between the two ways.
  std::mt19937 gen(7);
  const std::string_view alphabet = "[]0123456789,-.eE \n";
  for (int i = 0; i < 20000; ++i) {
    std::string text = "[";
    // Gives 0 to 11 characters after the opening bracket, so many texts end early or are
    // malformed. The fixed seed and the plain modulo make the same texts on each run and platform,
    // which keeps a failure repeatable.
    const int n = static_cast<int>(gen() % 12);
    for (int k = 0; k < n; ++k) text += alphabet[gen() % alphabet.size()];
    check(text);
  }
}

TEST(JsonWriter, ByteSequencesAsNumbers) {
  std::mt19937 gen(11);
  for (const bool pretty : {false, true}) {
    // The lengths cover no element, no comma, one comma, and a run long enough to hold each byte
    // value.
    for (const std::size_t n : {0u, 1u, 2u, 300u}) {
      base::Bytes bytes(n);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
      // Overwrites the first 256 bytes with 0 to 255, so that numbers of one, two and three digits
      // all occur whatever the generator gave; the last 44 stay random.
      if (n == 300) std::iota(bytes.begin(), bytes.begin() + 256, 0);
      std::vector<FuzzOctet> octets;
      for (const auto b : bytes) octets.push_back(FuzzOctet{b});
      const json::WriteOptions options{.pretty = pretty};
      EXPECT_EQ(json::write(bytes, options), json::write(octets, options));
      // Inside an array, after a comma.
      EXPECT_EQ(json::write(std::vector<base::Bytes>{bytes, bytes}, options),
                json::write(std::vector<std::vector<FuzzOctet>>{octets, octets}, options));
    }
  }
}

TEST(JsonReader, StringsAndEscapes) {
  auto s = json::read<std::string>(std::string_view(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00")"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  expect_errors<std::string>({
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
  });
  // The writer escapes only what it must and keeps the text valid UTF-8.
  EXPECT_EQ(json::write(std::string("\x01\x1f\"\\/\xC3\xA9\x7F")),
            "\"\\u0001\\u001f\\\"\\\\/\xC3\xA9\x7F\"");
  // The literal is split because b is a hex digit and would otherwise become part of the \xFF
  // escape. A byte that is not valid UTF-8 is replaced on writing by U+FFFD, the bytes EF BF BD,
  // so the string does not round-trip.
  EXPECT_EQ(json::write(std::string("a\xFF"
                                    "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonReader, NestingLimit) {
  // Builds n opening brackets followed by n closing ones, which is n levels deep: 127 levels pass,
  // and the 128th opening bracket is the one refused, at column 128.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::reformat(nested(127), {}));
  auto deep = json::reformat(nested(128), {});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  // A typed reader stops at the same depth.
  using Deep = std::vector<std::vector<std::vector<std::uint8_t>>>;
  EXPECT_TRUE(json::read<Deep>(std::string_view("[[[1]]]")));
  // Skipped values are not limited and cost no stack.
  std::string skipped = R"({"x":1,"zz":)" + nested(100000) + R"(,"y":2})";
  EXPECT_TRUE(json::read<Point>(skipped));
  std::string unterminated = R"({"x":1,"zz":)" + std::string(100000, '[');
  // Input that ends inside a skipped value is reported as end of input, not as too deep, even with
  // 100000 brackets open.
  EXPECT_EQ(json::read<Point>(unterminated).error().kind, json::ErrorKind::eof);
}

TEST(JsonReader, FixedHexUuidTimeRaw) {
  using Key = std::array<std::uint8_t, 4>;
  // Upper-case digits are read too, though the sample shows that the writer uses lower case.
  EXPECT_EQ(json::read<Key>(std::string_view("\"DEADbeef\"")), (Key{0xde, 0xad, 0xbe, 0xef}));
  // A std::array of bytes must be a string with exactly two digits per byte, so 7 digits fail for
  // 4 bytes. Unlike base::Bytes, it does not accept an array of numbers.
  expect_errors<Key>({
      {"\"deadbee\"",
       "invalid value: string \"deadbee\", expected 8 hex digits at line 1 column 9"},
      {"\"deadbeeg\"",
       "invalid value: string \"deadbeeg\", expected 8 hex digits at line 1 column 10"},
      {"[1,2,3,4]", "invalid type: sequence, expected a hex string at line 1 column 0"},
  });

  const std::string canonical = "123e4567-e89b-12d3-a456-426614174000";
  // Capitals, no hyphens, braces and the urn prefix are all read, and each form is written back in
  // the one canonical spelling.
  for (std::string form : {canonical, std::string("123E4567-E89B-12D3-A456-426614174000"),
                           std::string("123e4567e89b12d3a456426614174000"), "{" + canonical + "}",
                           "urn:uuid:" + canonical}) {
    auto u = json::read<base::Uuid>("\"" + form + "\"");
    ASSERT_TRUE(u) << form << ": " << u.error().message();
    EXPECT_EQ(json::write(*u), "\"" + canonical + "\"");
  }
  auto bad = json::read<base::Uuid>(std::string_view("\"123\""));
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this checks a prefix; what follows the
  // colon is left open.
  EXPECT_EQ(bad.error().text.rfind("UUID parsing failed: ", 0), 0u) << bad.error().text;
  EXPECT_EQ(json::read<base::Uuid>(std::string_view("1")).error().text,
            "invalid type: integer `1`, expected a formatted UUID string");

  auto t = json::read<base::UtcTime>(std::string_view("\"2024-01-02T05:04:05.5+02:00\""));
  ASSERT_TRUE(t) << t.error().message();
  // The offset is applied and not kept: 05:04:05.5 at +02:00 becomes 03:04:05.500Z, with three
  // digits of fraction.
  EXPECT_EQ(json::write(*t), "\"2024-01-02T03:04:05.500Z\"");
  EXPECT_FALSE(json::read<base::UtcTime>(std::string_view("\"yesterday\"")));
  // A well-formed time can still lie beyond what the type holds. That is an error of its own,
  // while the end of 2261 is still accepted.
  EXPECT_EQ(json::read<base::UtcTime>(std::string_view("\"9999-12-31T23:59:59Z\"")).error().text,
            "input is out of range");
  EXPECT_TRUE(json::read<base::UtcTime>(std::string_view("\"2261-12-31T23:59:59Z\"")));

  auto raw = json::read<json::RawJson>(std::string_view(" {\"a\": [1, {\"b\":null}]} "));
  ASSERT_TRUE(raw);
  // Spaces around the value are dropped and those inside it are kept. The writer then copies the
  // text as it stands, so the space after "a": survives even in compact output.
  EXPECT_EQ(raw->text, "{\"a\": [1, {\"b\":null}]}");
  EXPECT_EQ(json::write(std::vector<json::RawJson>{*raw, {"7"}}), "[{\"a\": [1, {\"b\":null}]},7]");
  EXPECT_FALSE(json::read<json::RawJson>(std::string_view("{\"a\":}")));
}

TEST(JsonWriter, Floats) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Each value is written with the fewest digits that read back the same, with .0 added to whole
  // numbers in plain form. The rows on both sides of each switch fix where the exponent form takes
  // over: 1e15 and 0.00001 are plain, 1e16 and 1e-6 are not. NaN and the infinities have no JSON
  // number and become null.
  const Case cases[] = {
      {0.5, "0.5"},           {1.0, "1.0"},         {1e-7, "1e-7"},
      {-0.0, "-0.0"},         {0.0, "0.0"},         {1e15, "1000000000000000.0"},
      {1e16, "1e16"},         {1.5e300, "1.5e300"}, {5e-324, "5e-324"},
      {0.00001, "0.00001"},   {0.000001, "1e-6"},   {123456.789, "123456.789"},
      {std::nan(""), "null"}, {INFINITY, "null"},   {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.value), c.text) << c.value;
  EXPECT_EQ(json::write(0.1f), "0.1");
  // Widening turns the float into a double before the digits are chosen, so the rounding error of
  // 0.1f becomes visible.
  EXPECT_EQ(json::write(0.1f, {.widen_f32 = true}), "0.10000000149011612");
  EXPECT_EQ(json::write(1e10f), "10000000000.0");
  // A float changes to the exponent form earlier than a double does: 1e13 is still plain as a
  // double, since even 1e15 is.
  EXPECT_EQ(json::write(1e13f), "1e13");
  EXPECT_EQ(json::write(std::nanf("")), "null");
  // NaN is written as null, and null does not read back into a float.
  EXPECT_FALSE(json::read<double>(json::write(std::nan(""))));
}

TEST(JsonWriter, FloatRoundTripProperty) {
  // The starting state must not be zero: the shifts and xors below would then give zero for ever.
  // The fixed start also makes the values the same on each run.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = next();
    double d;
    // Copying the bits reaches subnormals and extreme exponents that arithmetic on random numbers
    // would seldom give, and memcpy does so without breaking the aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and the infinities are written as null, which does not read back as a number. The jump
    // also leaves out the float half for this round.
    if (!std::isfinite(d)) continue;
    auto back = json::read<double>(json::write(d));
    ASSERT_TRUE(back) << json::write(d);
    // Compares bits and not values, because == would let -0.0 come back as 0.0 unnoticed.
    EXPECT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << json::write(d);
    float f;
    std::uint32_t fbits = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    auto fback = json::read<float>(json::write(f));
    ASSERT_TRUE(fback);
    EXPECT_EQ(std::memcmp(&*fback, &f, sizeof f), 0) << json::write(f);
  }
}

// ---------------------------------------------------------------------------------------------
// Tagged unions

TEST(JsonUnion, AdjacentForms) {
  const Command move = Move{{1, 2}, std::nullopt};
  // The same value in four forms: tag first, content first, unknown keys around both with the tag
  // written as {"move":null} and the point as an array, and the whole union as an array of tag and
  // content. A missing speed equals a null one.
  for (std::string_view text : {
           R"({"op":"move","args":{"to":{"x":1,"y":2},"speed":null}})",
           R"({"args":{"to":{"x":1,"y":2}},"op":"move"})",
           R"({"junk":[{}],"args":{"to":[1,2]},"more":1,"op":{"move":null}})",
           R"(["move",{"to":{"x":1,"y":2}}])",
       }) {
    auto r = json::read<Command>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, move) << text;
  }
  // A unit accepts a null content or none at all, but the array form needs the null, as the
  // ["stop"] error below shows.
  for (std::string_view text : {R"({"op":"stop"})", R"({"op":"stop","args":null})",
                                R"({"args":null,"op":"stop"})", R"(["stop",null])"}) {
    auto r = json::read<Command>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, Command{Stop{}}) << text;
  }
  EXPECT_EQ(json::read<Command>(std::string_view(R"({"op":"label","args":"hi"})")),
            Command{Label{"hi"}});
  // A missing tag is reported whatever the content holds, since nothing says how to read it. Names
  // are matched by exact case. The content of a struct variant must be an object here, although a
  // plain record also reads from an array, and the column, 20, lies before the opening bracket.
  expect_errors<Command>({
      {R"({})", "missing field `op` at line 1 column 2"},
      {R"({"args":1})", "missing field `op` at line 1 column 10"},
      {R"({"op":"move"})", "missing field `args` at line 1 column 13"},
      {R"({"op":"move","op":"stop"})", "duplicate field `op` at line 1 column 17"},
      {R"({"args":1,"args":2,"op":"stop"})", "duplicate field `args` at line 1 column 16"},
      {R"({"op":"stop","args":null,"op":"stop"})", "duplicate field `op` at line 1 column 29"},
      {R"({"op":"fly"})",
       "unknown variant `fly`, expected one of `stop`, `move`, `label` at line 1 column 11"},
      {R"({"op":"Stop"})",
       "unknown variant `Stop`, expected one of `stop`, `move`, `label` at line 1 column 12"},
      {R"({"op":"stop","args":{}})",
       "invalid type: map, expected unit variant Command::Stop at line 1 column 20"},
      {R"({"op":"move","args":[{"x":1,"y":2},null]})",
       "invalid type: sequence, expected struct variant Command::Move at line 1 column 20"},
      {R"({"op":5})", "expected value at line 1 column 7"},
      {R"(["stop"])",
       "invalid length 1, expected adjacently tagged enum Command at line 1 column 8"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Command at line 1 column 2"},
      {R"(["stop",null,1])", "trailing characters at line 1 column 14"},
      {"5",
       "invalid type: integer `5`, expected adjacently tagged enum Command at line 1 column 1"},
  });
}

TEST(JsonUnion, InternalForms) {
  // The tag may stand anywhere among the fields, and unknown keys are skipped. In the array form
  // the tag comes first and the fields follow it directly, not in an inner array as in the
  // adjacent form.
  for (std::string_view text :
       {R"({"kind":"resize","cols":80,"rows":24})",
        R"({"cols":80,"kind":"resize","rows":24,"x":[[]]})", R"(["resize",80,24])"}) {
    auto r = json::read<Event>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, (Event{Resize{80, 24}})) << text;
  }
  EXPECT_EQ(json::read<Event>(std::string_view(R"({"x":1,"kind":"close"})")), Event{Close{}});
  EXPECT_EQ(json::read<Event>(std::string_view(R"(["close"])")), Event{Close{}});
  // The tag must be a plain string: {"close":null} is refused here although the adjacent form
  // accepts such a map. In the array form the length leaves out the tag, so ["resize",80] has
  // length 1 where 2 are expected.
  expect_errors<Event>({
      {R"({"cols":80,"rows":24})", "missing field `kind` at line 1 column 21"},
      {R"({"kind":"resize","kind":"close"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"kind":"Resize"})",
       "unknown variant `Resize`, expected `resize` or `close` at line 1 column 16"},
      {R"({"kind":{"close":null}})",
       "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"({"kind":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {"true",
       "invalid type: boolean `true`, expected internally tagged enum Event at line 1 "
       "column 4"},
      // The variant's own fields are checked after the whole object was taken in; at the top
      // level such an error carries no position.
      {R"({"kind":"resize","cols":80})", "missing field `rows`"},
      {R"({"kind":"resize","cols":80,"rows":24,"cols":1})", "duplicate field `cols`"},
      {R"(["resize",80])",
       "invalid length 1, expected struct variant Event::Resize with 2 elements"},
  });
  // Nested, the enclosing record places it.
  std::string text(kSampleJson);
  // Both pieces are 9 characters long. The expected column is the length of the whole text, which
  // is the closing brace of the outer record, not the place of the -1.
  text.replace(text.find(R"("rows":24)"), 9, R"("rows":-1)");
  auto r = json::read<Sample>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: integer `-1`, expected u16 at line 1 column " +
                                     std::to_string(text.size()));
}

// Content met before its tag is read with the buffered wording.
struct GetStatus {
  bool operator==(const GetStatus&) const = default;
};
// Brings together an enum, an optional enum and a defaulted number, so that one record can show
// how each is read from content held back until the tag is known.
struct SetColor {
  Color color = Color::Red;
  std::optional<Color> other;
  std::uint32_t limit = 100;
  bool operator==(const SetColor&) const = default;
  friend constexpr auto json_schema(json::Tag<SetColor>) {
    return json::record<SetColor>("SetColor", field("color", &SetColor::color),
                                  field("other", &SetColor::other),
                                  field("limit", &SetColor::limit, Presence::defaulted));
  }
};
struct Op : std::variant<GetStatus, SetColor> {
  using variant::variant;
  friend constexpr auto json_schema(json::Tag<Op>) {
    return json::adjacent<Op>("Op", "op", "params", json::unit<GetStatus>("get_status"),
                              json::fields<SetColor>("set_color"));
  }
};

TEST(JsonUnion, BufferedContentWording) {
  auto ok =
      json::read<Op>(std::string_view(R"({"params":{"color":{"green":null}},"op":"set_color"})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Op{SetColor{Color::Green, std::nullopt, 100}}));
  // Errors in content that came before its tag are placed at the end of the object, so the
  // expected column is the length of the whole text.
  auto pos = [](std::string_view s) { return " at line 1 column " + std::to_string(s.size()); };
  for (auto [text, message] : std::initializer_list<std::pair<std::string_view, std::string>>{
           {R"({"params":{"color":5},"op":"set_color"})",
            "invalid type: integer `5`, expected string or map"},
           {R"({"params":{"color":{}},"op":"set_color"})",
            "invalid value: map, expected map with a single key"},
           {R"({"params":{"color":{"red":null,"green":null}},"op":"set_color"})",
            "invalid value: map, expected map with a single key"},
           {R"({"params":{"color":"blue"},"op":"set_color"})",
            "unknown variant `blue`, expected one of `red`, `green`, `dark_blue`"},
           {R"({"params":{"limit":null,"color":"red"},"op":"set_color"})",
            "invalid type: null, expected u32"},
           // A unit's value is null in either key order, never an empty object.
           {R"({"params":{},"op":"get_status"})",
            "invalid type: map, expected unit variant Op::GetStatus"},
           {R"({"params":{"color":{"green":{}}},"op":"set_color"})",
            "invalid type: map, expected unit"},
       }) {
    auto r = json::read<Op>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message + pos(text)) << text;
  }
  // The same values with the tag first use the ordinary wording.
  expect_errors<Op>({
      {R"({"op":"set_color","params":{"color":5}})", "expected value at line 1 column 37"},
      {R"({"op":"get_status","params":{}})",
       "invalid type: map, expected unit variant Op::GetStatus at line 1 column 28"},
      {R"({"op":"set_color"})", "missing field `params` at line 1 column 18"},
  });
  EXPECT_FALSE(json::read<Op>(std::string_view(R"({"op":"set_color","params":{"color":{"green":{}}}})")));
}

// Only decoded values count toward the depth limit; values under unknown keys do not, whatever
// the order of the keys around them.
TEST(JsonUnion, DepthIsTheSameInEitherKeyOrder) {
  // At 200 levels this would fail if it were decoded, since 127 is the most that passes; it stands
  // only under unknown keys below.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (const std::string& text : {
           R"({"op":"set_color","params":{"color":"red","junk":)" + deep + "}}",
           R"({"params":{"color":"red","junk":)" + deep + R"(},"op":"set_color"})",
           R"({"junk":)" + deep + R"(,"op":"get_status"})",
           R"({"op":"get_status","junk":)" + deep + "}",
       }) {
    auto r = json::read<Op>(text);
    EXPECT_TRUE(r) << text.substr(0, 40) << ": " << r.error().message();
  }
  for (const std::string& text : {
           R"({"kind":"resize","x":)" + deep + R"(,"cols":80,"rows":24})",
           R"({"x":)" + deep + R"(,"cols":80,"rows":24,"kind":"resize"})",
           R"({"x":)" + deep + R"(,"kind":"close"})",
       }) {
    auto r = json::read<Event>(text);
    EXPECT_TRUE(r) << text.substr(0, 40) << ": " << r.error().message();
  }
  // A decoded value past the limit fails the same way in either order.
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  for (const std::string& text : {R"({"args":)" + too_deep + R"(,"op":"label"})",
                                  R"({"op":"label","args":)" + too_deep + "}"}) {
    auto r = json::read<Command>(text);
    ASSERT_FALSE(r);
    // The brackets and the object around them make 128 levels, yet the expected kind is
    // invalid_type: a label is a string, so the array is refused for its type in both orders.
    EXPECT_EQ(r.error().kind, json::ErrorKind::invalid_type) << r.error().message();
  }
}

TEST(JsonWriter, ReformatSortsAndIndents) {
  auto r =
      json::reformat(R"( {"b":1,"a":[1.5,{"d":-2,"c":"\u00e9"}],"":null} )", {.sort_keys = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\"\":null,\"a\":[1.5,{\"c\":\"\xC3\xA9\",\"d\":-2}],\"b\":1}");
  auto p = json::reformat(R"({"b":[],"a":{}})", {.sort_keys = true, .pretty = true});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "{\n  \"a\": {},\n  \"b\": []\n}");
}

TEST(JsonEnum, HelpersFromTheTable) {
  EXPECT_EQ(json::enum_name(Color::DarkBlue), "dark_blue");
  EXPECT_EQ(json::enum_from_name<Color>("green"), Color::Green);
  // Names are matched by exact case, and an unknown one gives an empty optional, not an error.
  EXPECT_EQ(json::enum_from_name<Color>("Green"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::protocol
