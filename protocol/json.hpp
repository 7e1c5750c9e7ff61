#pragma once
// Strict JSON for every record of the system, described once per type and read and written by
// generic code.
//
// Declaring a record: give the type a `json_schema` function that ADL finds (a hidden friend,
// or a free function in the type's namespace for enums and types you cannot change):
//
//   struct DisplayInfo {
//     std::uint32_t id = 0;
//     std::string name;
//     std::optional<std::string> label;      // written as null when empty
//     std::optional<std::uint32_t> refresh;  // left out when empty
//     std::uint32_t max_fps = 60;            // a missing key keeps 60
//     friend constexpr auto json_schema(json::Tag<DisplayInfo>) {
//       using json::field;
//       return json::record<DisplayInfo>(
//           "DisplayInfo", field("id", &DisplayInfo::id), field("name", &DisplayInfo::name),
//           field("label", &DisplayInfo::label),
//           field("refresh", &DisplayInfo::refresh, json::Presence::omitted),
//           field("max_fps", &DisplayInfo::max_fps, json::Presence::defaulted));
//     }
//   };
//   std::string text = json::write(info);                    // {"id":1,"name":"a",...}
//   json::Result<DisplayInfo> back = json::read<DisplayInfo>(text);
//
// Enumerations (a free function beside the enum; protocol/types.hpp's TW_ENUM_TEXTS macro also
// gives wire_text/display_text):
//   constexpr auto json_schema(json::Tag<Color>) {
//     return json::enumeration<Color>("Color", {{Color::Red, "red"}, {Color::DarkBlue,
//                                                "dark_blue"}});
//   }
// Tagged unions: a type deriving from std::variant whose alternatives are distinct types:
//   struct Command : std::variant<Stop, Move, Label> {
//     using variant::variant;
//     friend constexpr auto json_schema(json::Tag<Command>) {
//       return json::adjacent<Command>("Command", "op", "args", json::unit<Stop>("stop"),
//                                      json::fields<Move>("move"), json::newtype<Label>("label"));
//     }
//   };
//   // {"op":"move","args":{...}}; internal<U>("Event", "kind", ...) gives {"kind":"move",...}.
// A wrapper whose JSON is its one member: json::transparent(&Label::text).
// Records and union alternatives must be default-constructible. protocol/json_test.cpp holds a
// worked example of every form.
//
// Value forms: bool; integers of 8 to 64 bits with exact range checks; float and double
// (shortest text that reads back exactly, NaN and infinities as null); std::string (UTF-8);
// std::vector<T> as an array (so base::Bytes is an array of numbers); std::array<uint8_t, N> as
// lower-case hex text (the `_hex` keys); base::Uuid; base::UtcTime (RFC 3339, "Z");
// std::optional<T>; RawJson (any JSON value kept verbatim); records, enumerations, transparent
// wrappers and tagged unions declared with the schema functions below. Other types can
// specialise `json::Codec<T>` using the Reader and Writer primitives.
//
// Reading is strict: exactly one value plus white space; unknown keys are skipped; a known key
// twice, a missing required key, a wrong value kind, an out-of-range number, an unknown enum name
// are errors; arrays and objects nest at most 127 levels; records, adjacently tagged and
// internally tagged unions are also read from their array forms; enum names and adjacent tags
// are also read from the one-key object form {"name":null}. A schema marked `.strict()` refuses
// those array and one-key forms for itself and for every value read inside it (messages whose
// format admits only objects and name strings). Error texts follow the common
// wording ("missing field `x`", "unknown variant `y`, expected one of `a`, `b`", "duplicate
// field `x`", "invalid type: string \"v\", expected u8", "invalid length 1, expected struct X
// with 3 elements", "trailing characters", "recursion limit exceeded", ...) followed by
// " at line L column C" (column = bytes before the position on its line).
#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace tarnwick::protocol::json {

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorKind : std::uint8_t {
  syntax,               // malformed text: "expected `:`", "invalid number", "key must be a string"
  eof,                  // "EOF while parsing a value|list|object|string"
  trailing_characters,  // "trailing characters" after the value or array form
  recursion_limit,      // "recursion limit exceeded"
  missing_field,        // "missing field `x`"
  duplicate_field,      // "duplicate field `x`"
  unknown_variant,      // "unknown variant `y`, expected ..."
  invalid_type,         // "invalid type: {found}, expected {what}"
  invalid_value,        // "invalid value: {found}, expected {what}"
  invalid_length,       // "invalid length {n}, expected {what}"
  custom,               // a value's own parser (UUID, time, hex)
};

