// Session message records: golden JSON and the reading rules that matter to peers.
#include <gtest/gtest.h>

#include <cmath>

#include "protocol/message.hpp"

namespace tarnwick::protocol {
namespace {

using json::ErrorKind;

// Reads `golden` as T, writes the value back and compares the two texts byte for byte, so key
// order, the `.0` on whole floats and explicit nulls are all pinned. ASSERT_TRUE leaves this
// helper but not the calling test: a bad case never reaches `*r`, and the cases after it still
// run.
template <class T>
void expect_round_trip(const std::string& golden) {
  auto r = json::read<T>(golden);
  ASSERT_TRUE(r) << golden << "\n" << r.error().message();
  EXPECT_EQ(json::write(*r), golden);
}

// Reads `text` as T and expects failure of `kind`, optionally with `needle` in the message.
template <class T>
void expect_error(const std::string& text, ErrorKind kind, std::string_view needle = {}) {
  auto r = json::read<T>(text);
  ASSERT_FALSE(r) << "accepted: " << text;
  EXPECT_EQ(r.error().kind, kind) << text << " -> " << r.error().message();
  // An empty needle means that the kind alone is checked; searching for it would succeed in any
  // message.
  if (!needle.empty()) {
    EXPECT_NE(r.error().message().find(needle), std::string::npos)
        << text << " -> " << r.error().message();
  }
}

// Reads text that must be accepted and hands back the value. It uses EXPECT because ASSERT macros
// need a void function. After a failed read it returns a default T, so T must be default
// constructible, and a later std::get for another alternative then throws std::bad_variant_access.
template <class T>
T read_ok(const std::string& text) {
  auto r = json::read<T>(text);
  EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error().message());
  return r ? *r : T{};
}

// An input event is a tag in `input_kind` with its content beside it in `data`; mouse content
// carries a second tag, `kind`, in among its own fields. Events without content write no `data`
// key.
TEST(InputEvent, GoldenForms) {
  for (
      const char* golden : {
          R"({"input_kind":"key","data":{"code":"KeyA","text":"a","pressed":true,"repeat":false,"modifiers":{"shift":false,"ctrl":false,"alt":false,"meta":false}}})",
          R"({"input_kind":"key","data":{"code":"KeyA","text":null,"pressed":false,"repeat":false,"modifiers":{"shift":true,"ctrl":false,"alt":false,"meta":true}}})",
          R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":0,"norm_x":0.5,"norm_y":0.25}})",
          R"({"input_kind":"mouse","data":{"kind":"move_relative","dx":3.0,"dy":-1.0}})",
          R"({"input_kind":"mouse","data":{"kind":"button","button":"left","pressed":true}})",
          R"({"input_kind":"mouse","data":{"kind":"wheel","delta_x":0.0,"delta_y":-12.0,"precise":true}})",
          R"({"input_kind":"mouse","data":{"kind":"pinch","magnification":0.1}})",
          R"({"input_kind":"send_sas"})",
          R"({"input_kind":"lock_screen"})",
      }) {
    expect_round_trip<InputEvent>(golden);
  }
}

TEST(InputEvent, ReadingRules) {
  // For an event without content, a null `data` reads the same as none, but an empty object is
  // refused as the wrong type.
  EXPECT_TRUE(std::holds_alternative<SendSas>(
      read_ok<InputEvent>(R"({"input_kind":"send_sas","data":null})")));
  expect_error<InputEvent>(R"({"input_kind":"send_sas","data":{}})", ErrorKind::invalid_type);
  // An event with content must bring `data`, and the error names the missing key in backquotes.
  expect_error<InputEvent>(R"({"input_kind":"key"})", ErrorKind::missing_field, "`data`");
  // Missing text reads as absent and is written back as null.
  auto key = read_ok<InputEvent>(
      R"({"data":{"code":"Enter","pressed":true,"repeat":false,"modifiers":{"shift":false,"ctrl":false,"alt":false,"meta":false}},"input_kind":"key"})");
  EXPECT_EQ(std::get<KeyEvent>(key).text, std::nullopt);
  EXPECT_NE(json::write(key).find(R"("text":null)"), std::string::npos);
  // Unlike `text`, the flags have no fallback: a missing modifier or a missing `repeat` fails the
  // read instead of counting as false.
  expect_error<InputEvent>(
      R"({"input_kind":"key","data":{"code":"KeyA","pressed":true,"repeat":false,"modifiers":{"shift":false,"ctrl":false,"alt":false}}})",
      ErrorKind::missing_field, "`meta`");
  expect_error<InputEvent>(
      R"({"input_kind":"key","data":{"code":"KeyA","pressed":true,"modifiers":{"shift":false,"ctrl":false,"alt":false,"meta":false}}})",
      ErrorKind::missing_field, "`repeat`");
  // Tags and enum strings match by exact case: `left` is the accepted form, so `Left` is an
  // unknown variant.
  expect_error<MouseEvent>(R"({"kind":"button","button":"Left","pressed":true})",
                           ErrorKind::unknown_variant);
  expect_error<MouseEvent>(R"({"kind":"scroll","dx":1})", ErrorKind::unknown_variant);
  // The tag comes last here, so the reader has to cope with fields that it meets before it knows
  // which variant they belong to.
  auto b = read_ok<MouseEvent>(R"({"pressed":false,"button":"forward","kind":"button"})");
  EXPECT_EQ(b, MouseEvent(MouseButtonEvent{MouseButton::Forward, false}));
  auto far =
      read_ok<MouseEvent>(R"({"kind":"move_absolute","display_id":7,"norm_x":2.5,"norm_y":0})");
  // The reader does not clamp positions to 0..1: 2.5 arrives as 2.5, so code that uses these
  // values can't assume that range.
  EXPECT_EQ(std::get<MoveAbsolute>(far).norm_x, 2.5);
  // -1 is a number, the right type, but does not fit the field, so the kind is invalid_value and
  // not invalid_type.
  expect_error<MouseEvent>(R"({"kind":"move_absolute","display_id":-1,"norm_x":0,"norm_y":0})",
                           ErrorKind::invalid_value);
  // Float fields take whole numbers but are written in float form, 3 becoming 3.0, so accepted
  // text need not come back byte for byte.
  EXPECT_EQ(json::write(read_ok<MouseEvent>(R"({"kind":"move_relative","dx":3,"dy":0})")),
            R"({"kind":"move_relative","dx":3.0,"dy":0.0})");
  // `dx` belongs to move_relative. In a wheel event it is an unknown key and is skipped; `kind`
  // alone picks the variant.
  auto wheel =
      read_ok<MouseEvent>(R"({"kind":"wheel","dx":9,"delta_x":1,"delta_y":2,"precise":false})");
  EXPECT_TRUE(std::holds_alternative<Wheel>(wheel));
}

// Control messages keep the tag in `ctrl` and the content in `payload`. As with input events, a
// message without content writes its tag alone.
TEST(ControlMsg, GoldenFormsAndPositions) {
  expect_round_trip<ControlMsg>(R"({"ctrl":"ping","payload":{"seq":7,"sent_us":15}})");
  expect_round_trip<ControlMsg>(R"({"ctrl":"request_control_upgrade"})");
  expect_round_trip<ControlMsg>(
      R"({"ctrl":"hello","payload":{"protocol_version":1,"device_id":"123456789","pubkey_hex":"ab","os":"macos","mode":"control","requested_preset":"balanced60","keymap_mode":"smart_cross_platform","request_trust_pair":false}})");
  expect_round_trip<ControlMsg>(
      R"({"ctrl":"auth_result","payload":{"ok":false,"session_id":null,"granted_mode":"view","lockout_secs":30,"error":"locked"}})");
  // The payload of `input` is a whole InputEvent with its own tag, so even an event without
  // content still needs a payload object here.
  expect_round_trip<ControlMsg>(R"({"ctrl":"input","payload":{"input_kind":"lock_screen"}})");

  // The named constants must agree with what position() returns for these messages. Disconnect is
  // pinned to a plain 16, so a shift in the numbering shows up here even if the constants move
  // along with it.
  EXPECT_EQ(ControlMsg(InputEvent(SendSas{})).position(), ControlMsg::kInputPosition);
  EXPECT_EQ(ControlMsg(RequestKeyframe{}).position(), ControlMsg::kRequestKeyframePosition);
  EXPECT_EQ(ControlMsg(Ping{}).position(), ControlMsg::kPingPosition);
  EXPECT_EQ(ControlMsg(Pong{}).position(), ControlMsg::kPongPosition);
  EXPECT_EQ(ControlMsg(Disconnect{}).position(), 16u);
}

TEST(ControlMsg, ReadingRules) {
  EXPECT_TRUE(std::holds_alternative<RequestControlUpgrade>(
      read_ok<ControlMsg>(R"({"ctrl":"request_control_upgrade","payload":null})")));
  // The refusal names both the message type and the variant, which tells a maintainer that `{}`
  // was given where no content belongs.
  expect_error<ControlMsg>(R"({"ctrl":"request_control_upgrade","payload":{}})",
                           ErrorKind::invalid_type,
                           "unit variant ControlMsg::RequestControlUpgrade");
  // Unknown keys are skipped wherever they stand, nested values included, and `payload` may come
  // before `ctrl`. The fields land by name: seq 1 and sent_us 2 give Ping{1, 2}.
  EXPECT_EQ(read_ok<ControlMsg>(
                R"({"x":[1,{"y":2}],"payload":{"seq":1,"sent_us":2},"ctrl":"ping","z":null})"),
            ControlMsg(Ping{1, 2}));
  expect_error<ControlMsg>(R"({"ctrl":"ping"})", ErrorKind::missing_field, "`payload`");
  expect_error<ControlMsg>(R"({"payload":{"seq":1,"sent_us":2}})", ErrorKind::missing_field,
                           "`ctrl`");
  // An unknown tag is answered with the list of accepted ones; the needle is two neighbours from
  // that list, so it also pins their order.
  expect_error<ControlMsg>(R"({"ctrl":"Ping","payload":{"seq":1,"sent_us":2}})",
                           ErrorKind::unknown_variant, "`hello`, `hello_ack`");
  // A repeated key is refused even when both values agree, so a reader never has to choose between
  // the first and the last.
  expect_error<ControlMsg>(R"({"ctrl":"ping","ctrl":"ping","payload":{"seq":1,"sent_us":2}})",
                           ErrorKind::duplicate_field, "`ctrl`");
  // A message may also come as a two-element array, the tag first and then the payload.
  EXPECT_EQ(read_ok<ControlMsg>(R"(["ping",{"seq":1,"sent_us":2}])"), ControlMsg(Ping{1, 2}));
  // The tag may also be spelled as an object with one key and a null value: `{"ping":null}` reads
  // as `ping`.
  EXPECT_EQ(read_ok<ControlMsg>(R"({"ctrl":{"ping":null},"payload":{"seq":1,"sent_us":2}})"),
            ControlMsg(Ping{1, 2}));
  // The array form can't leave off the content: one element is too short, although the object form
  // of this same message may omit `payload`.
  expect_error<ControlMsg>(R"(["request_control_upgrade"])", ErrorKind::invalid_length);
  // The array form does not extend to this payload. `[1,2]` has as many values as Ping has fields,
  // yet it must be an object.
  expect_error<ControlMsg>(R"({"ctrl":"ping","payload":[1,2]})", ErrorKind::invalid_type,
                           "struct variant ControlMsg::Ping");
  // 65536 is one more than 16 bits can hold. It is refused as a bad value and does not wrap round
  // to 0.
  expect_error<ControlMsg>(
      R"({"ctrl":"pong","payload":{"seq":1,"sent_us":2,"recv_us":3,"loss_pct_x100":65536}})",
      ErrorKind::invalid_value);
  // Hello: optional keys left out, request_trust_pair defaults, keymap_mode required.
  auto hello = read_ok<ControlMsg>(
      R"({"ctrl":"hello","payload":{"protocol_version":1,"device_id":"1","pubkey_hex":"00","os":"linux","mode":"view","requested_preset":"smooth60","keymap_mode":"physical_raw"}})");
  EXPECT_FALSE(std::get<Hello>(hello).request_trust_pair);
  expect_error<ControlMsg>(
      R"({"ctrl":"hello","payload":{"protocol_version":1,"device_id":"1","pubkey_hex":"00","os":"linux","mode":"view","requested_preset":"smooth60"}})",
      ErrorKind::missing_field, "`keymap_mode`");
  // Absent session id written as null; missing key reads the same.
  AuthResult refused{false, std::nullopt, SessionMode::View, std::nullopt, std::nullopt};
  EXPECT_EQ(
      json::write(ControlMsg(refused)),
      R"({"ctrl":"auth_result","payload":{"ok":false,"session_id":null,"granted_mode":"view","lockout_secs":null,"error":null}})");
  EXPECT_EQ(
      read_ok<ControlMsg>(R"({"ctrl":"auth_result","payload":{"ok":false,"granted_mode":"view"}})"),
      ControlMsg(refused));
  // A non-finite RTT is written as null and then refused.
  std::string nan_text =
      json::write(ControlMsg(PathUpgradeNotice{ConnectionPath::P2pDirect, std::nanf("")}));
  EXPECT_EQ(
      nan_text,
      R"({"ctrl":"path_upgrade_notice","payload":{"new_path":"p2p_direct","new_rtt_ms":null}})");
  // JSON has no NaN, and the null put in its place is not a number, which `new_rtt_ms` requires.
  // Writing reports nothing, so the trouble appears at the peer: the RTT must be finite for the
  // notice to be readable.
  expect_error<ControlMsg>(nan_text, ErrorKind::invalid_type);
}

// Terminal messages carry `kind` among their own fields, with no content key. Their optional
// fields come in two sorts: an absent `shell` or `exit_code` is written as null, while an absent
// `reason` leaves no key at all.
TEST(PtyMsg, PresenceRulesAndRanges) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  expect_round_trip<PtyMsg>(R"({"kind":"open","term_id":")" + id +
                            R"(","cols":80,"rows":24,"shell":null})");
  expect_round_trip<PtyMsg>(R"({"kind":"close","term_id":")" + id + R"(","exit_code":null})");
  // An empty reason is still a reason: it is written as `""` and is not dropped like an absent
  // one.
  expect_round_trip<PtyMsg>(R"({"kind":"close","term_id":")" + id +
                            R"(","exit_code":-1,"reason":""})");
  expect_round_trip<PtyMsg>(R"({"kind":"input","term_id":")" + id + R"(","data":[]})");
  expect_round_trip<PtyMsg>(R"({"kind":"opened","term_id":")" + id +
                            R"(","shell_name":"zsh","os":"linux"})");
  // 65535 columns and 0 rows both pass, since the reader checks that a number fits its field and
  // not that the size makes sense. A terminal with no rows therefore gets through to the code that
  // handles the message.
  auto open = read_ok<PtyMsg>(R"({"term":1,"cols":65535,"rows":0,"term_id":")" + id +
                              R"(","kind":"open"})");
  EXPECT_EQ(std::get<PtyOpen>(open).cols, 65535);
  EXPECT_EQ(std::get<PtyOpen>(open).shell, std::nullopt);
  // One past the 16-bit top, a negative number and a fraction: none of them is wrapped, clamped or
  // rounded into range.
  for (auto bad : {"65536", "-1", "80.5"}) {
    auto r = json::read<PtyMsg>(R"({"kind":"open","term_id":")" + id + R"(","cols":)" + bad +
                                R"(,"rows":1})");
    EXPECT_FALSE(r) << bad;
  }
  // `exit_code` is a signed 32-bit number: -2147483648 is its lowest value and is read, while
  // 2147483648 is one past its highest and fails.
  EXPECT_TRUE(
      json::read<PtyMsg>(R"({"kind":"close","term_id":")" + id + R"(","exit_code":-2147483648})"));
  EXPECT_FALSE(
      json::read<PtyMsg>(R"({"kind":"close","term_id":")" + id + R"(","exit_code":2147483648})"));
  // Bytes travel as an array of numbers from 0 to 255, so 256 fails the message and is not cut
  // down to 0.
  EXPECT_FALSE(json::read<PtyMsg>(R"({"kind":"output","term_id":")" + id + R"(","data":[256]})"));
  expect_error<PtyMsg>(R"({"kind":"Open","term_id":")" + id + R"(","cols":1,"rows":1})",
                       ErrorKind::unknown_variant);
  // Both the tag and a plain field are guarded against repeats; `cols` is refused twice over even
  // with equal values.
  expect_error<PtyMsg>(
      R"({"kind":"open","kind":"open","term_id":")" + id + R"(","cols":1,"rows":1})",
      ErrorKind::duplicate_field);
  expect_error<PtyMsg>(R"({"kind":"open","term_id":")" + id + R"(","cols":1,"cols":1,"rows":1})",
                       ErrorKind::duplicate_field);
}

