/*
 * Checks a downloaded package again, then either leaves it for the user to install or prepares a
 * swap of the running application bundle. Control runs straight through prepare_and_apply_update:
 * hash, unpack into a fresh folder under the staging root, find the bundle, check its plist,
 * executable and signature, then choose between the manual route and the helper script. A failing
 * check returns its error at once, so later steps rely on what earlier ones proved. External tools
 * go through the configured runner. The actual replacement is done by a generated shell script
 * that waits for this process to exit.
 */
#include "services/updater_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "protocol/json.hpp"
#include "services/updater_download.hpp"
#include "services/updater_version.hpp"

namespace tarnwick::services::updater {

namespace fs = std::filesystem;

namespace {

UpdaterError verification(std::string text) {
  return UpdaterError::installer_verification(std::move(text));
}
UpdaterError install_io_error(std::error_code ec, const std::string& context) {
  return UpdaterError::io(ec, fmt::format("{}: {}", context, ec.message()));
}
UpdaterError errno_error(const std::string& context) {
  return install_io_error({errno, std::generic_category()}, context);
}

// Decodes the bytes and encodes them again, so malformed tool output still ends up as valid UTF-8
// in messages and in the text parsers.
std::string lossy(std::string_view bytes) {
  std::string out;
  for (char32_t c : protocol::url::decode_utf8_lossy(bytes)) protocol::url::append_utf8(out, c);
  return out;
}

// The returned reference stays valid as long as the config does: either the config's shared
// pointer holds the runner, or it is the process-wide static one.
base::CommandRunner& runner_of(const InstallerConfig& config) {
  static base::ProcessCommandRunner real;
  return config.runner ? *config.runner : real;
}

// Common path for the tools that are waited for. Arguments travel as a list with no shell in
// between, so paths with spaces or quotes need no escaping here. The caller has to look at the
// exit status itself; run_checked does that for steps that must succeed.
base::Result<base::CommandOutput, base::CommandError> run_tool(const InstallerConfig& config,
                                                               const fs::path& tool,
                                                               std::vector<std::string> args) {
  base::CommandSpec spec;
  spec.program = tool;
  spec.args = std::move(args);
  spec.timeout = std::chrono::minutes(10);
  return runner_of(config).run(spec);
}

// A tool whose result matters: not started → Io; non-zero exit → `what` with its error output.
UpdaterResult<base::CommandOutput> run_checked(const InstallerConfig& config, const fs::path& tool,
                                               std::vector<std::string> args,
                                               std::string_view what) {
  // `what` is a run-time fmt template with one placeholder for the error output. A malformed
  // template is not caught at compile time, so keep the braces balanced when editing the callers.
  auto out = run_tool(config, tool, std::move(args));
  if (!out) return std::unexpected(UpdaterError::io(out.error().code(), out.error().message()));
  if (!out->success()) {
    return std::unexpected(verification(fmt::format(fmt::runtime(what), std::string(trim(lossy(out->stderr_text))))));
  }
  return std::move(*out);
}

// The parent must already exist, because mkdir creates a single level. The random suffix gives
// each run its own folder, and an existing name is an error instead of being reused. Mode 0700
// keeps other users out.
UpdaterResult<fs::path> make_owner_dir(const fs::path& parent, const std::string& prefix) {
  const fs::path dir = parent / (prefix + base::Uuid::random_v4().to_string());
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(errno_error(dir.string()));
  return dir;
}

// The comparison is case-sensitive, so "Tarnwick.APP" does not count. A file called just ".app"
// does not either, since std::filesystem gives such a name an empty extension.
bool has_app_extension(const fs::path& p) { return p.extension() == ".app"; }

// Blank text becomes an absent value, so callers test for one condition instead of two.
std::optional<std::string> trimmed_nonempty(const std::string& s) {
  const auto t = trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The two keys of plutil's JSON form; any other member is ignored, a non-string value is absent.
struct PlistJsonKeys {
  // Kept as raw JSON so that a value of the wrong type can be turned into "absent" by the reader
  // below, without rejecting the other key.
  std::optional<json::RawJson> identifier;
  std::optional<json::RawJson> executable;
  friend constexpr auto json_schema(json::Tag<PlistJsonKeys>) {
    return json::record<PlistJsonKeys>(
        "PlistJsonKeys", json::field("CFBundleIdentifier", &PlistJsonKeys::identifier),
        json::field("CFBundleExecutable", &PlistJsonKeys::executable));
  }
};

struct BundleKeys {
  std::optional<std::string> identifier;
  std::optional<std::string> executable;
};

// Tries plutil first, which also understands binary property lists, and falls back to scanning the
// file as text when the tool fails or prints something that is not the expected JSON.
BundleKeys read_bundle_keys(const fs::path& plist, const InstallerConfig& config) {
  auto out = run_tool(config, config.tools.plutil, {"-convert", "json", "-o", "-", plist.string()});
  if (out && out->success()) {
    // Once the JSON parses, its answer is final: a key that is missing or blank there is not
    // looked up again in the raw text.
    if (auto keys = json::read<PlistJsonKeys>(out->stdout_text)) {
      auto text_of = [](const std::optional<json::RawJson>& raw) -> std::optional<std::string> {
        if (!raw) return std::nullopt;
        auto s = json::read<std::string>(raw->text);
        if (!s) return std::nullopt;
        return trimmed_nonempty(*s);
      };
      return {text_of(keys->identifier), text_of(keys->executable)};
    }
  }
  std::ifstream in(plist, std::ios::binary);
  // An unreadable file gives two absent keys, which verify_macos_app_bundle reports as an
  // unreadable identifier.
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = lossy(text.str());
  return {parse_plist_bundle_identifier(s), parse_plist_bundle_executable(s)};
}

InstallOutcome outcome(InstallStrategy strategy, bool dry_run, bool restart, const fs::path& artifact,
                       std::optional<fs::path> staged, std::optional<fs::path> script,
                       std::string zh, std::string en) {
  InstallOutcome o;
  o.strategy = strategy;
  o.dry_run = dry_run;
  o.requires_restart = restart;
  o.artifact_path = artifact.string();
  if (staged) o.staged_target_path = staged->string();
  if (script) o.helper_script_path = script->string();
  o.message_zh = std::move(zh);
  o.message_en = std::move(en);
  return o;
}

// Tests by really creating a file, because the swap script must later create and rename entries in
// this same folder. The random name and O_EXCL keep the probe from touching an existing file.
bool parent_writable(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  if (parent.empty()) return false;
  const fs::path probe = parent / (".tarnwick-write-probe-" + base::Uuid::random_v4().to_string());
  base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return false;
  // Creating the file is not enough: on a full disk the open may succeed and the write fail. The
  // result is saved so that the probe is removed in both cases.
  const bool wrote = ::write(fd.get(), "probe", 5) == 5;
  fd.reset();
  ::unlink(probe.c_str());
  return wrote;
}

// A path given in the options wins, which lets a caller choose the bundle to be replaced.
// Otherwise the Linux /proc link names the running program.
UpdaterResult<fs::path> running_executable(const InstallOptions& options) {
  if (options.current_exe) return *options.current_exe;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(install_io_error(ec, "current executable"));
  return exe;
}

UpdaterResult<fs::path> write_script(const fs::path& path, const std::string& text) {
  // O_EXCL with O_NOFOLLOW means the script is a newly created file, not an existing file or a
  // link planted under that name.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) return std::unexpected(errno_error(path.string()));
  std::string_view rest = text;
  // write may accept fewer bytes than asked, so the loop drops what was written and goes on with
  // the rest; an interrupted call is repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(path.string()));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_error(path.string()));
  // release() gives up ownership before the close, so the UniqueFd does not close the same
  // descriptor again, and a close error can still be reported.
  if (::close(fd.release()) != 0) return std::unexpected(errno_error(path.string()));
  // The mode passed to open is reduced by the umask; a umask of 0100 would leave 0600. The chmod
  // sets the exact mode.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(errno_error(path.string()));
  return path;
}

}  // namespace

// Runs at most once per guard, whether called directly or by the destructor. The detach comes
// before the removal, because while the image is mounted the folder shows the image's content.
// Results are ignored: a destructor has nobody to report to.
void DmgMountGuard::release() {
  if (done_) return;
  done_ = true;
  (void)run_tool(config_, config_.tools.hdiutil, {"detach", "-force", mount_point_.string()});
  // The error_code overload is used so that a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(mount_point_, ec);
}

// The return value is either an error, a manual fallback (the package is good but the user must
// act), or a bundle swap. requires_restart is true in a single case: the script has been started
// and is waiting for this process to end.
UpdaterResult<InstallOutcome> prepare_and_apply_update(const InstallRequest& request,
                                                       const InstallOptions& options,
                                                       const InstallerConfig& config) {
  const fs::path& artifact = request.artifact_path;
  std::error_code ec;
  // Checked ahead of hashing so that a missing package gives its own message.
  if (!fs::is_regular_file(artifact, ec)) {
    return std::unexpected(verification(fmt::format("staged artifact missing: {}", artifact.string())));
  }
  // The hash is checked before the format is looked at, so the manual route also hands out a
  // verified package. A size of 0 means unknown and is passed on as absent.
  if (auto v = verify_artifact_on_disk(artifact, request.sha256,
                                       request.size == 0 ? std::nullopt : std::optional(request.size));
      !v) {
    return std::unexpected(v.error());
  }
  // Manifest spelling is normalised, so " ZIP " is handled as "zip".
  const std::string format = ascii_lower(trim(request.format));
  // Returns before the staging root is created, so this route leaves nothing on disk and starts no
  // tool.
  if (config.platform == InstallPlatform::linux_build || (format != "zip" && format != "dmg")) {
    return outcome(InstallStrategy::manual_download_fallback, options.dry_run, false, artifact,
                   std::nullopt, std::nullopt,
                   fmt::format("更新包已通过 SHA-256 校验，请手动打开：{}", artifact.string()),
                   fmt::format("Update verified via SHA-256; open manually at {}", artifact.string()));
  }

  const fs::path& root = request.staging_root;
  if (auto made = create_secure_dir_sync(root); !made) return std::unexpected(made.error());
  // A fresh folder per run keeps the later search from finding a bundle unpacked by an earlier
  // attempt.
  auto extracted = make_owner_dir(root, "extracted-");
  if (!extracted) return std::unexpected(extracted.error());

  if (format == "zip") {
    auto r = run_checked(config, config.tools.ditto, {"-x", "-k", artifact.string(), extracted->string()},
                         "ditto failed to extract zip: {}");
    if (!r) return std::unexpected(r.error());
  } else {
    auto mount = make_owner_dir(root, "dmg-mnt-");
    if (!mount) return std::unexpected(mount.error());
    auto attached = run_tool(config, config.tools.hdiutil,
                             {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint",
                              mount->string(), artifact.string()});
    // The guard does not exist yet and nothing is mounted, so the empty mount folder is removed by
    // hand on this path.
    if (!attached || !attached->success()) {
      fs::remove_all(*mount, ec);
      if (!attached) return std::unexpected(UpdaterError::io(attached.error().code(), attached.error().message()));
      return std::unexpected(verification(fmt::format("hdiutil failed to mount dmg: {}",
                                                      std::string(trim(lossy(attached->stderr_text))))));
    }
    // From here on, each early return in this block also detaches the image and deletes the mount
    // folder.
    DmgMountGuard guard(*mount, config);
    auto found = find_extracted_macos_app(*mount);
    if (!found) return std::unexpected(verification("no .app bundle found inside mounted DMG"));
    // The bundle must be copied out, because the image is about to be detached. The fixed target
    // name makes the result independent of what the bundle is called inside the image.
    auto copied = run_checked(config, config.tools.ditto,
                              {found->string(), (*extracted / "Tarnwick.app").string()},
                              "ditto failed to copy .app from DMG: {}");
    if (!copied) return std::unexpected(copied.error());
    guard.release();
  }

  // Both formats meet here: the zip was unpacked into this folder, and the image's bundle was
  // copied into it.
  auto staged = find_extracted_macos_app(*extracted);
  if (!staged) return std::unexpected(verification("no .app bundle found inside extracted archive"));
  const fs::path S = *staged;
  if (auto v = verify_macos_app_bundle(S, config); !v) return std::unexpected(v.error());

  auto exe = running_executable(options);
  if (!exe) return std::unexpected(exe.error());
  // Absent when the program does not run from a bundle. The team is then absent too, and the
  // manual return further down is taken.
  const auto R = resolve_macos_app_bundle_from_exe(*exe);
  const auto team = R ? read_codesign_team_identifier(*R, config) : std::nullopt;
  // Decides whether a signature is demanded. If the running bundle has a team, the staged one must
  // verify and carry the same team. If it has none but the staged bundle contains a _CodeSignature
  // folder, that signature must verify. With neither, codesign --verify is skipped.
  if (team || fs::is_directory(S / "Contents" / "_CodeSignature", ec)) {
    auto ok = run_checked(config, config.tools.codesign, {"--verify", "--deep", "--strict", S.string()},
                          "macOS codesign verification failed: {}");
    if (!ok) return std::unexpected(ok.error());
    if (team) {
      const auto staged_team = read_codesign_team_identifier(S, config);
      // A staged bundle without a team compares unequal to a present one, so it is refused and
      // shown as 'none'.
      if (staged_team != team) {
        return std::unexpected(verification(
            fmt::format("macOS code signature TeamIdentifier mismatch: expected '{}', found '{}'",
                        *team, staged_team.value_or("none"))));
      }
    }
  }
  // Placed after the signature step, so the path reported to the user belongs to a bundle that
  // passed the same checks as one about to be swapped in.
  if (!R) {
    return outcome(InstallStrategy::manual_download_fallback, options.dry_run, false, artifact, S,
                   std::nullopt,
                   fmt::format("已验证 Tarnwick.app（Bundle ID、Mach-O 与 SHA-256 均通过），当前非 .app 捆绑运行，已就绪于：{}", S.string()),
                   fmt::format("Verified Tarnwick.app (SHA-256, CFBundleIdentifier & Mach-O OK); not running from .app bundle. Staged at {}", S.string()));
  }
  const bool translocated = is_macos_app_translocated(*R);
  // The short circuit matters: for a translocated path no probe file is attempted.
  if (translocated || !parent_writable(*R)) {
    // Showing the bundle in the Finder is a convenience, so a failure is ignored and the message
    // still names the path. A dry run opens no window.
    if (!options.dry_run) (void)run_tool(config, config.tools.open, {"-R", S.string()});
    const std::string zh_reason = translocated ? "当前应用运行在 macOS AppTranslocation 只读隔离路径中，无法原地覆盖"
                                               : "当前应用所在目录缺少写入权限，无法自动原地替换";
    const std::string en_reason = translocated ? "App is running under macOS AppTranslocation read-only quarantine"
                                               : "Application parent directory is not writable by current user";
    return outcome(InstallStrategy::manual_download_fallback, options.dry_run, false, artifact, S,
                   std::nullopt,
                   fmt::format("{}；新版本已通过完整安全校验，请从访达手动拖入应用程序目录：{}", zh_reason, S.string()),
                   fmt::format("{}; verified Tarnwick.app is ready in Finder to drag into Applications: {}", en_reason, S.string()));
  }
  // The script lives inside the staging root, which it deletes itself at the end; the swap
  // outcome's script path is therefore short-lived after a real start.
  const fs::path script_path = root / fmt::format("apply-update-{}.sh", base::Uuid::random_v4().to_string());
  // The script waits for the process id given here, so this function has to run inside the program
  // that is to be replaced, not in a helper process.
  auto written = write_script(script_path, build_macos_swap_script(static_cast<std::uint32_t>(::getpid()), S, *R,
                                                                   root, config.tools, config.timing));
  if (!written) return std::unexpected(written.error());
  // A dry run has done everything up to this point, including writing the script; what it leaves
  // out is the start.
  if (options.dry_run) {
    return outcome(InstallStrategy::macos_app_bundle_swap, true, false, artifact, S, script_path,
                   fmt::format("演练模式（dry-run）：SHA-256、CFBundleIdentifier 与 Mach-O 校验通过，已生成替换脚本，未修改 {}", R->string()),
                   fmt::format("Dry-run OK: verified SHA-256, CFBundleIdentifier & Mach-O; prepared swap script without modifying {}", R->string()));
  }
  base::CommandSpec spec;
  spec.program = config.tools.sh;
  spec.args = {script_path.string()};
  // Detached, because the script must outlive this process. The caller is expected to exit soon
  // after: with default timing the script gives up after about 30 seconds, deletes the staging
  // root and leaves the old bundle in place.
  if (auto started = runner_of(config).start_detached(spec); !started) {
    return std::unexpected(UpdaterError::io(started.error().code(), started.error().message()));
  }
  return outcome(InstallStrategy::macos_app_bundle_swap, false, true, artifact, S, script_path,
                 "更新已验证就绪，Tarnwick 即将重启并完成原子替换",
                 "Update verified and staged; Tarnwick will restart to complete installation");
}

std::optional<fs::path> find_extracted_macos_app(const fs::path& root) {
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    // Listing order, as the directory gives it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      // Skips the folder of macOS metadata that zip archives may carry, whose entries mirror the
      // real names.
      if (p.filename() == "__MACOSX") continue;
      std::error_code sec;
      if (!fs::is_directory(p, sec)) continue;  // follows links
      // Tested before descending, so helper bundles nested inside an application are not reached
      // through it.
      if (has_app_extension(p)) return p;
      if (depth <= 1) stack.emplace_back(p, depth + 1);
    }
  }
  return std::nullopt;
}

