/*
 * Drives the installer from end to end with small shell scripts in place of the macOS tools, so
 * the macOS route can run on Linux. The fakes share state with the tests through files in a
 * temporary folder: a test edits those files to change what the next run sees and reads calls.log
 * to learn which tools ran. A second group runs the generated swap script under the real shell,
 * with a forked sleep process as the program to be replaced. The package tests need zip and unzip
 * on the machine.
 */
#include "services/updater_install.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "services/updater_download.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::services::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_text;
using test_support::write_text;

// The explicit length 4 fixes how many bytes are taken from the literal. Read backwards they give
// 0xFEEDFACF, one of the values verify_macho_header accepts.
const std::string kMacho = std::string("\xcf\xfa\xed\xfe", 4) + "rest of a binary";

// The two keys are laid out differently on purpose of coverage: one has a newline and spaces
// before its string element, the other has nothing in between. The parser has to take both.
std::string plist(const std::string& id, const std::string& exe) {
  return "<?xml version=\"1.0\"?>\n<plist><dict>\n<key>CFBundleIdentifier</key>\n  <string>" + id +
         "</string>\n<key>CFBundleExecutable</key><string>" + exe + "</string>\n</dict></plist>\n";
}

// A bundle at `app` with the given identifier, executable name and executable bytes.
void make_bundle(const fs::path& app, const std::string& id = std::string(kBundleIdentifier),
                 const std::string& exe = "Tarnwick", const std::string& bytes = kMacho) {
  fs::create_directories(app / "Contents" / "MacOS");
  write_text(app / "Contents" / "Info.plist", plist(id, exe));
  // With a slash in the name the file would belong in another folder, so none is written. The
  // plist still carries the name, which is what the refusal tests need.
  if (exe.find('/') == std::string::npos) write_text(app / "Contents" / "MacOS" / exe, bytes);
}

// Yields lowercase hex with two digits per byte, the form in which the request carries its hash.
std::string hex_sha256_of(const fs::path& p) {
  Sha256 h;
  h.update(read_text(p));
  std::string s;
  for (auto b : h.finish()) s += fmt::format("{:02x}", b);
  return s;
}