// The flow-control keys are left out when absent (the messages read and write as before), and a
// value that is no usable count reads as no count instead of failing the message, as a peer that
// skips the key would read it.
TEST(PtyMsg, WindowAndCreditKeys) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const auto term = *base::Uuid::parse(id);
  // Both optional fields are absent here, yet they are written differently: `shell` stays as null
  // and `window` leaves no trace.
  EXPECT_EQ(json::write(PtyMsg(PtyOpen{term, 80, 24, std::nullopt, std::nullopt})),
            R"({"kind":"open","term_id":")" + id + R"(","cols":80,"rows":24,"shell":null})");
  expect_round_trip<PtyMsg>(R"({"kind":"open","term_id":")" + id +
                            R"(","cols":80,"rows":24,"shell":null,"window":524288})");
  // This is the largest 64-bit count. It must come back digit for digit, which a detour through a
  // double would spoil by rounding it up to 18446744073709551616.
  expect_round_trip<PtyMsg>(R"({"kind":"input","term_id":")" + id +
                            R"(","data":[],"credit":18446744073709551615})");
  // Reads an `open` with the given raw JSON as its window and returns the usable count, 0 meaning
  // none. A refused message gives 99, which matches neither expected result, so it can't pass for
  // "no count".
  const auto window_of = [&](const std::string& value) {
    auto r = json::read<PtyMsg>(R"({"kind":"open","term_id":")" + id +
                                R"(","cols":80,"rows":24,"window":)" + value + "}");
    EXPECT_TRUE(r) << value;
    return r ? flow_bytes(std::get<PtyOpen>(*r).window) : 99;
  };
  EXPECT_EQ(window_of("1"), 1u);
  EXPECT_EQ(window_of("null"), 0u);
  // These cover zero, signs, fractions, exponents, counts past 64 bits and other JSON types. `1e6`
  // is a whole number in value, but its spelling is enough to rule it out.
  for (auto bad : {"0", "-1", "-0", "1.5", "1e6", "1E6", "18446744073709551616",
                   "99999999999999999999999", "\"524288\"", "true", "[524288]", "{\"bytes\":1}"}) {
    EXPECT_EQ(window_of(bad), 0u) << bad;
  }
  // A bad credit does not cost the user their input: 104 and 105 still arrive as "hi", and the
  // credit counts as 0.
  auto input =
      read_ok<PtyMsg>(R"({"kind":"input","credit":-5,"term_id":")" + id + R"(","data":[104,105]})");
  EXPECT_EQ(std::get<PtyInput>(input).data, base::to_bytes("hi"));
  EXPECT_EQ(flow_bytes(std::get<PtyInput>(input).credit), 0u);
  // The rest of the message keeps its strict rules, and broken JSON stays broken.
  EXPECT_FALSE(json::read<PtyMsg>(R"({"kind":"open","term_id":")" + id +
                                  R"(","cols":80,"rows":24,"window":[1,})"));
  // The leniency covers a bad value, not a repeated key: 1 and 2 are both usable counts, yet the
  // message fails.
  expect_error<PtyMsg>(
      R"({"kind":"open","term_id":")" + id + R"(","cols":80,"rows":24,"window":1,"window":2})",
      ErrorKind::duplicate_field);
  // Keys of other variants are skipped there.
  auto resize = read_ok<PtyMsg>(R"({"kind":"resize","term_id":")" + id +
                                R"(","cols":1,"rows":2,"window":7,"credit":7})");
  // Equality with a plain PtyResize shows that nothing of the two foreign keys is kept.
  EXPECT_EQ(resize, PtyMsg(PtyResize{term, 1, 2}));
}