struct Error {
  ErrorKind kind = ErrorKind::custom;
  std::string text;        // without position
  std::size_t line = 0;    // 1-based; 0 when the error has no position
  std::size_t column = 0;  // bytes before the position on its line
  // The text, then " at line L column C" when the error has a position.
  std::string message() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = base::Result<T, Error>;

// ---------------------------------------------------------------------------------------------
// Writer

struct WriteOptions {
  bool sort_keys = false;  // object keys in ascending byte order instead of declaration order
  bool widen_f32 = false;  // 32-bit floats written as the shortest text of the widened double
  bool pretty = false;     // two-space indentation and ": " after keys
};

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const WriteOptions& options() const { return options_; }

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // NaN and infinities as null
  void f32(float v);
  // Invalid UTF-8 is written as U+FFFD, so the output is always valid JSON.
  void string(std::string_view v);
  // A complete JSON value, inserted as it is.
  void raw(std::string_view json);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  // An array of bytes as numbers, the same text as begin_array, u64 of each and end_array.
  // Terminal output and file contents travel this way, a few bytes of text per byte.
  void byte_array(std::span<const std::uint8_t> bytes);

 private:
  struct Frame {
    bool object = false;
    bool empty = true;
    std::size_t entries_begin = 0;  // sort_keys: first entry of this object in entries_
  };
  struct Entry {
    std::string key;
    std::size_t start = 0;
  };
  void before_value();
  void newline_indent(std::size_t depth);

  std::string& out_;
  WriteOptions options_;
  std::vector<Frame> stack_;
  std::vector<Entry> entries_;
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------------
// Reader

// What the reader expected, for "invalid type" and "invalid length" texts; rendered only when
// an error is reported: prefix + type_name + ("::" + CamelCase(variant)) + (" with N elements").
struct Expected {
  std::string_view prefix;
  std::string_view type_name = {};
  std::string_view variant = {};
  std::size_t elements = std::numeric_limits<std::size_t>::max();
  std::string render() const;
};

// Cursor over one JSON text. Every method returns false once an error is recorded; the error
// then stays, and the generic code unwinds. Positions follow the common convention: errors of
// the text itself point at the offending byte; errors of a value's meaning (missing field,
// unknown variant, ...) point where the enclosing value ends.
class Reader {
 public:
  explicit Reader(std::string_view input);

  // Next byte after white space, not consumed; -1 at the end of the input.
  int peek();
  std::size_t offset() const { return pos_; }
  bool failed() const { return failed_; }

