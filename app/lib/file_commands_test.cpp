// The file browser's commands: local folders on a temporary home with its own user-dirs file, and
// transfers between the application's engine and a second engine on loopback.
#include "app/lib/file_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/lib/testing.hpp"
#include "engine/engine.hpp"
#include "services/file_transfer.hpp"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
using engine::BatchTransferSummary;
using engine::FileTransferProgressEvent;
using engine::TransferStatus;
using namespace std::chrono_literals;

using testing::kOpener;

// Creates missing parent folders and replaces existing content. Stream errors are not reported; a
// failed write shows up in the later checks.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty, so comparing with non-empty text also proves that
// the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the text as a complete JSON string, quotes and escapes included. Format strings
// therefore place the result without quotes of their own.
std::string jq(std::string_view text) { return protocol::json::write(std::string(text)); }

// Gives each test a home folder below the temporary root, with Desktop and Downloads mapped to
// "Bureau" and "Dl". The unusual names show whether a command follows the user's configuration or
// merely assumes the English folder names.
class FileCommandsTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    home_ = root_ / "home";
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    write_file(home_ / ".config" / "user-dirs.dirs",
               "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
    fs::create_directories(home_ / "Bureau");
    fs::create_directories(home_ / "Dl");
    // The environment and folders are prepared before the application is set up. A failed
    // assertion only leaves this function, so a derived SetUp has to check for it itself.
    ASSERT_TRUE(setup()) << setup_error_;
  }

  std::vector<std::string> names(const DirListingResponse& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.name);
    return out;
  }

  fs::path home_;
};

TEST_F(FileCommandsTest, LocalListingResolvesHomeFilesAndTheRoot) {
  write_file(home_ / "a", "1");
  write_file(home_ / "B", "22");
  write_file(home_ / ".hidden", "");
  fs::create_directories(home_ / "z-folder");

  // The blanks are trimmed away, and an empty path stands for the file-system root.
  auto root = testing::read_reply<DirListingResponse>(invoke("local_list_dir", R"({"path":"  "})"));
  EXPECT_EQ(root.path, "/");
  EXPECT_NE(std::find(names(root).begin(), names(root).end(), "tmp"), names(root).end());

  auto home = testing::read_reply<DirListingResponse>(invoke("local_list_dir", R"({"path":"~"})"));
  EXPECT_EQ(home.path, home_.string());
  const auto got = names(home);
  // Folders first, then names byte by byte: "B" before "a"; hidden entries are shown.
  const std::vector<std::string> files(got.begin() + 4, got.end());
  // Three of the four folders come from SetUp and the fourth is made above, so a new folder in the
  // fixture would shift this split. In byte order '.' comes before capitals and capitals before
  // small letters.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{".config", "Bureau", "Dl", "z-folder"}));
  EXPECT_EQ(files, (std::vector<std::string>{".hidden", "B", "a"}));

  // "B" is a file, so the listing is that of the folder around it.
  auto of_file = testing::read_reply<DirListingResponse>(
      invoke("local_list_dir", fmt::format(R"({{"path":{}}})", jq((home_ / "B").string()))));
  EXPECT_EQ(of_file.path, home_.string());

  // "~/Desktop" follows the user-dirs file; no folder of that name exists in this home.
  auto desktop =
      testing::read_reply<DirListingResponse>(invoke("local_list_dir", R"({"path":"~/Desktop"})"));
  EXPECT_EQ(desktop.path, (home_ / "Bureau").string());

  // One path climbs out of the home folder, the other carries a NUL character, which JSON can
  // express but a file name cannot.
  for (std::string_view bad : {R"({"path":"~/../etc"})", R"({"path":"/tmp/a\u0000b"})"}) {
    EXPECT_NE(error_text(invoke("local_list_dir", bad)), "") << bad;
  }
}