// The input direction's keys, the host's: a window in `opened`, credit on `output` (which may
// carry no data). Written only when present; bad counts read as none, as above.
TEST(PtyMsg, InputWindowAndCreditKeys) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const auto term = *base::Uuid::parse(id);
  // `window` and `credit` are left out of these initialisers, so they hold no value and the text
  // has no key for them.
  EXPECT_EQ(json::write(PtyMsg(PtyOpened{term, "sh", protocol::OsKind::Linux})),
            R"({"kind":"opened","term_id":")" + id + R"(","shell_name":"sh","os":"linux"})");
  EXPECT_EQ(json::write(PtyMsg(PtyOutput{term, base::to_bytes("a")})),
            R"({"kind":"output","term_id":")" + id + R"(","data":[97]})");
  expect_round_trip<PtyMsg>(R"({"kind":"opened","term_id":")" + id +
                            R"(","shell_name":"sh","os":"linux","window":262144})");
  expect_round_trip<PtyMsg>(R"({"kind":"output","term_id":")" + id +
                            R"(","data":[],"credit":65536})");
  // Each value is tried on both keys. The message must still read, and the count must come out as
  // 0.
  for (auto bad : {"0", "-1", "1.5", "\"65536\"", "null", "[1]", "18446744073709551616"}) {
    auto opened = read_ok<PtyMsg>(R"({"kind":"opened","term_id":")" + id +
                                  R"(","shell_name":"sh","os":"linux","window":)" + bad + "}");
    EXPECT_EQ(flow_bytes(std::get<PtyOpened>(opened).window), 0u) << bad;
    auto output = read_ok<PtyMsg>(R"({"kind":"output","term_id":")" + id +
                                  R"(","data":[104],"credit":)" + bad + "}");
    // The output byte 104 still arrives as "h", so a malformed credit loses no terminal data.
    EXPECT_EQ(std::get<PtyOutput>(output).data, base::to_bytes("h")) << bad;
    EXPECT_EQ(flow_bytes(std::get<PtyOutput>(output).credit), 0u) << bad;
  }
  expect_error<PtyMsg>(
      R"({"kind":"output","term_id":")" + id + R"(","data":[],"credit":1,"credit":2})",
      ErrorKind::duplicate_field);
}

