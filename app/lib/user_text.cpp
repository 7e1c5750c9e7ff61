/*
 * Turns library error text into what the page shows, and raw bytes into Base64. An error passes
 * through two tables in turn: kPrefixes entries are peeled off the front until none matches, then
 * a lower-cased copy is searched for the kPageTexts fragments.
 */
#include "app/lib/user_text.hpp"

#include <sodium.h>

#include <array>
#include <cctype>
#include <utility>

#include "protocol/types.hpp"

namespace tarnwick::app {

namespace {

constexpr std::array<std::string_view, 9> kPrefixes = {
    "IPC error: ",        "authentication denied: ", "not found: ",
    "protocol error: ",   "cryptography error: ",    "crypto error: ",
    "service error: ",    "storage error: ",         "key generation or parsing failed: ",
};

// First contained text wins, so the order matters: "at least 8" is deliberately broad.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPageTexts = {{
    {"invalid 9-digit device id", "请输入有效的 9 位数字设备 ID（如 613 293 305）"},
    {"single repeated character", "无人值守密钥过于简单（不能全为重复字符）"},
    {"temporary access password must be at least 4", "临时访问密码至少需要 4 位字符"},
    {"temporary access password must be at most 64", "临时访问密码最多支持 64 位字符"},
    {"temporary access password cannot contain control characters",
     "临时访问密码不能包含控制字符或换行符"},
    {"at least 8", "无人值守密钥至少需要 8 位字符"},
    {"at most 256 characters", "无人值守密钥过长（最多 256 个字符）"},
    {"at most 1024 utf-8 bytes", "无人值守密钥过长（最多 256 个字符）"},
}};

}  // namespace

std::string format_user_error(std::string_view display_text) {
  std::string_view text = protocol::trim_unicode_whitespace(display_text);
  // Each match restarts the scan at the first entry, so prefixes may nest in any order: "storage
  // error: service error: disk full" takes two passes to strip and a third, finding nothing, to
  // stop.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view prefix : kPrefixes) {
      if (text.starts_with(prefix)) {
        text = protocol::trim_unicode_whitespace(text.substr(prefix.size()));
        stripped = true;
        break;
      }
    }
  }
  // Only A-Z are folded, which leaves UTF-8 bytes intact; the table's fragments must be lower case
  // to match.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [needle, page_text] : kPageTexts) {
    if (lower.find(needle) != std::string::npos) return std::string(page_text);
  }
  return std::string(text);
}

std::string encode_base64(base::ByteView bytes) {
  if (bytes.empty()) return {};
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The length includes a NUL: one input byte needs 4 letters plus 1, so 5.
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace tarnwick::app