TEST_F(FileCommandsTest, CreateDirTakesOneSafeNameUnderTheDefaultOrGivenParent) {
  // A blank parent means the desktop folder, and the new folder's name is trimmed too.
  auto made = invoke("local_create_dir", R"({"parentDir":" ","name":" Neu "})");
  EXPECT_EQ(testing::read_reply<std::string>(made), (home_ / "Bureau" / "Neu").string());
  EXPECT_TRUE(fs::is_directory(home_ / "Bureau" / "Neu"));
  // Existing is fine; a parent given as "~/Downloads" resolves through the user dirs.
  EXPECT_EQ(invoke("local_create_dir", R"({"parentDir":"","name":"Neu"})").kind, Reply::Kind::json);
  EXPECT_EQ(testing::read_reply<std::string>(
                invoke("local_create_dir", R"({"parentDir":"~/Downloads","name":"x"})")),
            (home_ / "Dl" / "x").string());

  const struct {
    std::string_view name;
    std::string_view text;
  } refused[] = {
      {"..", "非法路径名称段"}, {".", "非法路径名称段"},    {"a/b", "非法路径名称段"},
      {"", "非法路径名称段"},   {"C:", "驱动器分隔符"}, {"a\\\\b", "非法路径名称段"},
  };
  // The names are pasted into the JSON text as they stand, so they carry their own escapes: the
  // last one is a\\b in JSON and reaches the command as a\b.
  for (const auto& c : refused) {
    const auto r = invoke("local_create_dir",
                          fmt::format(R"({{"parentDir":"~","name":"{}"}})", c.name));
    EXPECT_NE(error_text(r).find(c.text), std::string::npos) << c.name << ": " << error_text(r);
  }
  // Refusing "a/b" must not leave its first half behind.
  EXPECT_FALSE(fs::exists(home_ / "a"));
  EXPECT_NE(error_text(invoke("local_create_dir", R"({"parentDir":"~/../x","name":"y"})")), "");

  // A file already holds the name. Only the prefix is compared, because the rest is the system's
  // own message.
  write_file(home_ / "Bureau" / "taken", "file");
  EXPECT_TRUE(error_text(invoke("local_create_dir", R"({"parentDir":"","name":"taken"})"))
                  .starts_with("创建本地文件夹失败: "));
}

TEST_F(FileCommandsTest, RevealOpensTheFolderOfAFileWithAnAbsolutePath) {
  write_file(home_ / "doc.txt", "x");
  EXPECT_EQ(error_text(invoke("reveal_local_path", R"({"path":"  "})")), "路径不能为空");
  // The message shows the trimmed path, without the blanks that were sent.
  EXPECT_EQ(error_text(invoke("reveal_local_path", R"({"path":" /no/such/thing "})")),
            "路径不存在: /no/such/thing");
  // Both refusals come before the opener is started.
  EXPECT_TRUE(runner_->runs().empty());

  const std::string file = jq((home_ / "doc.txt").string());
  EXPECT_EQ(invoke("reveal_local_path", fmt::format(R"({{"path":{}}})", file)), Reply::nothing());
  const std::string folder = jq((home_ / "Bureau").string());
  EXPECT_EQ(invoke("reveal_local_path", fmt::format(R"({{"path":{}}})", folder)),
            Reply::nothing());
  const auto runs = runner_->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, kOpener);
  // The file led to its folder, whereas the folder below was opened itself.
  EXPECT_EQ(runs[0].args, std::vector<std::string>{home_.string()});
  EXPECT_EQ(runs[1].args, std::vector<std::string>{(home_ / "Bureau").string()});

  // The folder still exists, so this error can only stem from the opener failing to start.
  runner_->fail_to_start(kOpener);
  EXPECT_TRUE(error_text(invoke("reveal_local_path", fmt::format(R"({{"path":{}}})", folder)))
                  .starts_with("无法在文件管理器中显示: "));
}