// The viewer's word that it keeps to an input window: written only when given, JSON true only;
// anything else is no word rather than a failed `open`.
TEST(PtyMsg, InputWindowPromiseKey) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Ends in a comma on purpose: each case below appends its last keys and the closing brace.
  const std::string open = R"({"kind":"open","term_id":")" + id + R"(","cols":80,"rows":24,)";
  expect_round_trip<PtyMsg>(open + R"("shell":null,"window":524288,"input_window":true})");
  // Tells whether an `open` with this raw JSON value holds the promise. A failed read would also
  // give false, so the success check inside is what separates "no promise" from a refused message.
  const auto kept = [&](const std::string& value) {
    auto r = json::read<PtyMsg>(open + R"("input_window":)" + value + "}");
    EXPECT_TRUE(r) << value;
    // The two branches differ in type, so the result is a temporary optional; binding it to a
    // const reference keeps it alive until the lambda returns.
    const auto& promise = r ? std::get<PtyOpen>(*r).input_window : std::nullopt;
    return promise && promise->kept;
  };
  EXPECT_TRUE(kept("true"));
  // Nothing is coerced to true: not 1, not the string, and not an object that mirrors the `kept`
  // member.
  for (auto other : {"false", "null", "1", "\"true\"", "[true]", "{\"kept\":true}"}) {
    EXPECT_FALSE(kept(other)) << other;
  }
  // `tru` is not JSON at all, so the whole message fails; leniency applies to well-formed values
  // alone.
  EXPECT_FALSE(json::read<PtyMsg>(open + R"("input_window":tru})"));
  expect_error<PtyMsg>(open + R"("input_window":true,"input_window":true})",
                       ErrorKind::duplicate_field);
}

