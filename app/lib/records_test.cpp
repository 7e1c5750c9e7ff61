/*
 * Pins the JSON text of the result records and event payloads: key names, key order, null against
 * left-out keys, and the form of numbers. Records are built in C++, passed to json::write and
 * mostly compared as whole strings. Where a large record is nested or was checked before, only the
 * start and end or a fragment is compared. Reading is used once, to count the keys of the updater
 * status; the argument records are not tested here.
 */
#include "app/lib/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::app {
namespace {

// Dereferenced without a check during static initialisation, so the literal must stay a
// well-formed Uuid.
const base::Uuid kId = *base::Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
// Includes the JSON quotes so that it can be joined straight into an expected text. It has to be
// changed together with kId.
const std::string kIdText = "\"123e4567-e89b-12d3-a456-426614174000\"";

// The adjacent raw strings are joined by the compiler into one line of JSON, so a space after a
// colon or comma in the output would fail the comparison.
TEST(ResultRecords, GoldenJson) {
  PlatformInfo platform;
  platform.os = protocol::OsKind::Linux;
  platform.arch = "x86_64";
  platform.version = "0.8.1";
  platform.build = 801;
  platform.privilege_mode = protocol::RuntimePrivilegeMode::PortableUser;
  platform.uac_ready = true;
  platform.backdrop = "vibrancy-sidebar";
  platform.default_shell = "zsh";
  platform.gpu_backend = "Metal / Canvas2D";
  platform.credential_vault = "v";
  platform.default_downloads_dir = "/h/Downloads";
  platform.default_desktop_dir = "/h/Desktop";
  platform.default_documents_dir = "/h/Documents";
  platform.default_home_dir = "/h";
  // is_portable and service_installed were not set above and still appear as false. The values
  // need not fit together: "linux" beside a Metal backend shows that the record is written as
  // given.
  EXPECT_EQ(json::write(platform),
            R"({"os":"linux","arch":"x86_64","version":"0.8.1","build":801,)"
            R"("privilege_mode":"portable_user","is_portable":false,"service_installed":false,)"
            R"("uac_ready":true,"backdrop":"vibrancy-sidebar","default_shell":"zsh",)"
            R"("gpu_backend":"Metal / Canvas2D","credential_vault":"v",)"
            R"("default_downloads_dir":"/h/Downloads","default_desktop_dir":"/h/Desktop",)"
            R"("default_documents_dir":"/h/Documents","default_home_dir":"/h"})");

  // A device-id target: no target and no shell key, server_pubkey present as null.
  OmniParseResult omni{"device_id", "ID", "613 293 305", protocol::SessionMode::View, {}, {},
                       "613293305", {}, {}, {}, {}};
  // The text ends at server_pubkey, which shows that the last two members leave no trace when they
  // are empty.
  EXPECT_EQ(json::write(omni),
            R"({"kind":"device_id","display_badge":"ID","normalized":"613 293 305",)"
            R"("mode":"view","host":null,"port":null,"device_id":"613293305",)"
            R"("fingerprint_prefix":null,"server_pubkey":null})");
  // The same object is now filled further, so the two keys that were absent have to appear, in
  // this order, after server_pubkey.
  omni.target = "tarnwick://x";
  omni.shell = "zsh";
  omni.port = 28418;
  // The comma in the pattern makes sure the number ends there and is not quoted.
  EXPECT_NE(json::write(omni).find(R"("port":28418,)"), std::string::npos);
  EXPECT_TRUE(json::write(omni).ends_with(R"("server_pubkey":null,"target":"tarnwick://x","shell":"zsh"})"));

  UnattendedAccessResponse unattended;
  unattended.quillton_uri = "q://h";
  const std::string u = json::write(unattended);
  // Only the first key and the closing brace of the nested status are compared, so other changes
  // to the engine's status record do not break this test.
  EXPECT_TRUE(u.starts_with(R"({"status":{"version":)")) << u;
  // The leading brace closes the status, which proves that generated_passcode and quillton_uri lie
  // outside it.
  EXPECT_TRUE(u.ends_with(R"(},"generated_passcode":null,"quillton_uri":"q://h"})")) << u;

  EXPECT_EQ(json::write(QuilltonHandoffResult{true, "q://h", {}}),
            R"({"launched":true,"uri":"q://h","message":null})");
  EXPECT_EQ(json::write(OpenTerminalResponse{kId, "bash", protocol::OsKind::Macos}),
            R"({"term_id":)" + kIdText + R"(,"shell_name":"bash","remote_os":"macos"})");
  // The C++ literal holds a real line feed, while the raw string holds a backslash and an n: the
  // writer must escape control characters.
  EXPECT_EQ(json::write(PollTerminalResponse{"a\n", true}), R"({"output":"a\n","closed":true})");
  EXPECT_EQ(json::write(FileTransferResult{7, "ab", "/d/f"}),
            R"({"bytes":7,"blake3":"ab","saved_path":"/d/f"})");
  // The entry gets six values but yields five keys, as the nullopt at the end is left out. The -1
  // shows that modified_unix is written as a signed number.
  EXPECT_EQ(json::write(DirListingResponse{"/d", {{"f", "/d/f", false, 3, -1, std::nullopt}}}),
            R"({"path":"/d","entries":[{"name":"f","path":"/d/f","is_dir":false,"size":3,)"
            R"("modified_unix":-1}]})");
  EXPECT_EQ(json::write(ServiceInstallResult{false, protocol::RuntimePrivilegeMode::LaunchDaemon,
                                             "m"}),
            R"({"ok":false,"privilege_mode":"launch_daemon","message":"m"})");
  EXPECT_EQ(json::write(LaunchAgentToggleResult{true, "/p.plist", "m"}),
            R"({"installed":true,"plist_path":"/p.plist","message":"m"})");
  EXPECT_EQ(json::write(UpdaterCommandError{"busy", "忙", "busy"}),
            R"({"code":"busy","message_zh":"忙","message_en":"busy"})");
}

TEST(ResultRecords, UpdaterStatusHasAll34Keys) {
  UpdaterStatusDto status;
  status.current_version = "0.8.1";
  status.current_build = 801;
  status.platform = "linux-amd64";
  status.feed_url = "https://f";
  status.hub_mode = protocol::HubMode::DirectOnly;
  status.message_zh = "z";
  status.message_en = "e";
  // Covers the record with its optionals all unset, so each of them must show up as null and none
  // may be missing.
  EXPECT_EQ(json::write(status),
            R"({"state":"idle","current_version":"0.8.1","current_build":801,)"
            R"("platform":"linux-amd64","feed_url":"https://f","auto_check_updates":false,)"
            R"("direct_only_paused":false,"hub_mode":"direct_only","skipped_version":null,)"
            R"("last_checked_at":null,"latest_version":null,"latest_build":null,)"
            R"("published_at":null,"release_notes":null,"mandatory":false,"download_url":null,)"
            R"("sha256":null,"sha256_short":null,"size":null,"format":null,)"
            R"("homepage_url":null,"download_page_url":null,"platform_status":null,)"
            R"("active_sessions_count":0,"is_skipped":false,"show_badge":false,"busy":false,)"
            R"("can_cancel":false,"last_failed_op":null,"progress":null,"message_zh":"z",)"
            R"("message_en":"e","error_zh":null,"error_en":null})");
  // Filling two of the nested records checks that they are written as objects in place of null,
  // without changing the number of outer keys.
  status.release_notes = services::updater::ReleaseNotes{"中", "en"};
  status.progress = services::updater::UpdateProgressEvent{"downloading", 5, 10, 50.0, "z", "e"};
  const std::string text = json::write(status);
  EXPECT_NE(text.find(R"("release_notes":{"zh":"中","en":"en"})"), std::string::npos);
  EXPECT_NE(text.find(R"("progress":{"phase":"downloading","downloaded_bytes":5,)"
                      R"("total_bytes":10,"percent":50.0,)"),
            std::string::npos)
      << text;
  // RawJson keeps each value as unparsed text, so the keys can be counted without knowing the
  // value types. Keys inside release_notes and progress do not count.
  auto keys = json::read<std::map<std::string, json::RawJson>>(text);
  // ASSERT and not EXPECT: the next line dereferences keys, which must not happen after a failed
  // read.
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->size(), 34u);

  UpdaterInstallResponse install;
  install.message_zh = "z";
  install.message_en = "e";
  const std::string i = json::write(install);
  EXPECT_TRUE(i.starts_with(R"({"started":false,"requires_session_confirm":false,)"
                            R"("active_sessions_count":0,"requires_restart":false,)"
                            R"("outcome":null,"status":{"state":"idle",)"))
      << i;
  // "error_en":null followed by a brace is the end of the embedded status, so the "z" and "e"
  // after it are the messages of the install reply and not those of the status.
  EXPECT_TRUE(i.ends_with(R"("error_en":null},"message_zh":"z","message_en":"e"})")) << i;
}

TEST(EventPayloads, GoldenJson) {
  EXPECT_EQ(json::write(FrameReadyEvent{kId, 42}),
            R"({"session_id":)" + kIdText + R"(,"frame_id":42})");
  // 32-bit floats: the shortest text that reads back as the same f32, not the widened double.
  EXPECT_EQ(json::write(CursorUpdateEvent{kId, 3, true, 0.1f, 1.0f}),
            R"({"session_id":)" + kIdText +
                R"(,"cursor_id":3,"visible":true,"norm_x":0.1,"norm_y":1.0})");
  // The payload is passed in already encoded and must come out unchanged: writing the event does
  // no base64 step of its own.
  EXPECT_EQ(json::write(PtyDataEvent{kId, kId, "aGk=", false}),
            R"({"session_id":)" + kIdText + R"(,"term_id":)" + kIdText +
                R"(,"data_b64":"aGk=","closed":false})");
  // The whole number 3 is stored as a double and expected as 3.0, so the page sees the same number
  // form for both coordinates.
  OsDragEventPayload drag{"drop", 12.5, 3, {"/a", "/b"}, {{"/a", "a", true, 0}}};
  EXPECT_EQ(json::write(drag),
            R"({"kind":"drop","x":12.5,"y":3.0,"paths":["/a","/b"],)"
            R"("items":[{"path":"/a","name":"a","is_dir":true,"size":0}]})");
}

}  // namespace
}  // namespace tarnwick::app