void write_tool(const fs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// Fake tools in a temporary folder, recording their calls in calls.log.
class FakeMac {
 public:
  // Sets up the fakes, their control files, a macOS configuration and an installed bundle. By
  // default both bundles are unsigned and a codesign verification would succeed, so a test changes
  // just the part it is about.
  FakeMac() {
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    log_ = dir_ / "calls.log";
    // Every fake begins with this line. It appends the tool's base name and its arguments to the
    // log, so a test can search for text such as "hdiutil detach -force".
    const std::string rec = "echo \"$(basename \"$0\") $*\" >> '" + log_.string() + "'\n";
    // Depends on the argument order used by the installer: for "-x -k archive folder" the third
    // argument is the archive and the fourth the destination. A call without -x is a plain copy of
    // a bundle.
    write_tool(bin_ / "ditto", rec +
                                   "if [ \"$1\" = -x ]; then exec unzip -q \"$3\" -d \"$4\"; fi\n"
                                   "exec cp -R \"$1\" \"$2\"");
    // Attaching copies the content of the "dmg" folder to the sixth argument, which is the mount
    // point in the installer's command. Detaching receives the mount point as its third argument
    // and deletes it. The package file itself is not opened by this fake.
    write_tool(bin_ / "hdiutil", rec +
                                     "if [ \"$1\" = attach ]; then cp -R '" + (dir_ / "dmg").string() +
                                     "/.' \"$6\"; exit 0; fi\nrm -rf \"$3\"");
    // For -dv the path decides which control file is printed: one containing "staging" is the
    // staged bundle, anything else the running one. The text goes to the error stream, as with the
    // real tool. For a verification it prints an error text and exits with the number stored in
    // verify.rc.
    write_tool(bin_ / "codesign", rec +
                                      "if [ \"$1\" = -dv ]; then case \"$3\" in *staging*) cat '" +
                                      (dir_ / "team.staged").string() + "' >&2 ;; *) cat '" +
                                      (dir_ / "team.running").string() + "' >&2 ;; esac; exit 0; fi\n"
                                      "echo 'code object is not signed at all' >&2; exit $(cat '" +
                                      (dir_ / "verify.rc").string() + "')");
    write_tool(bin_ / "open", rec);
    // Empty files contain no TeamIdentifier line, so neither bundle has a team until a test writes
    // one.
    write_text(dir_ / "team.staged", "");
    write_text(dir_ / "team.running", "");
    write_text(dir_ / "verify.rc", "0");
    config_.platform = InstallPlatform::macos;
    // The members are filled in declaration order. "no-plutil" is not created, so plist reading
    // goes through the text fallback.
    config_.tools = {bin_ / "ditto", bin_ / "hdiutil", bin_ / "no-plutil", bin_ / "codesign",
                     bin_ / "open", "/bin/sh"};
    // The running program: a writable bundle in its own "Applications" folder.
    running_ = dir_ / "Applications" / "Tarnwick.app";
    make_bundle(running_);
  }

  // A zip holding `layout` (made by `make`), verified and ready to install.
  InstallRequest zip_request(const std::function<void(const fs::path&)>& make, const std::string& format = "zip") {
    // The counter gives each request its own source folder, archive and staging root, so several
    // requests in one test do not see each other's files. The first call uses src0, then pkg1.zip
    // and staging/v1.
    const fs::path src = dir_ / ("src" + std::to_string(counter_++));
    fs::create_directories(src);
    make(src);
    // Gives zip something to pack when `make` creates nothing, as in the disk image tests.
    write_text(src / "README", "package");
    const fs::path zip = dir_ / ("pkg" + std::to_string(counter_) + ".zip");
    const std::string cmd = "cd '" + src.string() + "' && zip -qry '" + zip.string() + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    InstallRequest r;
    r.artifact_path = zip;
    // Hash and size are taken from the finished archive, so the request passes verification unless
    // a test alters it.
    r.sha256 = hex_sha256_of(zip);
    r.size = fs::file_size(zip);
    r.format = format;
    // The folder name "staging" matters: the fake codesign recognises the staged bundle by it. The
    // folder is not created here; the installer does that.
    r.staging_root = dir_ / "staging" / ("v" + std::to_string(counter_));
    return r;
  }
  // Points at the executable inside the installed bundle, so the installer resolves that bundle as
  // the swap target, and asks for a dry run.
  InstallOptions dry() const { return {running_ / "Contents" / "MacOS" / "Tarnwick", true}; }
  std::string calls() const { return read_text(log_); }

  test_support::TempDir dir_;
  fs::path bin_, log_, running_;
  InstallerConfig config_;
  int counter_ = 0;
};

// Checks that the manual route reports the verified package without creating the staging root or
// calling a tool, and that it still refuses a wrong hash or a missing file.
TEST(UpdateInstall, LinuxBuildTakesTheManualRoute) {
  FakeMac mac;
  auto req = mac.zip_request([](const fs::path& s) { make_bundle(s / "Tarnwick.app"); });
  // The platform is left at the build's default, while the tools are the fakes, so that an
  // unexpected call would show up in the log.
  InstallerConfig linux_config;
  linux_config.tools = mac.config_.tools;
  auto out = prepare_and_apply_update(req, mac.dry(), linux_config);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->strategy, InstallStrategy::manual_download_fallback);
  EXPECT_FALSE(out->requires_restart);
  EXPECT_EQ(out->message_en, "Update verified via SHA-256; open manually at " + req.artifact_path.string());
  EXPECT_EQ(out->message_zh, "更新包已通过 SHA-256 校验，请手动打开：" + req.artifact_path.string());
  EXPECT_FALSE(fs::exists(req.staging_root));
  EXPECT_EQ(mac.calls(), "");
  // The package is hashed again first.
  req.sha256 = std::string(64, '0');
  EXPECT_EQ(prepare_and_apply_update(req, mac.dry(), linux_config).error().kind(),
            UpdaterError::Kind::sha256_mismatch);
  // The hash in the request is still wrong at this point. The missing-file message therefore also
  // shows that existence is tested before the hash.
  req.artifact_path = mac.dir_ / "gone.zip";
  EXPECT_EQ(prepare_and_apply_update(req, mac.dry(), linux_config).error(),
            UpdaterError::installer_verification("staged artifact missing: " + req.artifact_path.string()));
}