TEST(ClipboardMsg, FormsAndRanges) {
  expect_round_trip<ClipboardMsg>(R"({"kind":"image_pull","seq":3})");
  expect_round_trip<ClipboardMsg>(R"({"kind":"text","seq":18446744073709551615,"utf8":""})");
  // Offset 9 lies beyond a total of 2 and is still accepted. The reader does not compare fields
  // with each other, so a chunk that has been read gives no promise that it fits its total.
  expect_round_trip<ClipboardMsg>(
      R"({"kind":"image_chunk","seq":1,"offset":9,"total_len":2,"data":[]})");
  // A null and a missing `seq` both fail, but with different kinds: the wrong type against a
  // missing field.
  expect_error<ClipboardMsg>(R"({"kind":"text","seq":null,"utf8":"x"})", ErrorKind::invalid_type);
  expect_error<ClipboardMsg>(R"({"kind":"text","utf8":"x"})", ErrorKind::missing_field, "`seq`");
  // Near misses: wrong case, a hyphen in place of an underscore, and a bare prefix of real tags
  // such as `image_pull`.
  for (auto tag : {"Text", "image-offer", "image"}) {
    expect_error<ClipboardMsg>(std::string(R"({"kind":")") + tag + R"(","seq":1})",
                               ErrorKind::unknown_variant);
  }
  // A plain 64-bit number is strict: one past the top fails the message, whereas the same digits
  // in a terminal `window` read as no count.
  EXPECT_FALSE(json::read<ClipboardMsg>(R"({"kind":"text","seq":18446744073709551616,"utf8":""})"));
}

TEST(FileTransferMsg, FormsAndNullableIds) {
  expect_round_trip<FileTransferMsg>(
      R"({"kind":"error","req_id":null,"transfer_id":null,"message":"denied"})");
  // Either id may be missing as well as null, so an error that belongs to no request or transfer
  // can still be told.
  EXPECT_EQ(read_ok<FileTransferMsg>(R"({"message":"denied","kind":"error"})"),
            FileTransferMsg(FileError{std::nullopt, std::nullopt, "denied"}));
  expect_round_trip<FileTransferMsg>(
      R"({"kind":"dir_listing","req_id":4,"path":"/tmp","entries":[]})");
  // 9007199254740993 is 2^53 + 1, the first whole number that a double can't hold. An offset read
  // through a double would come back as 9007199254740992.
  expect_round_trip<FileTransferMsg>(
      R"({"kind":"chunk","transfer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","offset":9007199254740993,"compressed":false,"data":[]})");
  // A download's first chunk also tells the file's length as the host opened it.
  expect_round_trip<FileTransferMsg>(
      R"({"kind":"chunk","transfer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","offset":0,"compressed":true,"data":[1],"total_bytes":9784})");
  // A null `total_bytes` reads as absent, although an absent one is written with no key, as the
  // chunk without it above shows.
  EXPECT_EQ(
      std::get<FileChunk>(
          read_ok<FileTransferMsg>(
              R"({"kind":"chunk","transfer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","offset":0,"compressed":true,"data":[],"total_bytes":null})"))
          .total_bytes,
      std::nullopt);
  // `req_id` may be absent in `error` but is required here.
  expect_error<FileTransferMsg>(R"({"kind":"list_dir","path":"/"})", ErrorKind::missing_field,
                                "`req_id`");
  expect_error<FileTransferMsg>(R"({"kind":"List_dir","req_id":1,"path":"/"})",
                                ErrorKind::unknown_variant);
  // The unknown key `future` is skipped, so a peer may add fields. `modified_unix` is signed, for
  // times before 1970, while a negative `size` is refused.
  auto entry = read_ok<FileEntry>(
      R"({"name":"a","path":"/a","is_dir":false,"size":1,"modified_unix":-5,"future":1})");
  EXPECT_EQ(entry.modified_unix, -5);
  EXPECT_FALSE(json::read<FileEntry>(
      R"({"name":"a","path":"/a","is_dir":false,"size":-1,"modified_unix":0})"));
  // A record also reads from an array, in field order. Five values fill six members, the last
  // optional one being left off.
  EXPECT_EQ(read_ok<FileEntry>(R"(["a","/a",true,2,3])"), (FileEntry{"a", "/a", true, 2, 3, std::nullopt}));
}

TEST(PortForward, MessagesRulesAndEnums) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // An absent `error` is written as null, while an absent `error_code` leaves no key.
  expect_round_trip<PortForwardMsg>(R"({"kind":"tunnel_opened","tunnel_id":")" + id +
                                    R"(","ok":true,"error":null})");
  expect_round_trip<PortForwardMsg>(R"({"kind":"tunnel_opened","tunnel_id":")" + id +
                                    R"(","ok":false,"error":"no","error_code":"timed_out"})");
  expect_round_trip<PortForwardMsg>(R"({"kind":"close","tunnel_id":")" + id + R"("})");
  expect_round_trip<PortForwardMsg>(R"({"kind":"data","tunnel_id":")" + id + R"(","payload":[]})");
  expect_round_trip<PortForwardMsg>(
      R"({"kind":"open_tunnel","tunnel_id":")" + id +
      R"(","proto":"udp","target_host":"127.0.0.1","target_port":65535})");
  // `error` is missing here and `error_code` is null; on reading, both mean that there is no
  // value.
  EXPECT_TRUE(json::read<PortForwardMsg>(R"({"kind":"tunnel_opened","tunnel_id":")" + id +
                                         R"(","ok":true,"error_code":null})"));
  EXPECT_FALSE(
      json::read<PortForwardMsg>(R"({"kind":"open_tunnel","tunnel_id":")" + id +
                                 R"(","proto":"tcp","target_host":"h","target_port":65536})"));
  // Left without its closing brace so that each case can end it at once or add keys first.
  const std::string rule =
      R"({"id":")" + id +
      R"(","label":"web","direction":"local","proto":"tcp","bind_host":"127.0.0.1","bind_port":8080,"target_host":"10.0.0.2","target_port":80)";
  // The member defaults to false in C++, but the reader does not fall back on that: a rule must
  // say outright whether it may be exposed to the LAN.
  expect_error<PortForwardRule>(rule + "}", ErrorKind::missing_field, "`allow_lan_exposure`");
  EXPECT_TRUE(json::read<PortForwardRule>(rule + R"(,"allow_lan_exposure":false,"extra":1})"));
  EXPECT_EQ(read_ok<TunnelTargetScope>(R"("lan_subnet")"), TunnelTargetScope::LanSubnet);
  // Wrong case, a shortened name, and a word that belongs to the direction enum: none of them is
  // matched loosely.
  for (auto bad : {R"("Lan_subnet")", R"("loopback")", R"("LOCAL")"}) {
    EXPECT_FALSE(json::read<TunnelTargetScope>(bad)) << bad;
  }
}

