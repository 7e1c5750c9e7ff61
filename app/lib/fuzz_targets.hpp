#pragma once
// Fuzz target bodies of the command layer, shared by the libFuzzer programs (*_fuzz.cpp) and the
// short smoke run in registry_test.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/lib/registry.hpp"

namespace tarnwick::app::fuzz {

// First byte: which command; the rest: its argument object. Decoding only: it either succeeds
// or fails with a text naming the command.
inline int decode_command_arguments(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& registry = command_registry();
  const CommandSpec& spec = registry[data[0] % registry.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto args = decode_arguments(spec, text);
  if (!args && args.error().find(spec.name) == std::string::npos) std::abort();
  return 0;
}

}  // namespace tarnwick::app::fuzz
