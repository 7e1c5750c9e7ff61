#include "app/lib/user_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::app {
namespace {

TEST(FormatUserError, PrefixesAndPageTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Both prefixes among white space (including a non-ASCII space) come off.
      {" \t IPC error: \n\u3000 authentication denied: 设备已拒绝 ", "设备已拒绝"},
      {"storage error: service error: disk full", "disk full"},
      {"key generation or parsing failed: bad key", "bad key"},
      // Any letter case of a contained text, further words after it.
      {"service error: Temporary access password must be at least 4 characters long",
       "临时访问密码至少需要 4 位字符"},
      {"temporary access password must be at most 64 characters", "临时访问密码最多支持 64 位字符"},
      {"Temporary access password cannot contain control characters or line breaks",
       "临时访问密码不能包含控制字符或换行符"},
      {"invalid 9-digit device id: 12", "请输入有效的 9 位数字设备 ID（如 613 293 305）"},
      {"passcode is a single repeated character", "无人值守密钥过于简单（不能全为重复字符）"},
      // "at least 8" is broad on purpose: anything containing it is the unattended-key text.
      {"the relay list needs at least 8 entries", "无人值守密钥至少需要 8 位字符"},
      {"passcode must be at most 256 characters", "无人值守密钥过长（最多 256 个字符）"},
      {"passcode must be at most 1024 UTF-8 bytes", "无人值守密钥过长（最多 256 个字符）"},
      // A prefix not at the start, or in other letter case, stays.
      {"  session: IPC error: broken  ", "session: IPC error: broken"},
      {"ipc error: broken pipe", "ipc error: broken pipe"},
      {"Not found: x", "Not found: x"},
      // These two are not prefixes of the table.
      {"I/O error: permission denied", "I/O error: permission denied"},
      {"serialization error: eof", "serialization error: eof"},
      // Trimming comes first, so a bare prefix loses its space and no longer matches.
      {"not found: ", "not found:"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_user_error(c.in), c.out) << c.in;
}

TEST(FormatUserError, AcceptsErrorsWithAMessage) {
  struct FakeError {
    std::string message() const { return "crypto error: cryptography error: tampered"; }
  };
  EXPECT_EQ(format_user_error(FakeError{}), "tampered");
}

TEST(EncodeBase64, PaddingAndEmpty) {
  auto b64 = [](std::string_view s) { return encode_base64(base::as_bytes(s)); };
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg==");
  EXPECT_EQ(b64("fo"), "Zm8=");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  const std::string high("\xfb\xff\xbf", 3);  // the '+' and '/' letters of the alphabet
  EXPECT_EQ(b64(high), "+/+/");
  EXPECT_EQ(b64(std::string(100, 'x')).find('\n'), std::string::npos);
}

TEST(HexValue, Digits) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('f'), 15);
  EXPECT_EQ(hex_value('A'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  for (char c : std::string("gG/:@` \0", 8)) EXPECT_EQ(hex_value(c), 0) << int(c);
}

}  // namespace
}  // namespace tarnwick::app