TEST(PortForward, PositionalFormMayLeaveOffTheFinalErrorCode) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // In the array form the tag comes first and the fields follow in schema order, here id, ok and
  // error.
  EXPECT_EQ(read_ok<PortForwardMsg>(R"(["tunnel_opened",")" + id + R"(",true,null])"),
            PortForwardMsg(TunnelOpened{*base::Uuid::parse(id), true, std::nullopt, std::nullopt}));
  // Leaving off `error` too is refused, although the object form may omit that key. In an array
  // its place must be held by a null.
  EXPECT_FALSE(json::read<PortForwardMsg>(R"(["tunnel_opened",")" + id + R"(",true])"));
}

TEST(MediaRecords, GoldenAndPresence) {
  expect_round_trip<VideoFrameMeta>(
      R"({"frame_id":7,"capture_ts_us":1700000000000000,"display_id":1,"width":1920,"height":1080,"codec":"kelotile","pixel_format":"rgba8","is_keyframe":false,"is_ltr_reference":false,"reference_frame_id":0,"dirty_rects":[{"x":64,"y":0,"width":64,"height":64}]})");
  expect_round_trip<CursorPacket>(
      R"({"cursor_id":1,"visible":true,"norm_x":0.5,"norm_y":0.25,"hotspot_x":0,"hotspot_y":0,"width":0,"height":0,"rgba_data":null})");
  // The raw string needs the `j` delimiter because the name ends in `)"`, which would close a
  // plain one early.
  expect_round_trip<DisplayInfo>(
      R"j({"id":1,"name":"macOS Display 1 (Primary)","origin_x":0,"origin_y":0,"width":2880,"height":1800,"scale_factor":2.0,"refresh_hz":60,"is_primary":true,"is_virtual":false})j");
  const std::string key_meta =
      R"({"frame_id":18446744073709551615,"capture_ts_us":0,"display_id":1,"width":1,"height":1,"codec":"kelotile","pixel_format":"rgba8","is_keyframe":true,"is_ltr_reference":true,"dirty_rects":[]})";
  // A missing reference reads as none, which differs from the 0 in the golden text above: 0 is a
  // real frame id there.
  EXPECT_EQ(read_ok<VideoFrameMeta>(key_meta).reference_frame_id, std::nullopt);
  expect_error<VideoFrameMeta>(
      R"({"frame_id":1,"capture_ts_us":0,"display_id":1,"width":1,"height":1,"codec":"KeloTile","pixel_format":"rgba8","is_keyframe":true,"is_ltr_reference":true,"dirty_rects":[]})",
      ErrorKind::unknown_variant);
  // A whole number spelled as 48000.0 is still the wrong type for an integer field. The tolerance
  // goes one way, from integer to float.
  expect_error<AudioFrameMeta>(
      R"({"seq":1,"timestamp_us":2,"sample_rate":48000.0,"channels":2,"dtx_silence":false})",
      ErrorKind::invalid_type);
  EXPECT_FALSE(json::read<AudioFrameMeta>(
      R"({"seq":1,"timestamp_us":2,"sample_rate":48000,"channels":256,"dtx_silence":false})"));
  auto cursor = read_ok<CursorPacket>(
      R"({"rgba_data":[],"height":0,"width":0,"hotspot_y":0,"hotspot_x":65535,"norm_y":0,"norm_x":1,"visible":true,"cursor_id":1})");
  // An empty array is a present but empty image and must not be confused with null, which means
  // that no image was given.
  EXPECT_EQ(cursor.rgba_data, base::Bytes{});
  EXPECT_EQ(cursor.norm_x, 1.0f);
  // Displays: integers widen, a missing flag or a null name is refused, scale matters to ==.
  auto d = read_ok<DisplayInfo>(
      R"({"id":1,"name":"L","origin_x":-2147483648,"origin_y":-1,"width":1,"height":1,"scale_factor":2,"refresh_hz":60,"is_primary":false,"is_virtual":false})");
  EXPECT_EQ(d.origin_x, -2147483648LL);
  EXPECT_NE(json::write(d).find(R"("scale_factor":2.0)"), std::string::npos);
  DisplayInfo other = d;
  other.scale_factor = 1.0f;
  EXPECT_NE(std::vector<DisplayInfo>{d}, std::vector<DisplayInfo>{other});
  EXPECT_FALSE(json::read<DisplayInfo>(
      R"({"id":1,"name":null,"origin_x":0,"origin_y":0,"width":1,"height":1,"scale_factor":1,"refresh_hz":60,"is_primary":false,"is_virtual":false})"));
}