// The checks go from cheap to specific, and each relies on the one before: bundle folder, plist,
// identifier, executable name, the file itself, and last its first bytes. The name comes from the
// package, so it is checked as text before being joined to a path.
UpdaterResult<void> verify_macos_app_bundle(const fs::path& app, const InstallerConfig& config) {
  std::error_code ec;
  if (!fs::is_directory(app, ec) || !has_app_extension(app)) {
    return std::unexpected(verification(fmt::format("not a valid macOS .app bundle: {}", app.string())));
  }
  const fs::path plist = app / "Contents" / "Info.plist";
  if (!fs::is_regular_file(plist, ec)) {
    return std::unexpected(verification("missing Contents/Info.plist inside extracted .app bundle"));
  }
  const BundleKeys keys = read_bundle_keys(plist, config);
  if (!keys.identifier) {
    return std::unexpected(verification("unable to read CFBundleIdentifier from Contents/Info.plist"));
  }
  if (*keys.identifier != config.bundle_identifier) {
    return std::unexpected(verification(fmt::format("CFBundleIdentifier mismatch: expected '{}', found '{}'",
                                                    config.bundle_identifier, *keys.identifier)));
  }
  if (!keys.executable) {
    return std::unexpected(verification("missing or empty CFBundleExecutable in Contents/Info.plist"));
  }
  const std::string& exe = *keys.executable;
  // The explicit length 3 makes the NUL part of the searched set; without it the view would end at
  // the backslash. Two dots anywhere are refused, so "x..y" fails as well as "..".
  if (exe == "." || exe == ".." || exe.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
      exe.find("..") != std::string::npos) {
    return std::unexpected(verification(fmt::format("unsafe CFBundleExecutable value '{}'", exe)));
  }
  const fs::path macos = app / "Contents" / "MacOS";
  if (!fs::is_directory(macos, ec)) {
    return std::unexpected(verification("missing Contents/MacOS directory inside extracted .app bundle"));
  }
  const fs::path e = macos / exe;
  // symlink_status looks at the entry itself. A call that follows links would describe the link's
  // target, and the test for a link below could not work.
  const auto st = fs::symlink_status(e, ec);
  if (ec || !fs::exists(st)) {
    return std::unexpected(verification(fmt::format("CFBundleExecutable '{}' not found under Contents/MacOS", exe)));
  }
  if (fs::is_symlink(st)) {
    return std::unexpected(verification(fmt::format("CFBundleExecutable '{}' must not be a symlink", exe)));
  }
  const fs::path canonical_dir = fs::canonical(macos, ec);
  if (ec) return std::unexpected(install_io_error(ec, macos.string()));
  const fs::path canonical_exe = fs::canonical(e, ec);
  if (ec) return std::unexpected(install_io_error(ec, e.string()));
  // Both paths are canonical, so the relative path shows where the file really is: "Tarnwick" for
  // a direct child, something starting with ".." for a file outside. A folder in place of the
  // executable is rejected here too, with the same message.
  const auto rel = canonical_exe.lexically_relative(canonical_dir);
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute() || !fs::is_regular_file(canonical_exe, ec)) {
    return std::unexpected(verification(fmt::format("CFBundleExecutable '{}' escapes Contents/MacOS", exe)));
  }
  return verify_macho_header(e);
}

