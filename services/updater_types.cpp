/*
 * Builds I/O errors and turns an UpdaterError into text: a technical message and one user message
 * each in English and Chinese. The three message methods switch over the same kind and read the
 * payload slots that the kind's factory filled, so a change to a factory's slots must be carried
 * into all three. None of the switches has a default label, which lets compilers that check enum
 * switches warn when a new kind is not handled. The methods only format; they change nothing.
 */
#include "services/updater_types.hpp"

#include <fmt/format.h>

#include "services/updater_constants.hpp"

namespace tarnwick::services::updater {

// Without a text of its own, the error takes the system's description of the code, so message()
// has something to show after "I/O error:".
UpdaterError UpdaterError::io(std::error_code code, std::string text) {
  UpdaterError e(Kind::io, text.empty() ? code.message() : std::move(text));
  // Set separately because the private constructor takes no code. This is the only factory that
  // fills it.
  e.code_ = code;
  return e;
}

// GoogleTest finds this overload through the argument's type and prints a readable message when a
// comparison of errors fails.
void PrintTo(const UpdaterError& e, std::ostream* os) { *os << e.message(); }

// Gives the fullest detail of the three, including URLs, both digests and both hosts of a
// redirect, which the user messages partly leave out.
std::string UpdaterError::message() const {
  switch (kind_) {
    case Kind::invalid_url:
      return fmt::format("invalid update URL: {}", text_);
    case Kind::insecure_url:
      return fmt::format("insecure update URL rejected (HTTPS required): {}", text_);
    // text_ is the refused host and second_ the one allowed for this request. The maker's host is
    // a constant, so it is added here and not stored in the error.
    case Kind::untrusted_host:
      return fmt::format("untrusted download/redirect host '{}' (allowed: '{}' or '{}')", text_,
                         second_, kMakerDownloadHost);
    case Kind::https_downgrade:
      return fmt::format("HTTPS downgrade on redirect rejected: '{}' -> '{}'", text_, second_);
    case Kind::too_many_redirects:
      return fmt::format("too many HTTP redirects (exceeded {})", a_);
    case Kind::network:
      return fmt::format("network error: {}", text_);
    case Kind::timeout:
      return fmt::format("request timed out: {}", text_);
    case Kind::http_status:
      return fmt::format("HTTP status {} from {}", a_, text_);
    // The slots are printed in reverse: b_ is the actual size and a_ the limit, so
    // response_too_large(524288, 524289) reads "524289 > 524288 bytes".
    case Kind::response_too_large:
      return fmt::format("response exceeded maximum allowed size ({} > {} bytes)", b_, a_);
    case Kind::malformed_manifest:
      return fmt::format("malformed update manifest: {}", text_);
    // Only the received version is stored; the expected 1 is written here and has to follow the
    // version the manifest check accepts.
    case Kind::unsupported_schema:
      return fmt::format("unsupported manifest schema_version {} (expected {})", a_, 1);
    case Kind::product_mismatch:
      return fmt::format("manifest product mismatch: expected '{}', got '{}'", text_, second_);
    case Kind::invalid_version:
      return fmt::format("invalid semantic version '{}'", text_);
    case Kind::invalid_sha256:
      return fmt::format("invalid SHA-256 digest: {}", text_);
    case Kind::sha256_mismatch:
      return fmt::format("SHA-256 verification failed: expected {}, actual {}", text_, second_);
    case Kind::size_mismatch:
      return fmt::format("downloaded size mismatch: expected {} bytes, actual {} bytes", a_, b_);
    case Kind::unavailable:
      return fmt::format("update package unavailable: {}", text_);
    case Kind::installer_verification:
      return fmt::format("installer verification failed: {}", text_);
    case Kind::cancelled:
      return "update download cancelled by user";
    case Kind::io:
      return fmt::format("I/O error: {}", text_);
  }
  // Every kind returns above, so this is reached only if kind_ holds a value outside the enum.
  return {};
}

// Written for the user: kinds where the detail would not help, such as an insecure URL or a digest
// mismatch, get a fixed sentence.
std::string UpdaterError::message_en() const {
  switch (kind_) {
    case Kind::invalid_url:
      return fmt::format("Invalid update URL: {}", text_);
    case Kind::insecure_url:
      return "Security blocked: update feed and download URLs must use HTTPS";
    case Kind::untrusted_host:
      return fmt::format("Security blocked: untrusted download/redirect host '{}'", text_);
    case Kind::https_downgrade:
      return "Security blocked: HTTPS to HTTP redirect downgrade rejected";
    case Kind::too_many_redirects:
      return fmt::format("Too many HTTP redirects (exceeded {})", a_);
    case Kind::network:
      return fmt::format("Unable to reach update server (offline?): {}", text_);
    case Kind::timeout:
      return "Update request timed out; please check your connection";
    case Kind::http_status:
      return fmt::format("Update server returned HTTP {}", a_);
    case Kind::response_too_large:
      return fmt::format("Security blocked: download exceeds maximum size ({} MiB)",
                         a_ / 1048576);
    case Kind::malformed_manifest:
      return fmt::format("Malformed update manifest: {}", text_);
    case Kind::unsupported_schema:
      return fmt::format("Unsupported manifest schema_version {}", a_);
    // Shows only the received product, which sits in second_; text_ holds the expected one.
    case Kind::product_mismatch:
      return fmt::format("Security blocked: manifest product mismatch ('{}')", second_);
    case Kind::invalid_version:
      return fmt::format("Invalid version string in manifest: '{}'", text_);
    case Kind::invalid_sha256:
      return "Security blocked: update manifest missing valid 64-hex SHA-256 digest";
    // Nothing is deleted here. The sentence is true only if the code that raises this kind has
    // already removed the temporary file; the same goes for size_mismatch below.
    case Kind::sha256_mismatch:
      return "Security blocked: SHA-256 integrity check failed; temporary file deleted";
    case Kind::size_mismatch:
      return fmt::format(
          "Downloaded size mismatch (expected {} bytes, got {}); temporary file deleted", a_, b_);
    case Kind::unavailable:
      return fmt::format("Update unavailable: {}", text_);
    case Kind::installer_verification:
      return fmt::format("Installer verification failed: {}", text_);
    case Kind::cancelled:
      return "Update download cancelled";
    case Kind::io:
      return fmt::format("Local file I/O failed: {}", text_);
  }
  return {};
}

// Uses the same slots as message_en for each kind, so both languages tell the user the same facts.
// Change the two together.
std::string UpdaterError::message_zh() const {
  switch (kind_) {
    case Kind::invalid_url:
      return fmt::format("更新地址无效：{}", text_);
    case Kind::insecure_url:
      return "安全拦截：更新源与下载地址必须使用 HTTPS 协议";
    case Kind::untrusted_host:
      return fmt::format("安全拦截：拒绝从非授权主机 '{}' 下载更新", text_);
    case Kind::https_downgrade:
      return "安全拦截：检测到重定向协议从 HTTPS 降级为 HTTP，已中止";
    case Kind::too_many_redirects:
      return fmt::format("更新请求重定向次数过多（超过 {} 次）", a_);
    case Kind::network:
      return fmt::format("无法连接更新服务器（可能处于离线状态）：{}", text_);
    case Kind::timeout:
      return "连接更新服务器超时，请检查网络后重试";
    case Kind::http_status:
      return fmt::format("更新服务器返回异常状态码 HTTP {}", a_);
    case Kind::response_too_large:
      return fmt::format("安全拦截：更新包体积超过上限（{} MiB）", a_ / 1048576);
    case Kind::malformed_manifest:
      return fmt::format("更新清单格式异常，无法解析：{}", text_);
    case Kind::unsupported_schema:
      return fmt::format("不支持的更新清单协议版本 v{}", a_);
    case Kind::product_mismatch:
      return fmt::format("安全拦截：清单产品标识不匹配（收到 '{}'）", second_);
    case Kind::invalid_version:
      return fmt::format("清单版本号格式无效：'{}'", text_);
    case Kind::invalid_sha256:
      return "安全拦截：更新清单缺少有效的 64 位 SHA-256 校验值";
    case Kind::sha256_mismatch:
      return "安全拦截：安装包 SHA-256 完整性校验失败，已自动删除临时文件";
    // As in English, expected bytes come first and actual bytes second, matching the argument
    // order of size_mismatch().
    case Kind::size_mismatch:
      return fmt::format("安装包大小与清单不一致（期望 {} 字节，实际 {} 字节），已删除临时文件",
                         a_, b_);
    case Kind::unavailable:
      return fmt::format("当前无法下载更新：{}", text_);
    case Kind::installer_verification:
      return fmt::format("安装包安全校验失败：{}", text_);
    case Kind::cancelled:
      return "已取消更新下载";
    case Kind::io:
      return fmt::format("本地文件读写失败：{}", text_);
  }
  return {};
}

}  // namespace tarnwick::services::updater