// Follows a zip through to the written script. The format " ZIP " with spaces and capitals covers
// the normalising step, and the Payload folder makes the search go one level down.
TEST(UpdateInstall, DryRunOfAZipPreparesTheSwap) {
  FakeMac mac;
  auto req = mac.zip_request([](const fs::path& s) { make_bundle(s / "Payload" / "Tarnwick.app"); }, " ZIP ");
  auto out = prepare_and_apply_update(req, mac.dry(), mac.config_);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->strategy, InstallStrategy::macos_app_bundle_swap);
  EXPECT_TRUE(out->dry_run);
  EXPECT_FALSE(out->requires_restart);
  ASSERT_TRUE(out->staged_target_path && out->helper_script_path);
  const fs::path staged = *out->staged_target_path;
  EXPECT_EQ(staged.filename(), "Tarnwick.app");
  // The parent is Payload, and its parent is the random folder made for this run.
  EXPECT_TRUE(staged.parent_path().parent_path().filename().string().starts_with("extracted-"));
  struct stat st{};
  // Checks the permission bits exactly, which holds under whatever umask the test runs with,
  // because the installer sets the mode again after writing.
  ASSERT_EQ(::stat(out->helper_script_path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The installer runs in this very process, so the script must contain this process id.
  // Rebuilding the text with the same inputs also pins the order of the arguments.
  EXPECT_EQ(read_text(*out->helper_script_path),
            build_macos_swap_script(static_cast<std::uint32_t>(::getpid()), staged, mac.running_,
                                    req.staging_root, mac.config_.tools));
  EXPECT_EQ(out->message_en, "Dry-run OK: verified SHA-256, CFBundleIdentifier & Mach-O; prepared swap script without modifying " + mac.running_.string());
  EXPECT_EQ(out->message_zh, "演练模式（dry-run）：SHA-256、CFBundleIdentifier 与 Mach-O 校验通过，已生成替换脚本，未修改 " + mac.running_.string());
  // A dry run must leave the installed bundle as it was.
  EXPECT_EQ(read_text(mac.running_ / "Contents" / "MacOS" / "Tarnwick"), kMacho);
  EXPECT_EQ(mac.calls().find("open"), std::string::npos);
  // The first 58 characters end inside the name of the third field, so this pins the order and
  // spelling of the first fields without depending on the temporary paths that come later.
  EXPECT_EQ(json::write(*out).substr(0, 58), R"({"strategy":"macos_app_bundle_swap","dry_run":true,"requir)");
}

// Covers the remaining ways out: an unknown format, a program outside a bundle, a translocated
// bundle, and disk images with and without an application inside.
TEST(UpdateInstall, OtherOutcomesAndTheDiskImagePath) {
  FakeMac mac;
  // A "pkg" is never unpacked.
  auto pkg = mac.zip_request([](const fs::path& s) { make_bundle(s / "Tarnwick.app"); }, "pkg");
  auto manual = prepare_and_apply_update(pkg, mac.dry(), mac.config_);
  ASSERT_TRUE(manual.has_value());
  EXPECT_EQ(manual->strategy, InstallStrategy::manual_download_fallback);
  EXPECT_FALSE(fs::exists(pkg.staging_root));

  // Not running from a bundle: staged and verified, nothing more.
  auto req = mac.zip_request([](const fs::path& s) { make_bundle(s / "Tarnwick.app"); });
  // No parent folder of this path has the .app extension, so there is no bundle to replace. The
  // file does not have to exist.
  auto loose = prepare_and_apply_update(req, {mac.dir_ / "bin" / "tarnwick", true}, mac.config_);
  ASSERT_TRUE(loose.has_value()) << loose.error().message();
  EXPECT_EQ(loose->strategy, InstallStrategy::manual_download_fallback);
  EXPECT_TRUE(loose->message_en.starts_with("Verified Tarnwick.app (SHA-256, CFBundleIdentifier & Mach-O OK); not running from .app bundle. Staged at "));

  // Translocated: manual with its reason; the Finder is not opened in a dry run, but is otherwise.
  const fs::path translocated = mac.dir_ / "AppTranslocation" / "X" / "Tarnwick.app";
  make_bundle(translocated);
  // The dry run must come first: the log is shared and keeps growing, so an "open -R" line from a
  // real run would still be there in a later dry one. The folder is writable, which means the path
  // text alone leads to the fallback.
  for (bool dry : {true, false}) {
    auto r = mac.zip_request([](const fs::path& s) { make_bundle(s / "Tarnwick.app"); });
    auto out = prepare_and_apply_update(r, {translocated / "Contents" / "MacOS" / "Tarnwick", dry}, mac.config_);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->strategy, InstallStrategy::manual_download_fallback);
    EXPECT_TRUE(out->message_en.starts_with("App is running under macOS AppTranslocation read-only quarantine; verified Tarnwick.app is ready in Finder to drag into Applications: "));
    EXPECT_TRUE(out->message_zh.starts_with("当前应用运行在 macOS AppTranslocation 只读隔离路径中，无法原地覆盖；"));
    EXPECT_EQ(mac.calls().find("open -R") != std::string::npos, !dry);
  }

  // A disk image: mounted, copied as Tarnwick.app, detached, mount folder gone.
  make_bundle(mac.dir_ / "dmg" / "Tarnwick Installer.app");
  // The package is really a zip, which is fine because the fake attach copies a prepared folder.
  // The bundle in that folder has another name, so the next check shows that the copy is renamed.
  auto dmg = mac.zip_request([](const fs::path&) {}, "dmg");
  auto out = prepare_and_apply_update(dmg, mac.dry(), mac.config_);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(fs::path(*out->staged_target_path).filename(), "Tarnwick.app");
  EXPECT_NE(mac.calls().find("hdiutil detach -force " + dmg.staging_root.string() + "/dmg-mnt-"), std::string::npos);
  // Looks at what is left in the staging root; the random part of the name is unknown, so the
  // prefix is tested.
  for (const auto& e : fs::directory_iterator(dmg.staging_root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("dmg-mnt-")) << e.path();
  }
  // A disk image without a bundle is refused, and still detached.
  fs::remove_all(mac.dir_ / "dmg");
  // The folder must exist for the fake attach to succeed. The run then fails at the search for a
  // bundle and not at mounting.
  fs::create_directories(mac.dir_ / "dmg");
  auto empty = mac.zip_request([](const fs::path&) {}, "dmg");
  EXPECT_EQ(prepare_and_apply_update(empty, mac.dry(), mac.config_).error(),
            UpdaterError::installer_verification("no .app bundle found inside mounted DMG"));
  // The installer returned early here, so this detach came from the guard's destructor.
  EXPECT_NE(mac.calls().find("hdiutil detach -force " + empty.staging_root.string()), std::string::npos);
}