UpdaterResult<void> verify_macho_header(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error(path.string()));
  unsigned char magic[4];
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so bytes are collected until there are four or the
  // file ends.
  while (got < 4) {
    const ssize_t n = ::read(fd.get(), magic + got, 4 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(path.string()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < 4) return std::unexpected(verification("macOS bundle executable is truncated or empty"));
  // The four bytes are read in both orders, since the header may be stored in either. Bytes cf fa
  // ed fe give 0xCFFAEDFE here and 0xFEEDFACF below; the second is in the accepted list.
  const std::uint32_t be = (std::uint32_t{magic[0]} << 24) | (std::uint32_t{magic[1]} << 16) |
                           (std::uint32_t{magic[2]} << 8) | magic[3];
  const std::uint32_t le = (std::uint32_t{magic[3]} << 24) | (std::uint32_t{magic[2]} << 16) |
                           (std::uint32_t{magic[1]} << 8) | magic[0];
  for (std::uint32_t m : {0xFEEDFACEu, 0xFEEDFACFu, 0xCAFEBABEu, 0xCAFEBABFu}) {
    if (be == m || le == m) return {};
  }
  return std::unexpected(verification("macOS bundle executable is not a valid Mach-O binary"));
}

// Walks upwards, so the innermost matching bundle wins. For /X/A.app/Contents/MacOS/A it tries A,
// MacOS, Contents and then A.app, which has both the extension and the inner folder.
std::optional<fs::path> resolve_macos_app_bundle_from_exe(const fs::path& exe) {
  for (fs::path p = exe; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (has_app_extension(p) && fs::is_directory(p / "Contents" / "MacOS", ec)) return p;
    // The parent of "/" is "/" itself; without this stop the loop would not end for an absolute
    // path outside a bundle.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// A test on the path text alone. The slashes on both sides demand a whole folder name, so
// /Applications/AppTranslocation.app does not match.
bool is_macos_app_translocated(const fs::path& path) {
  return path.string().find("/AppTranslocation/") != std::string::npos;
}

std::optional<std::string> read_codesign_team_identifier(const fs::path& bundle,
                                                         const InstallerConfig& config) {
  auto out = run_tool(config, config.tools.codesign, {"-dv", "--verbose=4", bundle.string()});
  if (!out || !out->success()) return std::nullopt;
  // codesign prints these details on its error stream, so both streams are searched; the added
  // newline keeps the last line of one from joining the first of the other.
  const std::string text = lossy(out->stdout_text) + "\n" + lossy(out->stderr_text);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (!line.starts_with("TeamIdentifier=")) continue;
    // 15 is the length of "TeamIdentifier=". An empty value or "not set" counts as no team, and
    // the search goes on to the next line.
    const auto value = trim(std::string_view(line).substr(15));
    if (!value.empty() && !iequals(value, "not set")) return std::string(value);
  }
  return std::nullopt;
}

// A small scan of XML text, not a full parser. Comments are cut out first, so a commented key
// cannot be matched; the scan then looks for the key directly followed by a string element.
std::optional<std::string> parse_plist_string_value(std::string_view plist, std::string_view key) {
  std::string text;
  for (std::size_t pos = 0; pos < plist.size();) {
    const auto open = plist.find("<!--", pos);
    if (open == std::string_view::npos) {
      text.append(plist.substr(pos));
      break;
    }
    text.append(plist.substr(pos, open - pos));
    const auto close = plist.find("-->", open + 4);
    // An unterminated comment hides the rest of the text.
    if (close == std::string_view::npos) break;
    pos = close + 3;
  }
  const std::string needle = fmt::format("<key>{}</key>", key);
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    std::string_view rest = std::string_view(text).substr(at + needle.size());
    const auto first = rest.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) continue;
    rest.remove_prefix(first);
    // The key may be followed by another type, such as an integer; that occurrence is passed over
    // and a later one may still match. A blank or unclosed string, by contrast, ends the search
    // with no value.
    if (!rest.starts_with("<string>")) continue;
    rest.remove_prefix(8);
    const auto end = rest.find("</string>");
    if (end == std::string_view::npos) return std::nullopt;
    const auto value = trim(rest.substr(0, end));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> parse_plist_bundle_identifier(std::string_view plist) {
  return parse_plist_string_value(plist, "CFBundleIdentifier");
}
std::optional<std::string> parse_plist_bundle_executable(std::string_view plist) {
  return parse_plist_string_value(plist, "CFBundleExecutable");
}

// Inside single quotes the shell treats every character literally except the quote itself. That
// one is written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'. Empty input gives '', which is still one word.
std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Builds the script that replaces the bundle once the process is gone. It copies the new bundle
// beside the target, moves the old one aside, moves the new one in, and then deletes the backup
// and starts the program. If the second move fails, the backup is moved back. The failures handled
// in the script clean up and exit with 1.
std::string build_macos_swap_script(std::uint32_t pid, const fs::path& staged, const fs::path& target,
                                    const fs::path& staging_root, const InstallerTools& tools,
                                    const SwapTiming& timing) {
  // Tool paths are quoted only when they need it, so the default script reads as plain text.
  auto word = [](const fs::path& p) {
    const std::string t = p.string();
    // An empty path is not plain, so it becomes '' and does not vanish from the command line.
    const bool plain = !t.empty() && t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-") == std::string::npos;
    return plain ? t : shell_single_quote(t);
  };
  const std::string ditto = word(tools.ditto);
  const std::string open = word(tools.open);
  std::string s;
  s += "#!/bin/sh\n";
  // An unset variable or an unhandled failing command stops the script. Commands tested by `if` or
  // `while`, or followed by `|| true`, are exempt.
  s += "set -eu\n";
  s += fmt::format("PID={}\n", pid);
  s += fmt::format("TARGET={}\n", shell_single_quote(target.string()));
  s += "TARGET_DIR=\"$(dirname \"$TARGET\")\"\n";
  s += "TARGET_NAME=\"$(basename \"$TARGET\")\"\n";
  // The copy sits in the target's own folder, so the later mv is a rename on one volume. $$ is the
  // script's process id and sets the names of separate runs apart. This line contains shell
  // braces, so do not pass it through fmt::format without doubling them.
  s += "STAGE_SAME_VOL=\"$TARGET_DIR/.${TARGET_NAME}.tarnwick-new.$$\"\n";
  s += "BACKUP=\"$TARGET_DIR/.${TARGET_NAME}.tarnwick-backup.$$\"\n";
  s += fmt::format("STAGED={}\n", shell_single_quote(staged.string()));
  s += fmt::format("STAGING_ROOT={}\n", shell_single_quote(staging_root.string()));
  s += "cleanup() { rm -rf \"$STAGE_SAME_VOL\" \"$STAGING_ROOT\" >/dev/null 2>&1 || true; }\n";
  // kill -0 sends no signal and just tests whether the process exists. The counter is compared
  // before sleeping: with 60 and 0.5 there are 59 sleeps, about 29.5 seconds, and the 60th
  // successful test gives up.
  s += fmt::format(
      "i=0; while kill -0 \"$PID\" >/dev/null 2>&1; do i=$((i + 1)); if [ \"$i\" -ge {} ]; then "
      "cleanup; exit 1; fi; sleep {}; done\n",
      timing.max_waits, timing.wait_step);
  // Leftovers have to go first: a copy or move onto an existing folder would merge with it or land
  // inside it.
  s += "rm -rf \"$STAGE_SAME_VOL\" \"$BACKUP\"\n";
  // The slow copy happens while the old bundle is still in place, so a failure here leaves the
  // installed program as it was.
  s += fmt::format("if ! {} \"$STAGED\" \"$STAGE_SAME_VOL\"; then cleanup; exit 1; fi\n", ditto);
  s += "if [ -e \"$TARGET\" ]; then if ! mv \"$TARGET\" \"$BACKUP\"; then cleanup; exit 1; fi; fi\n";
  s += "if ! mv \"$STAGE_SAME_VOL\" \"$TARGET\"; then if [ -e \"$BACKUP\" ]; then mv \"$BACKUP\" "
       "\"$TARGET\" || true; fi; cleanup; exit 1; fi\n";
  s += "rm -rf \"$BACKUP\"\n";
  s += fmt::format("{} -n \"$TARGET\" >/dev/null 2>&1 || true\n", open);
  // Comes last because the script file itself lies in this folder.
  s += "rm -rf \"$STAGING_ROOT\" || true\n";
  return s;
}

}  // namespace tarnwick::services::updater
