/*
 * Decodes one character per round and gives up on the whole text at the first rejected one, so no
 * partial result is returned; empty input gives an empty list.
 */
#include "input/text.hpp"

namespace tarnwick::input {

std::optional<std::vector<char32_t>> decode_typeable_text(std::string_view s,
                                                          std::size_t max_points) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t n = b0 < 0x80           ? 1
                          : (b0 >> 5) == 0x6  ? 2
                          : (b0 >> 4) == 0xe  ? 3
                          : (b0 >> 3) == 0x1e ? 4
                                              : 0;
    // Comparing with the bytes left keeps the loop below inside the view.
    if (n == 0 || n > s.size() - i) return std::nullopt;
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1f) : n == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode are malformed.
    constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, c1 81 decodes to 0x41, below the two-byte minimum 0x80.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return std::nullopt;
    // Tested before adding, so exactly max_points characters still pass.
    if (out.size() == max_points) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace tarnwick::input