// Steps through the signature decisions by rewriting the control files between runs. Each step
// starts from the files left by the one before, so the order matters.
TEST(UpdateInstall, SignatureRules) {
  FakeMac mac;
  // Builds a new package per run, which also gives each run a new staging root.
  auto req = [&] { return mac.zip_request([](const fs::path& s) { make_bundle(s / "Tarnwick.app"); }); };
  write_text(mac.dir_ / "team.running", "Executable=x\nTeamIdentifier=TEAMAAAA\n");
  // The carriage return checks that a CRLF line ending does not become part of the team name in
  // the message.
  write_text(mac.dir_ / "team.staged", "TeamIdentifier=TEAMBBBB\r\n");
  EXPECT_EQ(prepare_and_apply_update(req(), mac.dry(), mac.config_).error(),
            UpdaterError::installer_verification("macOS code signature TeamIdentifier mismatch: expected 'TEAMAAAA', found 'TEAMBBBB'"));
  // "not set" is read as no team, so the message shows 'none' in place of that text.
  write_text(mac.dir_ / "team.staged", "TeamIdentifier=not set\n");
  EXPECT_EQ(prepare_and_apply_update(req(), mac.dry(), mac.config_).error(),
            UpdaterError::installer_verification("macOS code signature TeamIdentifier mismatch: expected 'TEAMAAAA', found 'none'"));
  // The teams still differ here, yet the verification error is reported: codesign --verify runs
  // before the teams are compared.
  write_text(mac.dir_ / "verify.rc", "1");
  EXPECT_EQ(prepare_and_apply_update(req(), mac.dry(), mac.config_).error(),
            UpdaterError::installer_verification("macOS codesign verification failed: code object is not signed at all"));
  // Spaces around the value are trimmed, so this equals the running program's team and the run
  // succeeds.
  write_text(mac.dir_ / "team.staged", "TeamIdentifier= TEAMAAAA \n");
  write_text(mac.dir_ / "verify.rc", "0");
  EXPECT_TRUE(prepare_and_apply_update(req(), mac.dry(), mac.config_).has_value());
  // An unsigned running program accepts an unsigned bundle without running --verify.
  write_text(mac.dir_ / "team.running", "");
  // The fake verification would now fail. Success therefore shows that it was not run, since there
  // is no team and make_bundle creates no _CodeSignature folder.
  write_text(mac.dir_ / "verify.rc", "1");
  EXPECT_TRUE(prepare_and_apply_update(req(), mac.dry(), mac.config_).has_value());
  EXPECT_EQ(read_codesign_team_identifier(mac.running_, mac.config_), std::nullopt);
}