  // Scalars. The Expected names the field's type for "invalid type" texts.
  bool read_null(const Expected& e);  // unit: null only
  bool consume_null_if_present(bool& was_null);
  bool read_bool(bool& out);
  bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view type_name);
  bool read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type_name);
  bool read_f64(double& out, std::string_view type_name);
  // The view stays valid until the next read.
  bool read_str(std::string_view& out, const Expected& e);

  // Objects: begin_object, then next_key/colon/value until has == false, then end_object.
  bool begin_object(const Expected& e);
  bool next_key(std::string_view& key, bool& has);
  bool colon();
  bool end_object();
  // Arrays: begin_array, then next_element/value until has == false, then end_array (which
  // refuses further elements with "trailing characters" / "trailing comma").
  bool begin_array(const Expected& e);
  bool next_element(bool& has);
  bool end_array();
  // Right after begin_array: when every element up to the closing bracket is a plain number of
  // at most 255, appends them all to `out` and stops at that bracket (end_array comes next).
  // Otherwise reads nothing and returns false, and the elements are read one by one, with
  // their own errors.
  bool take_byte_elements(std::vector<std::uint8_t>& out);
  // Skips one value of any kind. Skipped values never count toward the depth limit: only what
  // is decoded does, whatever the order of the keys around it.
  bool skip_value();
  // Takes in one value whole to decode it later (a union's content met before its tag): its
  // nesting counts toward the depth limit from the current depth, its strings get the full check.
  bool keep_value();
  // A whole value's text, validated, without its surrounding white space.
  bool raw_value(std::string_view& out);

  // An enum value or adjacent tag: a string, or (unless strict) an object with one key and a
  // null value.
  bool read_variant(std::span<const std::string_view> names, std::size_t& index);
  // The "kind" of an internally tagged union: a string only.
  bool read_variant_string(std::span<const std::string_view> names, std::size_t& index);

  // Errors. The `fail_*` forms record an error whose position is placed by fix_position().
  bool invalid_type(const Expected& e);  // reports what the next value is (consuming scalars)
  bool fail(ErrorKind kind, std::string text);
  bool fail_here(ErrorKind kind, std::string text);  // fail + fix_position(): a scalar's error
  bool missing_field(std::string_view name);
  bool duplicate_field(std::string_view name);
  bool invalid_length(std::size_t n, const Expected& e);
  bool unknown_variant(std::string_view got, std::span<const std::string_view> names);
  // Gives a positionless error the current position (after trying to close `close`: '}' or ']',
  // 0 for none), as the enclosing value's end. No effect on buffered content.
  void fix_position(char close = 0);
  // After the top-level value: only white space may follow.
  bool finish();
  Error take_error();

  // Buffered content (a union's content met before its tag): read again from `offset` with
  // the buffered-content wording; errors stay positionless until the union places them.
  void seek(std::size_t offset) { pos_ = offset; }
  bool buffered() const { return buffered_; }
  void set_buffered(bool b) { buffered_ = b; }
  // Kept content: an enum value's one-key form may hold {} instead of null.
  bool kept_content() const { return kept_content_; }
  void set_kept_content(bool b) { kept_content_ = b; }

  std::size_t depth() const { return depth_; }

  // Strict forms: records and unions only as objects, enum names and tags only as strings.
  bool strict_forms() const { return strict_forms_; }
  void set_strict_forms(bool b) { strict_forms_ = b; }

 private:
  bool syntax_error(ErrorKind kind, const char* text, bool peek);
  bool fail_at(ErrorKind kind, std::string text, std::size_t offset);
  bool parse_ident(const char* rest);
  bool scan_string(bool keep);
  struct Number;
  bool parse_number(Number& n);
  bool skip_number();
  bool parse_number_impl(Number* n);
  static std::string describe(const Number& n);
  bool enter();
  // Copies one value to a writer (reformat).
  static bool copy(Reader& r, Writer& w);
  friend Result<std::string> reformat(std::string_view text, const WriteOptions& options);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> first_;  // per open container: no element read yet
  std::string scratch_;
  std::string_view str_;
  bool buffered_ = false;
  bool strict_strings_ = false;
  bool count_skipped_ = false;
  bool kept_content_ = false;
  bool strict_forms_ = false;
  bool failed_ = false;
  bool err_positioned_ = false;
  std::size_t err_offset_ = 0;
  Error err_;
};

// ---------------------------------------------------------------------------------------------
// Codecs: Codec<T>::write(Writer&, const T&) and Codec<T>::read(Reader&, T&) -> bool.

template <class T, class Enable = void>
struct Codec;

template <class T>
struct Tag {};

// A JSON value kept as its text (validated on reading, inserted verbatim on writing).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Schemas