TEST(DefaultDownloadDest, TakesTheLastPieceOfEitherSeparator) {
  const fs::path dl = "/home/u/Downloads";
  const struct {
    std::string_view remote;
    std::string_view local;
  } table[] = {
      {"C:\\Users\\me\\report.pdf", "/home/u/Downloads/report.pdf"},
      {"  /srv/data/a.tar.gz ", "/home/u/Downloads/a.tar.gz"},
      {"/srv/data/", "/home/u/Downloads/tarnwick-download.bin"},
      {"C:\\dir\\", "/home/u/Downloads/tarnwick-download.bin"},
      {"plain", "/home/u/Downloads/plain"},
  };
  // The rows cover both separators, blanks around the path, a trailing separator, for which the
  // default name steps in, and a path without any separator.
  for (const auto& c : table) {
    auto r = resolve_default_download_dest(dl, c.remote);
    ASSERT_TRUE(r) << c.remote << ": " << r.error();
    EXPECT_EQ(r->string(), c.local) << c.remote;
  }
  // The last pieces are "..", "." and "D:". None of them may become a file name in the download
  // folder.
  for (std::string_view bad : {"/srv/..", "/srv/.", "D:"}) {
    EXPECT_FALSE(resolve_default_download_dest(dl, bad)) << bad;
  }
}

// The application's engine is the viewer; a second engine on loopback is the host, sharing the
// temporary home.
class RemoteFileCommandsTest : public FileCommandsTest {
 protected:
  void SetUp() override {
    FileCommandsTest::SetUp();
    // An assertion that failed in the base SetUp does not stop this one, and the steps below need
    // a working application.
    if (HasFatalFailure()) return;
    auto c = config(true);
    // The second engine gets a data directory separate from the application's. It is prepared
    // before the start, while `c` still holds the path; the call to try_start moves `c` away.
    c.data_dir = root_ / "host";
    c.headless_host = true;
    prepare_direct_only(c.data_dir);
    auto r = try_start(std::move(c));
    ASSERT_TRUE(r) << r.error().message();
    host_ = *r;
    session_ = connect(protocol::SessionMode::File);
    // connect reports a failure as a nil id, so a failed connection stops the test here instead of
    // confusing every later command.
    ASSERT_FALSE(session_.is_nil());
  }

  // Connects the application's engine to the host through the port it really bound, using the
  // host's current temporary credentials. A function that returns a value cannot use ASSERT, so a
  // failure is recorded with EXPECT and answered with a nil id.
  base::Uuid connect(protocol::SessionMode mode) {
    auto text = [](const base::Secret& s) { return std::string(s.str()); };
    engine::DirectConnectRequest req;
    req.target = "127.0.0.1:" + std::to_string(host_->bound_port);
    req.passcode = text(host_->credentials().temp_code());
    req.temp_password = text(host_->credentials().temp_password());
    req.mode = mode;
    // There are two levels to check: an empty outer value means the connection did not finish
    // within 20 seconds, and the inner result holds the engine's own error.
    auto snap = run(state_->engine->connect_to_peer(req), 20s);
    EXPECT_TRUE(snap && *snap) << (snap ? snap->error().message() : "connect did not finish");
    return snap && *snap ? (*snap)->session_id : base::Uuid{};
  }

  // Returns every transfer event since the start of the test, in order of emission. One that does
  // not parse fails the test and is left out, which shifts the indexes after it.
  std::vector<FileTransferProgressEvent> events() {
    std::vector<FileTransferProgressEvent> out;
    for (const auto& e : handle_->emitted(kFileTransferEvent)) {
      auto v = protocol::json::read<FileTransferProgressEvent>(e);
      EXPECT_TRUE(v) << e;
      if (v) out.push_back(*v);
    }
    return out;
  }

  std::string sid() const { return jq(session_.to_string()); }

  std::shared_ptr<engine::LiveRemoteEngine> host_;
  base::Uuid session_;
};