// Covers the search for a bundle, with its depth limit and its treatment of links, and then the
// reverse lookup from an executable to its bundle.
TEST(UpdateInstall, FindsBundlesAtMostThreeLevelsDown) {
  test_support::TempDir dir;
  struct Row {
    const char* path;
    bool found;
  };
  // The third row is the deepest accepted place. In the fourth, the folder c would have to be
  // listed at depth 3, which the search does not do. The last row shows that the extension is
  // case-sensitive.
  const Row rows[] = {{"Tarnwick.app", true},          {"Payload/Tarnwick.app", true},
                      {"Payload/Release/Tarnwick.app", true}, {"a/b/c/Tarnwick.app", false},
                      {"__MACOSX/Tarnwick.app", false}, {"__MACOSX/x/Tarnwick.app", false},
                      {"Tarnwick.APP", false}};
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // A separate root per row keeps a bundle from one row out of the search in the next.
    const fs::path root = dir / std::to_string(i++);
    fs::create_directories(root / r.path);
    const auto found = find_extracted_macos_app(root);
    EXPECT_EQ(found.has_value(), r.found);
    if (r.found) {
      EXPECT_EQ(*found, root / r.path);
    }
  }
  // A file named like a bundle is not one; a linked folder is followed.
  const fs::path root = dir / "links";
  fs::create_directories(root);
  // Has the right extension but is a regular file, so the search must pass over it whichever entry
  // is listed first.
  write_text(root / "Fake.app", "x");
  fs::create_directories(dir / "elsewhere" / "Real.app");
  fs::create_directory_symlink(dir / "elsewhere", root / "link");
  // The result keeps the path through the link and is not resolved to "elsewhere".
  EXPECT_EQ(find_extracted_macos_app(root), root / "link" / "Real.app");
  // Real.app has the extension but no Contents/MacOS folder, so the upward walk does not accept
  // it.
  EXPECT_EQ(resolve_macos_app_bundle_from_exe(dir / "links" / "link" / "Real.app" / "Contents" / "MacOS" / "x"), std::nullopt);
  fs::create_directories(dir / "A.app" / "Contents" / "MacOS");
  EXPECT_EQ(resolve_macos_app_bundle_from_exe(dir / "A.app" / "Contents" / "MacOS" / "A"), dir / "A.app");
  EXPECT_TRUE(is_macos_app_translocated("/private/var/folders/AppTranslocation/1/d/Tarnwick.app"));
  EXPECT_FALSE(is_macos_app_translocated("/Applications/AppTranslocation.app"));
}

