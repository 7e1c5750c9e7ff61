/*
 * Keeps secrets in the macOS keychain by running the keychain tool once per operation and passing
 * each secret as Base64 text. An operation checks the key, builds a command description, runs it,
 * and then judges the exit status itself, because a tool that ran and failed still counts as a
 * completed run. Loading turns the output into valid UTF-8, trims white space and decodes
 * strictly, so an altered item gives an error instead of wrong bytes. Strings that hold secret
 * text are paired with a guard that overwrites them on every way out of the function.
 */
#include "storage/keychain_vault.hpp"

#include <fmt/format.h>

#include <array>

#include "protocol/types.hpp"
#include "storage/utf8.hpp"

namespace tarnwick::storage {

namespace keychain {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a symbol, or -1 for anything else. '=' gives -1 too, so padding in the
// middle of a text is reported as an invalid symbol.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Three bytes become four symbols, and a shorter last group is filled with zero bits and padded
// with '='. The single byte 'x' (0x78) gives v = 0x780000, whose top two 6-bit parts are 30 and 0,
// so the result is "eA==". The reserve is the exact final size: 5 bytes give (5 + 2) / 3 * 4 = 8,
// so the string does not grow while it holds secret text.
std::string encode_base64(base::ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<base::Secret, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A nonempty text has at least four characters here, so at most two '=' leaves at least two
  // symbols, and symbols - 1 below cannot wrap around.
  if (padding > 2) return std::unexpected(std::string("invalid padding"));
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(text[i]) < 0) {
      return std::unexpected(fmt::format("invalid symbol {}, offset {}",
                                         static_cast<unsigned>(static_cast<unsigned char>(text[i])),
                                         i));
    }
  }
  // The last symbol before the padding may not carry bits the decoded bytes do not use.
  if (padding > 0) {
    const std::size_t last = symbols - 1;
    // With one '=' three symbols carry 18 bits for 16 bits of data, so the low 2 must be zero;
    // with two, 12 bits carry 8, so the low 4 must be. "eB==" fails because 'B' is 1. Without this
    // check "eA==" and "eB==" would both decode to 'x'.
    const int unused_mask = padding == 1 ? 0x3 : 0xF;
    if ((symbol_value(text[last]) & unused_mask) != 0) {
      return std::unexpected(fmt::format(
          "invalid last symbol {}, offset {}",
          static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
    }
  }
  base::Secret out(text.size() / 4 * 3 - padding);
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding positions count as zero bits, which keeps the real symbols at the top of the
      // 24-bit group.
      const int s = i + k < symbols ? symbol_value(text[i + k]) : 0;
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    const std::array<std::uint8_t, 3> group{static_cast<std::uint8_t>(v >> 16),
                                            static_cast<std::uint8_t>(v >> 8),
                                            static_cast<std::uint8_t>(v)};
    // The size limit drops the filler bytes of a padded last group: "eA==" has room for 1 byte, so
    // only group[0], 0x78, is written.
    for (std::size_t k = 0; k < 3 && o < out.size(); ++k) out.data()[o++] = group[k];
    v = 0;
  }
  return out;
}

}  // namespace keychain

