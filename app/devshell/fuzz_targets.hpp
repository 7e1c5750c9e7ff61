#pragma once
// Fuzz target bodies of the development shell's outside input, shared by the libFuzzer program
// (messages_fuzz.cpp) and the short smoke run in server_test.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/assets/assets.hpp"
#include "app/devshell/messages.hpp"

namespace tarnwick::app::devshell::fuzz {

// The same text as a socket message, a request target's query and an asset path.
inline int page_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = parse_page_message(text)) {
    if (m->kind == PageMessage::Kind::call && !nlohmann::json::accept(m->args_json)) std::abort();
  }
  if (auto v = query_value(text, "token")) {
    if (v->data() < text.data() || v->data() + v->size() > text.data() + text.size()) std::abort();
  }
  if (const assets::Asset* a = assets::find(text)) {
    if (a->path.find("..") != std::string_view::npos) std::abort();
  }
  return 0;
}

}  // namespace tarnwick::app::devshell::fuzz