// Breaks one thing at a time in an otherwise good bundle and compares the full error. Since the
// checks run in a fixed order, the exact text shows which of them stopped it.
TEST(UpdateInstall, RefusesBadBundles) {
  test_support::TempDir dir;
  InstallerConfig config;
  // This file is absent at first, so the cases before the fake plutil is written read the plist as
  // text.
  config.tools.plutil = dir / "no-plutil";
  const std::string id(kBundleIdentifier);
  auto v = [&](const fs::path& app) { return verify_macos_app_bundle(app, config); };
  auto refused = [](const std::string& text) { return UpdaterError::installer_verification(text); };
  int n = 0;
  // Each call names a new parent folder, so damage done to one bundle does not carry over to the
  // next case.
  auto fresh = [&] { return dir / ("b" + std::to_string(n++)) / "Tarnwick.app"; };

  auto a = fresh();
  make_bundle(a);
  EXPECT_TRUE(v(a).has_value());
  a = fresh();
  make_bundle(a, "com.other.App");
  EXPECT_EQ(v(a).error(), refused("CFBundleIdentifier mismatch: expected '" + id + "', found 'com.other.App'"));
  // Covers both separators, the two special folder names and two dots inside a longer name. The
  // names are rejected as text, before a file is looked for.
  for (const std::string bad : {"../Tarnwick", "a/b", "a\\b", "..", ".", "x..y"}) {
    a = fresh();
    make_bundle(a, id, bad);
    EXPECT_EQ(v(a).error(), refused("unsafe CFBundleExecutable value '" + bad + "'")) << bad;
  }
  a = fresh();
  make_bundle(a, id, "Tarnwick", "#!/bin/sh\necho hi\n");
  EXPECT_EQ(v(a).error(), refused("macOS bundle executable is not a valid Mach-O binary"));
  a = fresh();
  make_bundle(a, id, "Tarnwick", "");
  EXPECT_EQ(v(a).error(), refused("macOS bundle executable is truncated or empty"));
  a = fresh();
  make_bundle(a, id, "Tarnwick");
  fs::remove(a / "Contents" / "MacOS" / "Tarnwick");
  // The link's target has acceptable bytes, so the refusal can come from nothing but the link
  // itself.
  write_text(dir / "outside", kMacho);
  fs::create_symlink(dir / "outside", a / "Contents" / "MacOS" / "Tarnwick");
  EXPECT_EQ(v(a).error(), refused("CFBundleExecutable 'Tarnwick' must not be a symlink"));
  a = fresh();
  make_bundle(a, id, "Tarnwick");
  fs::remove(a / "Contents" / "MacOS" / "Tarnwick");
  // A folder exists, is not a link and lies in the right place. It fails at the regular-file test,
  // which shares its message with paths that lead outside.
  fs::create_directory(a / "Contents" / "MacOS" / "Tarnwick");
  EXPECT_EQ(v(a).error(), refused("CFBundleExecutable 'Tarnwick' escapes Contents/MacOS"));
  a = fresh();
  make_bundle(a, id, "Missing");
  fs::remove(a / "Contents" / "MacOS" / "Missing");
  EXPECT_EQ(v(a).error(), refused("CFBundleExecutable 'Missing' not found under Contents/MacOS"));
  a = fresh();
  make_bundle(a);
  fs::remove_all(a / "Contents" / "MacOS");
  EXPECT_EQ(v(a).error(), refused("missing Contents/MacOS directory inside extracted .app bundle"));
  a = fresh();
  fs::create_directories(a / "Contents");
  EXPECT_EQ(v(a).error(), refused("missing Contents/Info.plist inside extracted .app bundle"));
  // Comments hide keys; what they hide is not read.
  a = fresh();
  make_bundle(a);
  // The identifier is present just inside a comment, while the executable key is readable. The
  // error must therefore be about the identifier.
  write_text(a / "Contents" / "Info.plist",
             "<dict><!-- <key>CFBundleIdentifier</key><string>" + id +
                 "</string> --><key>CFBundleExecutable</key><string>Tarnwick</string></dict>");
  EXPECT_EQ(v(a).error(), refused("unable to read CFBundleIdentifier from Contents/Info.plist"));
  a = fresh();
  make_bundle(a);
  // Two spaces are trimmed to nothing, which counts as a missing name.
  write_text(a / "Contents" / "Info.plist", plist(id, "  "));
  EXPECT_EQ(v(a).error(), refused("missing or empty CFBundleExecutable in Contents/Info.plist"));
  EXPECT_EQ(v(dir / "nothing.app").error(), refused("not a valid macOS .app bundle: " + (dir / "nothing.app").string()));

  // With plutil present its JSON decides (a NUL in the name is refused), and junk falls back to
  // reading the text.
  a = fresh();
  make_bundle(a);
  write_tool(dir / "plutil", "printf '%s' '{\"CFBundleIdentifier\":\"" + id + "\",\"CFBundleExecutable\":\"Tar\\u0000nwick\"}'");
  config.tools.plutil = dir / "plutil";
  // An array with its known size is needed because the text contains a NUL; a string built from a
  // plain pointer would stop there. One is subtracted for the literal's own terminator.
  constexpr char kNul[] = "unsafe CFBundleExecutable value 'Tar\0nwick'";
  EXPECT_EQ(v(a).error(), refused(std::string(kNul, sizeof(kNul) - 1)));
  // The tool now succeeds but prints no JSON, so the plist on disk is read as text, and that one
  // is good.
  write_tool(dir / "plutil", "echo not json");
  EXPECT_TRUE(v(a).has_value());

  // Two of the accepted values in both byte orders: bf ba fe ca read backwards is 0xCAFEBABF. The
  // last row has three bytes and fails as truncated, although they begin like a good header.
  for (const auto& [bytes, ok] : std::vector<std::pair<std::string, bool>>{
           {"\xfe\xed\xfa\xce", true}, {"\xce\xfa\xed\xfe", true}, {"\xca\xfe\xba\xbe", true},
           {"\xbf\xba\xfe\xca", true}, {"\x7f" "ELF", false}, {"\xfe\xed\xfa", false}}) {
    write_text(dir / "m", bytes);
    EXPECT_EQ(verify_macho_header(dir / "m").has_value(), ok);
  }
  // A file that cannot be opened is an I/O error, not a failed verification.
  EXPECT_EQ(verify_macho_header(dir / "absent").error().kind(), UpdaterError::Kind::io);
}