TEST(TelemetrySnapshot, RoundTripAndStrictEnums) {
  const std::string text =
      R"({"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"via_kelo_proxy","rtt_ms":12.5,"jitter_ms":0.0,"packet_loss_pct":0.1,"fec_redundancy_pct":10.0,"fec_recovered_packets":18446744073709551615,"codec":"kelotile","pixel_format":"bgra8","fps":60.0,"bitrate_kbps":8000,"is_idle_static":false,"peer_fingerprint":"ab","upgraded_from_relay":true,"timestamp":"2024-01-02T03:04:05.123Z"})";
  expect_round_trip<TelemetrySnapshot>(text);
  std::string bad = text;
  // 14 is the length of `via_kelo_proxy`, so exactly the value inside the quotes is swapped.
  bad.replace(bad.find("via_kelo_proxy"), 14, "ViaKeloProxy");
  expect_error<TelemetrySnapshot>(bad, ErrorKind::unknown_variant);
  // Cuts the text from the comma before `timestamp` and closes the object again. This works
  // because `timestamp` is the last key; with others after it, they would be lost too.
  std::string no_time = text.substr(0, text.find(R"(,"timestamp")")) + "}";
  expect_error<TelemetrySnapshot>(no_time, ErrorKind::missing_field, "`timestamp`");
}

}  // namespace
}  // namespace tarnwick::protocol
