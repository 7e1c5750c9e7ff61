#pragma once
#include <string>
#include <string_view>

namespace tarnwick::base {

// ASCII letters lowered, every other byte kept (host names, schemes, option words).
std::string ascii_lower(std::string_view text);

}  // namespace tarnwick::base
