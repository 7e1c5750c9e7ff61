#pragma once
// Messages of one remote terminal; each terminal has its own service stream.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/uuid.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"

namespace tarnwick::protocol {

// A byte count of a terminal's flow control, one way for each direction. Output: the window a
// viewer offers in "window" of `open` and the credit it returns in "credit" of `input`. Input:
// the window a host grants in "window" of `opened` and the credit it returns in "credit" of
// `output`. Peers that predate them skip these keys; so a bad value costs no more than a missing
// key, anything but a whole number from 1 to 2^64-1 reads as no count instead of failing the
// message.
struct FlowBytes {
  std::uint64_t bytes = 0;  // 0: no usable count
  bool operator==(const FlowBytes&) const = default;
};

// The bytes of a count that is present and usable, else 0.
inline std::uint64_t flow_bytes(const std::optional<FlowBytes>& count) {
  return count ? count->bytes : 0;
}

template <>
struct json::Codec<FlowBytes> {
  static void write(Writer& w, const FlowBytes& v) { w.u64(v.bytes); }
  static bool read(Reader& r, FlowBytes& out) {
    std::string_view text;
    if (!r.raw_value(text)) return false;  // text that is no JSON at all still fails
    std::uint64_t n = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    out.bytes = ec == std::errc{} && stop == end ? n : 0;
    return true;
  }
};

// A viewer's word in "input_window" of `open` that it keeps to the input window a host grants:
// JSON true. Peers that predate it skip the key; anything else reads as no word.
struct InputWindowPromise {
  bool kept = false;
  bool operator==(const InputWindowPromise&) const = default;
};

template <>
struct json::Codec<InputWindowPromise> {
  static void write(Writer& w, const InputWindowPromise& v) { w.boolean(v.kept); }
  static bool read(Reader& r, InputWindowPromise& out) {
    std::string_view text;
    if (!r.raw_value(text)) return false;
    out.kept = text == "true";
    return true;
  }
};

struct PtyOpen {
  base::Uuid term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> shell;  // name, "auto" or absolute path; empty = host default
  // Output bytes the host may send unacknowledged; absent: as much as the stream takes.
  std::optional<FlowBytes> window = std::nullopt;
  // The viewer keeps to an input window: only then does the host grant one in `opened` and hold
  // the viewer's input to it.
  std::optional<InputWindowPromise> input_window = std::nullopt;

  bool operator==(const PtyOpen&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyOpen>) {
    using json::field;
    return json::record<PtyOpen>(
        "Open", field("term_id", &PtyOpen::term_id), field("cols", &PtyOpen::cols),
        field("rows", &PtyOpen::rows), field("shell", &PtyOpen::shell),
        field("window", &PtyOpen::window, json::Presence::omitted),
        field("input_window", &PtyOpen::input_window, json::Presence::omitted));
  }
};

struct PtyOpened {
  base::Uuid term_id;
  std::string shell_name;
  OsKind os{};
  // Input bytes the viewer may send before the host credits them back; absent: as much as the
  // stream takes. Granted only to a viewer whose `open` said it keeps to one.
  std::optional<FlowBytes> window = std::nullopt;

  bool operator==(const PtyOpened&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyOpened>) {
    using json::field;
    return json::record<PtyOpened>("Opened", field("term_id", &PtyOpened::term_id),
                                   field("shell_name", &PtyOpened::shell_name),
                                   field("os", &PtyOpened::os),
                                   field("window", &PtyOpened::window, json::Presence::omitted));
  }
};

struct PtyInput {
  base::Uuid term_id;
  base::Bytes data;
  // Output bytes the viewer's user has taken since its last credit (with a window only).
  std::optional<FlowBytes> credit = std::nullopt;

  bool operator==(const PtyInput&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyInput>) {
    using json::field;
    return json::record<PtyInput>("Input", field("term_id", &PtyInput::term_id),
                                  field("data", &PtyInput::data),
                                  field("credit", &PtyInput::credit, json::Presence::omitted));
  }
};

struct PtyOutput {
  base::Uuid term_id;
  base::Bytes data;
  // Input bytes the shell has taken since the host's last credit (with an input window only).
  std::optional<FlowBytes> credit = std::nullopt;

  bool operator==(const PtyOutput&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyOutput>) {
    using json::field;
    return json::record<PtyOutput>("Output", field("term_id", &PtyOutput::term_id),
                                   field("data", &PtyOutput::data),
                                   field("credit", &PtyOutput::credit, json::Presence::omitted));
  }
};

struct PtyResize {
  base::Uuid term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  bool operator==(const PtyResize&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyResize>) {
    using json::field;
    return json::record<PtyResize>("Resize", field("term_id", &PtyResize::term_id),
                                   field("cols", &PtyResize::cols),
                                   field("rows", &PtyResize::rows));
  }
};

struct PtyClose {
  base::Uuid term_id;
  std::optional<std::int32_t> exit_code;  // -1 with a reason when the host refused or failed
  std::optional<std::string> reason;

  bool operator==(const PtyClose&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyClose>) {
    using json::field;
    return json::record<PtyClose>("Close", field("term_id", &PtyClose::term_id),
                                  field("exit_code", &PtyClose::exit_code),
                                  field("reason", &PtyClose::reason, json::Presence::omitted));
  }
};

struct PtyMsg : std::variant<PtyOpen, PtyOpened, PtyInput, PtyOutput, PtyResize, PtyClose> {
  using variant::variant;

  friend constexpr auto json_schema(json::Tag<PtyMsg>) {
    using json::fields;
    return json::internal<PtyMsg>("PtyMsg", "kind", fields<PtyOpen>("open"),
                                  fields<PtyOpened>("opened"), fields<PtyInput>("input"),
                                  fields<PtyOutput>("output"), fields<PtyResize>("resize"),
                                  fields<PtyClose>("close"));
  }
};

}  // namespace tarnwick::protocol
