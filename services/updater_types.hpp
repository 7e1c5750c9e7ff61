/*
 * Defines plain value types and, beside each one, the table that maps it to JSON. The json_schema
 * overloads are chosen by a Tag of the type, so the JSON code needs no list of these types.
 * UpdaterError keeps every failure in the same few slots: a named factory fills those its kind
 * uses, the accessors return them raw, and the message methods interpret them by kind.
 * UpdaterResult joins a value type with this error, so updater functions can report failures in
 * one common form.
 */
#pragma once
// The updater's shared vocabulary: update states, progress events, install strategies and
// outcomes (with their JSON forms), and UpdaterError with its technical text and the two user
// messages (English and Chinese).
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/json.hpp"

namespace tarnwick::services::updater {

namespace json = protocol::json;

// The states of an update from check to installation. A manifest evaluation yields up_to_date,
// update_available or coming_soon in the tests.
enum class UpdateStateKind : std::uint8_t {
  idle,
  checking,
  up_to_date,
  update_available,
  coming_soon,
  downloading,
  verifying,
  ready_to_install,
  installing,
  error,
};
// The parameter only selects the overload: lookup finds it through the enum named in the Tag. JSON
// carries the names in this table, so renaming an enumerator leaves the format alone, while
// changing a string breaks readers. A new state needs its own row.
constexpr auto json_schema(json::Tag<UpdateStateKind>) {
  using K = UpdateStateKind;
  return json::enumeration<K>("UpdateStateKind",
                              {{K::idle, "idle"},
                               {K::checking, "checking"},
                               {K::up_to_date, "up_to_date"},
                               {K::update_available, "update_available"},
                               {K::coming_soon, "coming_soon"},
                               {K::downloading, "downloading"},
                               {K::verifying, "verifying"},
                               {K::ready_to_install, "ready_to_install"},
                               {K::installing, "installing"},
                               {K::error, "error"}});
}

// How a downloaded package gets installed. The manual fallback is the answer for formats and
// platforms without an automatic way, for example a zip on linux_build.
enum class InstallStrategy : std::uint8_t {
  macos_app_bundle_swap,
  windows_msi_installer,
  windows_portable_swap,
  manual_download_fallback,
};
constexpr auto json_schema(json::Tag<InstallStrategy>) {
  using S = InstallStrategy;
  return json::enumeration<S>("InstallStrategy",
                              {{S::macos_app_bundle_swap, "macos_app_bundle_swap"},
                               {S::windows_msi_installer, "windows_msi_installer"},
                               {S::windows_portable_swap, "windows_portable_swap"},
                               {S::manual_download_fallback, "manual_download_fallback"}});
}

// One progress report, with its text already in both languages so that a receiver need not build
// it.
struct UpdateProgressEvent {
  std::string phase;  // "downloading", "verifying" or "installing"
  std::uint64_t downloaded_bytes = 0;
  // Empty is different from zero: it says that there is no total to report, and it is compared and
  // written as such.
  std::optional<std::uint64_t> total_bytes;
  // Stored on its own and not derived here, so whoever fills the event must keep it in line with
  // the byte counts.
  std::optional<double> percent;
  std::string message_zh;
  std::string message_en;

  bool operator==(const UpdateProgressEvent&) const = default;
  // As a friend defined inside the struct, this is found only through the Tag argument. Each JSON
  // name is tied to a member by pointer, so a new member must be added here too, or it stays out
  // of the JSON.
  friend constexpr auto json_schema(json::Tag<UpdateProgressEvent>) {
    using E = UpdateProgressEvent;
    using json::field;
    return json::record<E>("UpdateProgressEvent", field("phase", &E::phase),
                           field("downloaded_bytes", &E::downloaded_bytes),
                           field("total_bytes", &E::total_bytes), field("percent", &E::percent),
                           field("message_zh", &E::message_zh),
                           field("message_en", &E::message_en));
  }
};

// The result of an install step. A default-constructed one claims the least: manual download, no
// dry run and no restart.
struct InstallOutcome {
  InstallStrategy strategy = InstallStrategy::manual_download_fallback;
  bool dry_run = false;
  bool requires_restart = false;
  std::string artifact_path;
  // Both paths are optional, since not every strategy has a staged target or a helper script; an
  // empty optional differs from an empty path.
  std::optional<std::string> staged_target_path;
  std::optional<std::string> helper_script_path;
  std::string message_zh;
  std::string message_en;