enum class Presence : std::uint8_t {
  automatic,  // required for plain members, nullable for std::optional members
  required,   // key must be present (std::optional members still read null as empty)
  nullable,   // std::optional only: missing key or null reads as empty; empty is written as null
  omitted,    // std::optional only: as nullable, but an empty value is not written at all
  defaulted,  // a missing key gives the default (the record's default member value, or the
              // field's defaults_to function); the key is always written
};

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Presence presence;
  M (*make_default)() = nullptr;
  bool has_default_fn = false;

  // Missing key gives fn() instead of the record's default member value.
  constexpr Field defaults_to(M (*fn)()) const {
    Field f = *this;
    f.presence = Presence::defaulted;
    f.make_default = fn;
    f.has_default_fn = true;
    return f;
  }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
void schema_error(const char*);  // not constexpr: calling it in a constant expression stops
                                 // compilation with the message in the diagnostic
}  // namespace detail

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member,
                            Presence presence = Presence::automatic) {
  if (presence == Presence::automatic) {
    presence = detail::is_optional<M>::value ? Presence::nullable : Presence::required;
  }
  if ((presence == Presence::nullable || presence == Presence::omitted) &&
      !detail::is_optional<M>::value) {
    detail::schema_error("nullable/omitted fields must be std::optional");
  }
  return Field<T, M>{key, member, presence};
}

enum class SchemaKind : std::uint8_t { record, transparent, enumeration, adjacent, internal };

template <class T, class... F>
struct RecordSchema {
  static constexpr SchemaKind kind = SchemaKind::record;
  std::string_view type_name;
  std::tuple<F...> fields;
  bool strict_forms = false;
  // Read only from the object form; values inside it are read strictly too.
  constexpr RecordSchema strict() const {
    RecordSchema s = *this;
    s.strict_forms = true;
    return s;
  }
};

// A record: an object whose keys are the fields in this order (also read from an array of the
// field values in this order; missing trailing values are an error unless defaulted).
template <class T, class... F>
constexpr RecordSchema<T, F...> record(std::string_view type_name, F... fields) {
  static_assert((std::is_same_v<typename F::Record, T> && ...), "fields of another record");
  return {type_name, std::tuple<F...>{fields...}};
}

template <class T, class M>
struct TransparentSchema {
  static constexpr SchemaKind kind = SchemaKind::transparent;
  M T::*member;
};

// A wrapper whose JSON is that of its single member (newtype), e.g. a device id as a string.
template <class T, class M>
constexpr TransparentSchema<T, M> transparent(M T::*member) {
  return {member};
}

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;
};

template <class E, std::size_t N>
struct EnumSchema {
  static constexpr SchemaKind kind = SchemaKind::enumeration;
  std::string_view type_name;
  std::array<E, N> values;
  std::array<std::string_view, N> names;
  bool strict_forms = false;
  // Read only from the name string.
  constexpr EnumSchema strict() const {
    EnumSchema s = *this;
    s.strict_forms = true;
    return s;
  }
};

// An enumeration without data, written as its name; the order is the order of "expected one
// of" in errors.
template <class E, std::size_t N>
constexpr EnumSchema<E, N> enumeration(std::string_view type_name,
                                       const EnumEntry<E> (&entries)[N]) {
  EnumSchema<E, N> s{type_name, {}, {}, false};
  for (std::size_t i = 0; i < N; ++i) {
    s.values[i] = entries[i].value;
    s.names[i] = entries[i].name;
  }
  return s;
}

// Alternatives of a tagged union (a std::variant, or a type derived from one). Each variant
// type appears once; use small wrapper types when two variants carry the same data.
enum class AltKind : std::uint8_t {
  unit,     // no data: adjacent writes the tag only; internal writes "kind" only
  newtype,  // adjacent: the content is the alternative's own JSON (any type)
  fields,   // a struct variant: the alternative is a record; adjacent content must be an
            // object; internal writes its fields after "kind"
};

template <class A>
struct Alt {
  using Type = A;
  AltKind kind;
  std::string_view name;
};
template <class A>
constexpr Alt<A> unit(std::string_view name) {
  return {AltKind::unit, name};
}
template <class A>
constexpr Alt<A> newtype(std::string_view name) {
  return {AltKind::newtype, name};
}
template <class A>
constexpr Alt<A> fields(std::string_view name) {
  return {AltKind::fields, name};
}