// Pins the text scanner's edge cases: spacing, a key with another type, blank and unclosed
// strings, comments and letter case.
TEST(UpdateInstall, PlistParsing) {
  EXPECT_EQ(parse_plist_string_value("<key>K</key>\n\t<string> v </string>", "K"), "v");
  // The first K is followed by an integer, so the scan moves on to the second one.
  EXPECT_EQ(parse_plist_string_value("<key>K</key><integer>1</integer><key>K</key><string>w</string>", "K"), "w");
  EXPECT_EQ(parse_plist_string_value("<key>K</key><string>  </string>", "K"), std::nullopt);
  EXPECT_EQ(parse_plist_string_value("<key>K</key><string>open", "K"), std::nullopt);
  // The comment is not closed, so everything after its start is dropped, the key included.
  EXPECT_EQ(parse_plist_string_value("<!-- unterminated <key>K</key><string>v</string>", "K"), std::nullopt);
  EXPECT_EQ(parse_plist_string_value("<key>k</key><string>v</string>", "K"), std::nullopt);
  EXPECT_EQ(parse_plist_bundle_identifier(plist("a.b", "c")), "a.b");
  EXPECT_EQ(parse_plist_bundle_executable(plist("a.b", "c")), "c");
}

// The one installer test that really starts the script. The script waits for the test process
// itself, which keeps running, so it must give up and leave the installed bundle alone.
TEST(UpdateInstall, RealRunStartsTheScriptDetached) {
  FakeMac mac;
  // With a limit of 1, the first successful test of the process already reaches the limit, and the
  // script gives up without sleeping.
  mac.config_.timing = {1, "0.1"};
  auto req = mac.zip_request([](const fs::path& s) { make_bundle(s / "Tarnwick.app"); });
  auto out = prepare_and_apply_update(req, {mac.running_ / "Contents" / "MacOS" / "Tarnwick", false},
                                      mac.config_);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->strategy, InstallStrategy::macos_app_bundle_swap);
  EXPECT_TRUE(out->requires_restart);
  EXPECT_EQ(out->message_en, "Update verified and staged; Tarnwick will restart to complete installation");
  EXPECT_EQ(out->message_zh, "更新已验证就绪，Tarnwick 即将重启并完成原子替换");
  // This process never exits, so the script gives up after its one wait and cleans up.
  for (int i = 0; i < 100 && fs::exists(req.staging_root); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(req.staging_root));
  EXPECT_EQ(read_text(mac.running_ / "Contents" / "MacOS" / "Tarnwick"), kMacho);
}

// Fixes the generated text line by line, so a change to the script has to be made here as well.
// The default tool paths are plain and appear without quotes, while the bundle and staging paths
// are quoted in all cases.
TEST(UpdateInstall, SwapScriptText) {
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(build_macos_swap_script(4242, "/tmp/s/extracted-1/Tarnwick.app", "/Applications/Tarnwick.app", "/tmp/s"),
            "#!/bin/sh\n"
            "set -eu\n"
            "PID=4242\n"
            "TARGET='/Applications/Tarnwick.app'\n"
            "TARGET_DIR=\"$(dirname \"$TARGET\")\"\n"
            "TARGET_NAME=\"$(basename \"$TARGET\")\"\n"
            "STAGE_SAME_VOL=\"$TARGET_DIR/.${TARGET_NAME}.tarnwick-new.$$\"\n"
            "BACKUP=\"$TARGET_DIR/.${TARGET_NAME}.tarnwick-backup.$$\"\n"
            "STAGED='/tmp/s/extracted-1/Tarnwick.app'\n"
            "STAGING_ROOT='/tmp/s'\n"
            "cleanup() { rm -rf \"$STAGE_SAME_VOL\" \"$STAGING_ROOT\" >/dev/null 2>&1 || true; }\n"
            "i=0; while kill -0 \"$PID\" >/dev/null 2>&1; do i=$((i + 1)); if [ \"$i\" -ge 60 ]; then cleanup; exit 1; fi; sleep 0.5; done\n"
            "rm -rf \"$STAGE_SAME_VOL\" \"$BACKUP\"\n"
            "if ! /usr/bin/ditto \"$STAGED\" \"$STAGE_SAME_VOL\"; then cleanup; exit 1; fi\n"
            "if [ -e \"$TARGET\" ]; then if ! mv \"$TARGET\" \"$BACKUP\"; then cleanup; exit 1; fi; fi\n"
            "if ! mv \"$STAGE_SAME_VOL\" \"$TARGET\"; then if [ -e \"$BACKUP\" ]; then mv \"$BACKUP\" \"$TARGET\" || true; fi; cleanup; exit 1; fi\n"
            "rm -rf \"$BACKUP\"\n"
            "/usr/bin/open -n \"$TARGET\" >/dev/null 2>&1 || true\n"
            "rm -rf \"$STAGING_ROOT\" || true\n");
}