TEST_F(RemoteFileCommandsTest, FolderUploadKeepsItsTreeAndDownloadsNeverReplaceAFile) {
  // At 128 KiB (131,072 bytes) a piece, this takes three: two full ones make 262,144 bytes and
  // 37,856 remain. The minimum number of events below depends on this size.
  const std::string photo(300'000, 'p');
  write_file(root_ / "src" / "photos" / "2024" / "a.jpg", photo);
  // The blank entry is dropped and the padded one trimmed, so exactly one file is transferred.
  const auto r = invoke("remote_upload_paths",
                        fmt::format(R"({{"sessionId":{},"localPaths":["  ", {}],"remoteDir":"~/Desktop"}})",
                                    sid(), jq(" " + (root_ / "src" / "photos").string() + " ")));
  const auto summary = testing::read_reply<BatchTransferSummary>(r);
  EXPECT_EQ(summary.succeeded, 1u);
  EXPECT_EQ(summary.failed, 0u);
  // Host and viewer share the temporary home, so the uploaded file can be read straight from the
  // disk. The chosen folder's own name, "photos", is kept as the top of the tree.
  EXPECT_EQ(read_file(home_ / "Bureau" / "photos" / "2024" / "a.jpg"), photo);

  const auto ev = events();
  // Guards the fixed indexes that follow.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front().status, TransferStatus::Queued);
  EXPECT_EQ(ev.front().total_bytes, photo.size());
  EXPECT_EQ(ev[1].status, TransferStatus::Active);
  EXPECT_EQ(ev[1].bytes_transferred, 0u);
  EXPECT_EQ(ev.back().status, TransferStatus::Completed);
  std::uint64_t last = 0;
  // Skips the queued event at the front and the completed one at the end. In between, the byte
  // count may stand still but must not fall.
  for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i].status, TransferStatus::Active);
    EXPECT_GE(ev[i].bytes_transferred, last);
    last = ev[i].bytes_transferred;
  }
  EXPECT_GE(ev.size(), 2u + 3u);  // one active event per 128 KiB piece at least
  for (const auto& e : ev) {
    EXPECT_EQ(e.transfer_id, ev.front().transfer_id);
    EXPECT_EQ(e.file_name, "photos/2024/a.jpg");
    // The target keeps the "~/Desktop" form that was requested, not the folder it resolves to on
    // the host.
    EXPECT_EQ(e.target_path, "~/Desktop/photos/2024/a.jpg");
  }

  // Back into Downloads by the remote name; a second time beside the first, which stays intact.
  const std::string remote = jq("~/Desktop/photos/2024/a.jpg");
  auto first = testing::read_reply<FileTransferResult>(invoke(
      "remote_download_file", fmt::format(R"({{"sessionId":{},"remotePath":{}}})", sid(), remote)));
  EXPECT_EQ(first.saved_path, (home_ / "Dl" / "a.jpg").string());
  // The hash of the upload matches that of the download, so the content survived the round trip.
  // An upload without a hash becomes empty text and fails the comparison.
  EXPECT_EQ(first.blake3, summary.items.at(0).blake3.value_or(""));
  // Different content makes it visible if the next download replaces this file.
  write_file(home_ / "Dl" / "a.jpg", "mine");
  // A blank destination counts as none, so the existing file is kept and the new one is saved as
  // "a (1).jpg".
  auto second = testing::read_reply<FileTransferResult>(
      invoke("remote_download_file",
             fmt::format(R"({{"sessionId":{},"remotePath":{},"localDest":"  "}})", sid(), remote)));
  EXPECT_EQ(second.saved_path, (home_ / "Dl" / "a (1).jpg").string());
  EXPECT_EQ(second.blake3, first.blake3);
  EXPECT_EQ(read_file(home_ / "Dl" / "a.jpg"), "mine");
  // A destination the user named is used as given.
  const fs::path named = root_ / "named.bin";
  auto third = testing::read_reply<FileTransferResult>(invoke(
      "remote_download_file", fmt::format(R"({{"sessionId":{},"remotePath":{},"localDest":{}}})",
                                          sid(), remote, jq(named.string()))));
  EXPECT_EQ(third.saved_path, named.string());
  EXPECT_EQ(read_file(named), photo);
  EXPECT_EQ(events().size(), ev.size());  // single transfers emit nothing
}

