#pragma once
// Messages of one remote terminal; each terminal has its own service stream.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/uuid.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"

namespace tarnwick::protocol {

struct PtyOpen {
  base::Uuid term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> shell;  // name, "auto" or absolute path; empty = host default

  bool operator==(const PtyOpen&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyOpen>) {
    using json::field;
    return json::record<PtyOpen>("Open", field("term_id", &PtyOpen::term_id),
                                 field("cols", &PtyOpen::cols), field("rows", &PtyOpen::rows),
                                 field("shell", &PtyOpen::shell));
  }
};

struct PtyOpened {
  base::Uuid term_id;
  std::string shell_name;
  OsKind os{};

  bool operator==(const PtyOpened&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyOpened>) {
    using json::field;
    return json::record<PtyOpened>("Opened", field("term_id", &PtyOpened::term_id),
                                   field("shell_name", &PtyOpened::shell_name),
                                   field("os", &PtyOpened::os));
  }
};

struct PtyInput {
  base::Uuid term_id;
  base::Bytes data;

  bool operator==(const PtyInput&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyInput>) {
    using json::field;
    return json::record<PtyInput>("Input", field("term_id", &PtyInput::term_id),
                                  field("data", &PtyInput::data));
  }
};

struct PtyOutput {
  base::Uuid term_id;
  base::Bytes data;

  bool operator==(const PtyOutput&) const = default;
  friend constexpr auto json_schema(json::Tag<PtyOutput>) {
    using json::field;
    return json::record<PtyOutput>("Output", field("term_id", &PtyOutput::term_id),
                                   field("data", &PtyOutput::data));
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