// Runs the swap script for real: a child process stands for the running program.
class SwapScriptRun : public ::testing::Test {
 protected:
  // Builds an installed bundle whose executable says "old" and a staged one that says "new", so
  // reading that file tells which bundle is in place.
  void SetUp() override {
    // The quote and the spaces in this path, and the space in the staging folder's name, put the
    // script's quoting to the test in a real shell.
    base_ = dir_ / "it's a dir";
    fs::create_directories(base_ / "Apps");
    target_ = base_ / "Apps" / "Tarnwick.app";
    make_bundle(target_, std::string(kBundleIdentifier), "Tarnwick", "old");
    staging_ = base_ / "staging root";
    staged_ = staging_ / "extracted-1" / "Tarnwick.app";
    make_bundle(staged_, std::string(kBundleIdentifier), "Tarnwick", "new");
    fs::create_directories(dir_ / "bin");
    tools_.ditto = dir_ / "bin" / "ditto";
    tools_.open = dir_ / "bin" / "open";
    // The copy creates its destination, so it relies on the script having removed any earlier
    // folder of that name.
    write_tool(tools_.ditto, "exec cp -R \"$1\" \"$2\"");
    // Records the arguments, which shows both that the program would be started again and with
    // what path.
    write_tool(tools_.open, "echo \"$*\" > '" + (dir_ / "open.log").string() + "'");
    // At most 9 sleeps of 0.1 seconds, so a child that is ended within a few hundred milliseconds
    // is noticed before the script gives up.
    timing_ = {10, "0.1"};
  }
  // Runs the script while `child` lives; the child is ended after `ms` (never when negative).
  int run(pid_t child, int ms) {
    const fs::path script = dir_ / "swap.sh";
    write_text(script, build_macos_swap_script(static_cast<std::uint32_t>(child), staged_, target_, staging_, tools_, timing_));
    std::thread killer;
    if (ms >= 0) {
      // The child has to be reaped as well as killed. Until waitpid collects it, it remains as a
      // zombie and kill -0 still succeeds, so the script would go on waiting. A thread is needed
      // because the run below blocks.
      killer = std::thread([child, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      });
    }
    base::ProcessCommandRunner runner;
    base::CommandSpec spec;
    spec.program = "/bin/sh";
    spec.args = {script.string()};
    auto out = runner.run(spec);
    // A joinable thread must be joined before it is destroyed, or the program terminates. With a
    // negative `ms` no thread was started.
    if (killer.joinable()) killer.join();
    // -1 stands for a script that could not be run, which is different from the 0 and 1 the script
    // itself returns.
    return out ? out->exit_code : -1;
  }
  // Starts a process that outlasts the script's waiting time. If exec fails, the child leaves
  // through _exit, so it does not go on to run the tests a second time.
  static pid_t sleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", nullptr);
      ::_exit(127);
    }
    return pid;
  }

  test_support::TempDir dir_;
  fs::path base_, target_, staging_, staged_;
  InstallerTools tools_;
  SwapTiming timing_;
};

// The good case: the child ends after 300 ms, well inside the waiting time, and the new bundle
// takes the old one's place.
TEST_F(SwapScriptRun, ReplacesTheTargetAfterTheProgramExits) {
  EXPECT_EQ(run(sleeper(), 300), 0);
  EXPECT_EQ(read_text(target_ / "Contents" / "MacOS" / "Tarnwick"), "new");
  EXPECT_FALSE(fs::exists(staging_));
  // Lists the whole folder, including names with a leading dot, to show that neither the temporary
  // copy nor the backup is left behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(base_ / "Apps")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Tarnwick.app"});
  EXPECT_EQ(read_text(dir_ / "open.log"), "-n " + target_.string() + "\n");
}

// The copy comes before the old bundle is moved, so its failure must leave the old bundle in
// place, remove the staging root and start nothing.
TEST_F(SwapScriptRun, FailingCopyLeavesTheTargetAlone) {
  write_tool(tools_.ditto, "exit 1");
  EXPECT_EQ(run(sleeper(), 100), 1);
  EXPECT_EQ(read_text(target_ / "Contents" / "MacOS" / "Tarnwick"), "old");
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_FALSE(fs::exists(dir_ / "open.log"));
}

// The child is left running, so the script has to stop at its own limit and return 1. The child is
// killed and reaped here afterwards, as run() does not do it for a negative time.
TEST_F(SwapScriptRun, GivesUpWhenTheProgramNeverExits) {
  const pid_t child = sleeper();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(child, -1), 1);
  // The script needs about a second. The limit of 10 seconds leaves room for a slow machine, yet
  // lies below the child's 30, so waiting for the child to end by itself would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(read_text(target_ / "Contents" / "MacOS" / "Tarnwick"), "old");
  EXPECT_FALSE(fs::exists(staging_));
}

}  // namespace
}  // namespace tarnwick::services::updater
