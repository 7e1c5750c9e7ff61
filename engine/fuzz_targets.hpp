#pragma once
// Bodies of the engine library's fuzz targets, shared by the libFuzzer programs (*_fuzz.cpp) and
// the short sanitizer run in fuzz_smoke_test.cpp. Each aborts (a finding) when what must hold for
// any input does not.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/data_folder_lock.hpp"
#include "engine/services/files.hpp"
#include "engine/session/session.hpp"
#include "protocol/types.hpp"
#include "storage/utf8.hpp"

namespace tarnwick::engine::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A viewer's client label: whatever comes out is clean, and cleaning it again changes nothing but
// trailing white space (the cut to 64 characters comes after the trim, so a cut label may end in
// a blank).
inline int client_label(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto out = live::sanitize_client_label(in);
  if (!out) return 0;
  check(!out->empty());
  const std::string_view trimmed = protocol::trim_unicode_whitespace(*out);
  check(trimmed.data() == out->data());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out->size(); ++i) {
    const auto c = static_cast<unsigned char>((*out)[i]);
    if ((c & 0xc0) != 0x80) ++chars;
    check(c >= 0x20 && c != 0x7f);
    // C1 controls are U+0080-U+009F, encoded 0xC2 0x80-0x9F.
    if (c == 0xc2 && i + 1 < out->size()) {
      check(static_cast<unsigned char>((*out)[i + 1]) > 0x9f);
    }
  }
  check(chars <= live::kMaxClientLabelChars);
  check(live::sanitize_client_label(*out) == std::string(trimmed));
  return 0;
}

// Names and paths a host sends: whatever is accepted as a local name stays one plain name below
// the chosen folder, and no text makes the path functions fail in any other way.
inline int remote_paths(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (auto name = live::extract_remote_basename(in)) {
    check(live::validate_path_segment(*name).has_value());
    check(name->find(':') == std::string::npos);
    auto local = live::safe_local_join("/base", {*name});
    check(local.has_value() && local->parent_path() == "/base" && local->filename() == *name);
  }
  if (auto parent = live::infer_parent_dir_from_entry(in)) {
    check(!parent->empty() && parent->size() <= in.size() + 1);
  }
  if (auto joined = live::join_remote_path(in, {"a.txt"})) {
    check(joined->ends_with("a.txt"));
  }
  if (live::validate_path_segment(in)) {
    auto local = live::safe_local_join("/base", {in});
    check(!local || local->parent_path() == "/base");
  }
  return 0;
}

// A data folder's lock record, as anything may have written it: a holder read back names a
// printable program of bounded size and a positive pid, and writing it again reads back the same.
inline int lock_record(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto holder = parse_data_folder_record(in);
  if (!holder) return 0;
  check(!holder->program.empty() && holder->program.size() <= kMaxHolderNameBytes);
  check(holder->pid > 0);
  const std::string& name = holder->program;
  check(!storage::utf8_error(name));
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    check(b >= 0x20 && b != 0x7f);
  }
  // Neither C1 controls nor bidirectional marks and overrides, in their UTF-8 forms.
  const auto byte = [&](std::size_t i) {
    return i < name.size() ? static_cast<unsigned char>(name[i]) : 0u;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2);
    check(!(b0 == 0xc2 && b1 >= 0x80 && b1 <= 0x9f));
    check(!(b0 == 0xd8 && b1 == 0x9c));
    check(!(b0 == 0xe2 && b1 == 0x80 && (b2 == 0x8e || b2 == 0x8f || (b2 >= 0xaa && b2 <= 0xae))));
    check(!(b0 == 0xe2 && b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9));
  }
  const auto again =
      parse_data_folder_record(holder->program + "\n" + std::to_string(holder->pid) + "\n");
  check(again && again->program == holder->program && again->pid == holder->pid);
  return 0;
}

}  // namespace tarnwick::engine::fuzz