namespace {

// Text copies of secret material are overwritten before their memory goes back.
struct WipeOnExit {
  // Holds a reference, so the guard must be declared after the string it wipes; it is then
  // destroyed first, while the string is still alive.
  std::string& text;
  ~WipeOnExit() {
    base::secure_wipe(text.data(), text.size());
    text.clear();
  }
};

// The exit code as an optional value: "Some(1)", or "None" when a signal ended the tool.
std::string status_text(const base::CommandOutput& out) {
  return out.term_signal != 0 ? "None" : fmt::format("Some({})", out.exit_code);
}

// Invalid UTF-8 sequences replaced by U+FFFD. Sized up front so no unwiped copy is left behind
// by a reallocation.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // The worst case is each input byte turning into the three bytes of U+FFFD, so three times the
  // input always suffices.
  out.reserve(bytes.size() * 3);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = 1;
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
      // Takes the longest valid run of 4, 3 or 2 bytes starting here. If there is none, only this
      // one byte is replaced and the scan resumes at the next, so a broken sequence can give
      // several U+FFFD.
      for (n = 4; n >= 2; --n) {
        if (i + n <= bytes.size() && !utf8_error(bytes.substr(i, n))) break;
      }
      if (n < 2) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

MacosKeychainVault::MacosKeychainVault(std::string service, bool biometric, KeychainTool tool)
    : service_(std::move(service)), biometric_(biometric), tool_(std::move(tool)) {
  // Filled in once here, so run() can use the runner without a null check.
  if (!tool_.runner) tool_.runner = std::make_shared<base::ProcessCommandRunner>();
}

base::CommandSpec MacosKeychainVault::command(std::vector<std::string> args) const {
  base::CommandSpec spec;
  spec.program = tool_.path;
  spec.args = std::move(args);
  spec.timeout = tool_.timeout;
  return spec;
}

// Fails only when the runner gives no output at all, such as a missing tool or a timeout. A
// nonzero exit or a signal comes back as a normal result for the caller to judge. The error
// context is the tool's path, with the runner's message added for a timeout.
base::Result<base::CommandOutput, StorageError> MacosKeychainVault::run(
    const base::CommandSpec& spec) const {
  auto out = tool_.runner->run(spec);
  if (!out) {
    const auto& e = out.error();
    const std::string context = e.kind() == base::CommandError::Kind::timed_out
                                    ? tool_.path.string() + " " + e.message()
                                    : tool_.path.string();
    return std::unexpected(StorageError::io(e.code(), context));
  }
  return std::move(*out);
}

StorageResult<std::optional<base::Secret>> MacosKeychainVault::load_secret(std::string_view key) {
  TW_TRY(validate_vault_key(key));
  base::CommandSpec spec = command({"find-generic-password", "-s", service_, "-a",
                                    std::string(key), "-w"});
  auto out = run(spec);
  if (!out) return std::unexpected(out.error());
  WipeOnExit wipe_output{out->stdout_text};
  // The exit code is trusted only when no signal ended the tool. A missing item is an empty
  // optional, distinct from a stored empty secret, which loads as a present value of size 0.
  if (out->term_signal == 0 && out->exit_code == kItemNotFound) return std::nullopt;
  if (!out->success()) {
    return std::unexpected(
        StorageError::vault(fmt::format("macOS Keychain load failed (status {})", status_text(*out))));
  }
  std::string text = lossy_utf8(out->stdout_text);
  WipeOnExit wipe_text{text};
  auto secret = keychain::decode_base64(protocol::trim_unicode_whitespace(text));
  if (!secret) {
    return std::unexpected(StorageError::vault("keychain base64 decode failed: " + secret.error()));
  }
  return std::optional<base::Secret>(std::move(*secret));
}

StorageResult<void> MacosKeychainVault::store_secret(std::string_view key, base::ByteView secret) {
  TW_TRY(validate_vault_key(key));
  std::string encoded = keychain::encode_base64(secret);
  WipeOnExit wipe_encoded{encoded};
  base::CommandSpec spec = command({"-i"});
  // Built in place at its final size: no intermediate copy of the secret is left unwiped.
  const std::string_view parts[] = {"add-generic-password -U -s \"", service_, "\" -a \"", key,
                                    "\" -w \"", encoded, "\"\n"};
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  // Registered before any secret text is appended, so every later return wipes the command line.
  // The quoting around the key holds because validate_vault_key refuses double quotes and spaces,
  // and Base64 contains neither.
  WipeOnExit wipe_command{spec.stdin_data};
  spec.stdin_data.reserve(size);
  for (const auto part : parts) spec.stdin_data.append(part);
  // The tool stores whatever line it has at end of input, so a store cut short by this process
  // dying would leave a shortened secret behind; the tool only starts once the whole line waits
  // in its pipe.
  spec.stdin_before_start = true;
  auto out = run(spec);
  if (!out) return std::unexpected(out.error());
  WipeOnExit wipe_output{out->stdout_text};
  // "Item not found" gets no special treatment here: for a store, exit code 44 is a failure like
  // any other.
  if (!out->success()) {
    return std::unexpected(StorageError::vault(
        fmt::format("macOS Keychain store failed (status {})", status_text(*out))));
  }
  return {};
}

StorageResult<void> MacosKeychainVault::delete_secret(std::string_view key) {
  TW_TRY(validate_vault_key(key));
  base::CommandSpec spec =
      command({"delete-generic-password", "-s", service_, "-a", std::string(key)});
  auto out = run(spec);
  if (!out) return std::unexpected(out.error());
  // Deleting an item that is not there succeeds, so a delete can be repeated.
  if (out->success() || (out->term_signal == 0 && out->exit_code == kItemNotFound)) return {};
  return std::unexpected(StorageError::vault(
      fmt::format("macOS Keychain delete failed (status {})", status_text(*out))));
}

}  // namespace tarnwick::storage
