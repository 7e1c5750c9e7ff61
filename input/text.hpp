#pragma once
// Text a viewer attaches to a key event, as characters an injector may type.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::input {

// Strict UTF-8 to code points. None for malformed text, control characters (C0, DEL, C1) or more
// than `max_points` characters: such text is not typed.
std::optional<std::vector<char32_t>> decode_typeable_text(std::string_view text,
                                                          std::size_t max_points);

}  // namespace tarnwick::input