TEST_F(RemoteFileCommandsTest, ListingsSingleUploadAndBatchFailures) {
  write_file(home_ / "Bureau" / "one.txt", "one");
  write_file(root_ / "up.txt", "uploaded");
  auto up = testing::read_reply<FileTransferResult>(
      invoke("remote_upload_file", fmt::format(R"({{"sessionId":{},"localSrc":{},"remoteDir":"~/Desktop"}})",
                                               sid(), jq((root_ / "up.txt").string()))));
  // The text "uploaded" is eight bytes long.
  EXPECT_EQ(up.bytes, 8u);
  EXPECT_EQ(read_file(home_ / "Bureau" / "up.txt"), "uploaded");
  EXPECT_TRUE(error_text(invoke("remote_upload_file",
                                fmt::format(R"({{"sessionId":{},"localSrc":"/no/file","remoteDir":"~"}})",
                                            sid())))
                  .starts_with("本地文件不存在: "));

  auto info = testing::read_reply<DirListingResponse>(invoke(
      "remote_list_dir_info", fmt::format(R"({{"sessionId":{},"path":"~/Desktop"}})", sid())));
  // The reply holds the folder as the host resolved it, not the "~/Desktop" that was sent.
  EXPECT_EQ(info.path, (home_ / "Bureau").string());
  auto list = testing::read_reply<std::vector<protocol::FileEntry>>(invoke(
      "remote_list_dir", fmt::format(R"({{"sessionId":{},"path":"~/Desktop"}})", sid())));
  // Both listing commands must give the same entries in the same order.
  EXPECT_EQ(list, info.entries);

  // A list with only blank paths is refused just like an empty one.
  for (std::string_view paths : {"[]", R"(["", "  "])"}) {
    EXPECT_EQ(error_text(invoke("remote_upload_paths",
                                fmt::format(R"({{"sessionId":{},"localPaths":{},"remoteDir":""}})",
                                            sid(), paths))),
              "请先选择或拖拽需要上传的文件或文件夹");
  }
  // Neither the single upload nor the refused batches have emitted an event, so the batch below
  // starts from an empty record.
  EXPECT_TRUE(events().empty());

  // Two files, the second gone from the host: it fails alone.
  const auto items = fmt::format(R"([{{"path":{},"is_dir":false}},{{"path":{},"is_dir":false}}])",
                                 jq((home_ / "Bureau" / "one.txt").string()),
                                 jq((home_ / "Bureau" / "gone.txt").string()));
  const fs::path into = root_ / "into";
  fs::create_directories(into);
  auto summary = testing::read_reply<BatchTransferSummary>(
      invoke("remote_download_items", fmt::format(R"({{"sessionId":{},"items":{},"localDir":{}}})",
                                                  sid(), items, jq(into.string()))));
  EXPECT_EQ(summary.succeeded, 1u);
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_EQ(read_file(into / "one.txt"), "one");
  EXPECT_FALSE(fs::exists(into / "gone.txt"));
  const auto ev = events();
  // Five is the minimum: two queued, at least one active, one completed and one error.
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(ev[0].status, TransferStatus::Queued);
  // Both items are queued before the first one starts, so ev[0] and ev[1] supply the transfer ids
  // for the checks that follow.
  EXPECT_EQ(ev[1].status, TransferStatus::Queued);
  EXPECT_EQ(ev[2].status, TransferStatus::Active);
  EXPECT_EQ(ev[2].transfer_id, ev[0].transfer_id);
  EXPECT_EQ(ev.back().status, TransferStatus::Error);
  EXPECT_EQ(ev.back().transfer_id, ev[1].transfer_id);
  // Searched for because its position depends on how many active events were emitted.
  const auto completed = std::find_if(ev.begin(), ev.end(), [](const auto& e) {
    return e.status == TransferStatus::Completed;
  });
  ASSERT_NE(completed, ev.end());
  EXPECT_EQ(completed->transfer_id, ev[0].transfer_id);
  // With no folder the batch goes to Downloads.
  auto again = testing::read_reply<BatchTransferSummary>(invoke(
      "remote_download_items",
      fmt::format(R"({{"sessionId":{},"items":[{{"path":{},"is_dir":false}}]}})", sid(),
                  jq((home_ / "Bureau" / "one.txt").string()))));
  EXPECT_EQ(again.succeeded, 1u);
  // The same file went to a chosen folder before; now it must appear in "Dl", the configured
  // Downloads folder.
  EXPECT_EQ(read_file(home_ / "Dl" / "one.txt"), "one");
}

}  // namespace
}  // namespace tarnwick::app