  bool operator==(const InstallOutcome&) const = default;
  friend constexpr auto json_schema(json::Tag<InstallOutcome>) {
    using O = InstallOutcome;
    using json::field;
    return json::record<O>(
        "InstallOutcome", field("strategy", &O::strategy), field("dry_run", &O::dry_run),
        field("requires_restart", &O::requires_restart),
        field("artifact_path", &O::artifact_path),
        field("staged_target_path", &O::staged_target_path),
        field("helper_script_path", &O::helper_script_path),
        field("message_zh", &O::message_zh), field("message_en", &O::message_en));
  }
};

// One failure of the updater. The payload fields a kind uses are listed beside it.
class UpdaterError {
 public:
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t {
    invalid_url,             // text
    insecure_url,            // text (the URL)
    // The second slot holds one allowed host only; message() adds the maker's host itself.
    untrusted_host,          // text (host), second (allowed host)
    https_downgrade,         // text (from), second (to)
    too_many_redirects,      // a (count)
    network,                 // text
    timeout,                 // text (what timed out)
    http_status,             // a (status), text (URL)
    response_too_large,      // a (limit), b (actual)
    malformed_manifest,      // text
    unsupported_schema,      // a (schema version received)
    product_mismatch,        // text (expected), second (received)
    invalid_version,         // text
    invalid_sha256,          // text
    sha256_mismatch,         // text (expected), second (actual)
    size_mismatch,           // a (expected), b (actual)
    unavailable,             // text
    installer_verification,  // text
    cancelled,
    io,  // text (the I/O error's text), code
  };

  // The constructor is private, so errors are created through these factories, and each one puts
  // its arguments into the slots listed for its kind.
  static UpdaterError invalid_url(std::string text) { return {Kind::invalid_url, std::move(text)}; }
  static UpdaterError insecure_url(std::string url) { return {Kind::insecure_url, std::move(url)}; }
  static UpdaterError untrusted_host(std::string host, std::string allowed) {
    return {Kind::untrusted_host, std::move(host), std::move(allowed)};
  }
  static UpdaterError https_downgrade(std::string from, std::string to) {
    return {Kind::https_downgrade, std::move(from), std::move(to)};
  }
  // The two empty strings skip the text slots so that the count lands in a.
  static UpdaterError too_many_redirects(std::uint64_t count) {
    return {Kind::too_many_redirects, {}, {}, count};
  }
  static UpdaterError network(std::string text) { return {Kind::network, std::move(text)}; }
  static UpdaterError timeout(std::string what) { return {Kind::timeout, std::move(what)}; }
  // The slots do not follow the parameter order: the URL goes into text and the status, widened to
  // 64 bits, into a.
  static UpdaterError http_status(std::uint16_t status, std::string url) {
    return {Kind::http_status, std::move(url), {}, status};
  }
  // Limit first, then actual size. Both have the same type, so swapped arguments would compile and
  // only show up in the message.
  static UpdaterError response_too_large(std::uint64_t limit, std::uint64_t actual) {
    return {Kind::response_too_large, {}, {}, limit, actual};
  }
  static UpdaterError malformed_manifest(std::string text) {
    return {Kind::malformed_manifest, std::move(text)};
  }
  static UpdaterError unsupported_schema(std::uint32_t version) {
    return {Kind::unsupported_schema, {}, {}, version};
  }
  static UpdaterError product_mismatch(std::string expected, std::string received) {
    return {Kind::product_mismatch, std::move(expected), std::move(received)};
  }
  static UpdaterError invalid_version(std::string text) {
    return {Kind::invalid_version, std::move(text)};
  }
  static UpdaterError invalid_sha256(std::string text) {
    return {Kind::invalid_sha256, std::move(text)};
  }
  static UpdaterError sha256_mismatch(std::string expected, std::string actual) {
    return {Kind::sha256_mismatch, std::move(expected), std::move(actual)};
  }
  // Expected first, then actual, again with nothing but the order to tell them apart.
  static UpdaterError size_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return {Kind::size_mismatch, {}, {}, expected, actual};
  }
  static UpdaterError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
  static UpdaterError installer_verification(std::string text) {
    return {Kind::installer_verification, std::move(text)};
  }
  static UpdaterError cancelled() { return {Kind::cancelled, {}}; }
  // Defined in the source file. If text is left empty, the description of the code is used.
  static UpdaterError io(std::error_code code, std::string text = {});

  // Check this before reading the slots, since the same slot means different things for different
  // kinds.
  Kind kind() const { return kind_; }
  // Returns a reference into this object, so it must not be kept longer than the error itself.
  const std::string& text() const { return text_; }
  const std::string& second() const { return second_; }
  // Zero when the kind does not use it, which cannot be told from a real zero without looking at
  // kind().
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  // Set for io only; for other kinds it is the default code, which means no error.
  std::error_code code() const { return code_; }

  // The technical text (logs, wrapped errors).
  std::string message() const;
  std::string message_en() const;
  std::string message_zh() const;

  // Compares kind, both texts, both numbers and the code, so tests can check a complete error in
  // one step.
  bool operator==(const UpdaterError&) const = default;
  friend void PrintTo(const UpdaterError& e, std::ostream* os);

 private:
  // Unused slots default to empty or zero. That keeps equality reliable, because two errors of one
  // kind cannot differ in a slot nobody set.
  UpdaterError(Kind kind, std::string text, std::string second = {}, std::uint64_t a = 0,
               std::uint64_t b = 0)
      : kind_(kind), text_(std::move(text)), second_(std::move(second)), a_(a), b_(b) {}

  // Has no default value; the constructor always sets it.
  Kind kind_;
  std::string text_;
  std::string second_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::error_code code_;
};

// A failed result of one value type can be passed on as another, as the tests' evaluate does by
// wrapping error() in std::unexpected.
template <class T>
using UpdaterResult = base::Result<T, UpdaterError>;

}  // namespace tarnwick::services::updater