template <SchemaKind K, class U, class... A>
struct UnionSchema {
  static constexpr SchemaKind kind = K;
  std::string_view type_name;
  std::string_view tag;
  std::string_view content;  // adjacent only
  std::tuple<Alt<A>...> alts;
  std::array<std::string_view, sizeof...(A)> names;
  bool strict_forms = false;
  bool keeps_content = false;
  // Read only from the object form with a string tag; values inside it are read strictly too.
  constexpr UnionSchema strict() const {
    UnionSchema s = *this;
    s.strict_forms = true;
    return s;
  }
  // Adjacent only: content met before the tag is taken in whole, as a value to decode later,
  // rather than skipped: it counts toward the depth limit (unknown members inside it too), and
  // an enum value's one-key form inside it may hold {} instead of null.
  constexpr UnionSchema kept_content() const {
    UnionSchema s = *this;
    s.keeps_content = true;
    return s;
  }
};

// {"<tag>":"name","<content>":data}; also [name, data]; the content key may come first.
template <class U, class... A>
constexpr UnionSchema<SchemaKind::adjacent, U, A...> adjacent(std::string_view type_name,
                                                              std::string_view tag,
                                                              std::string_view content,
                                                              Alt<A>... alts) {
  return {type_name, tag, content, std::tuple<Alt<A>...>{alts...}, {alts.name...}};
}

// {"<tag>":"name", ...fields of the alternative}; "kind" may stand anywhere; also
// ["name", field values...]. Alternatives are unit or fields.
template <class U, class... A>
constexpr UnionSchema<SchemaKind::internal, U, A...> internal(std::string_view type_name,
                                                              std::string_view tag,
                                                              Alt<A>... alts) {
  if (((alts.kind == AltKind::newtype) || ...)) {
    detail::schema_error("internally tagged alternatives are unit or fields");
  }
  return {type_name, tag, {}, std::tuple<Alt<A>...>{alts...}, {alts.name...}};
}

template <class T>
concept HasSchema = requires {
  json_schema(Tag<T>{});
};

template <HasSchema T>
inline constexpr auto schema_of = json_schema(Tag<T>{});

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
void write_to(std::string& out, const T& value, const WriteOptions& options = {}) {
  Writer w(out, options);
  Codec<T>::write(w, value);
}

template <class T>
std::string write(const T& value, const WriteOptions& options = {}) {
  std::string out;
  write_to(out, value, options);
  return out;
}

template <class T>
base::Bytes write_bytes(const T& value, const WriteOptions& options = {}) {
  std::string s = write(value, options);
  return base::Bytes(s.begin(), s.end());
}

// The debug form of a text in error messages: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quote(std::string_view s);

// Reads exactly one value of type T (white space may surround it).
template <class T>
Result<T> read(std::string_view text) {
  Reader r(text);
  T value{};
  if (!Codec<T>::read(r, value) || !r.finish()) return std::unexpected(r.take_error());
  return value;
}
template <class T>
Result<T> read(base::ByteView bytes) {
  return read<T>(base::as_chars(bytes));
}

// Re-writes any JSON text with the given options (e.g. sorted keys, pretty).
Result<std::string> reformat(std::string_view text, const WriteOptions& options);

// Enumeration helpers from the same table.
template <HasSchema E>
requires std::is_enum_v<E>
constexpr std::string_view enum_name(E value) {
  constexpr auto& s = schema_of<E>;
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (s.values[i] == value) return s.names[i];
  }
  return {};
}
template <HasSchema E>
requires std::is_enum_v<E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  constexpr auto& s = schema_of<E>;
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (s.names[i] == name) return s.values[i];
  }
  return std::nullopt;
}

}  // namespace tarnwick::protocol::json

#include "protocol/json_codecs.hpp"  // IWYU pragma: export
