// Path rules of file transfers and the records handed to the user interface, without a session.
#include "engine/services/files.hpp"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace tarnwick::engine::live {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;
using ::testing::ElementsAre;

// Gives "" on success, so a call that wrongly succeeds fails the comparison with its expected
// text. The text is message(), which carries the "IPC error: " prefix that detail() leaves out.
template <class T>
std::string error_of(const DaemonResult<T>& r) {
  return r ? "" : r.error().message();
}

TEST(FilePaths, SegmentsAreRefusedWithTheirDebugQuoting) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "\"\""},
      {".", "\".\""},
      {"..", "\"..\""},
      {"a/b", "\"a/b\""},
      {"a\\b", "\"a\\\\b\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"/x\"\n\x1b", "\"/x\\\"\\n\\u{1b}\""},
  };
  for (const auto& [segment, quoted] : refused) {
    auto r = validate_path_segment(segment);
    // Fatal on success, since the next lines read error(), which only a failed result has.
    ASSERT_FALSE(r) << segment;
    EXPECT_EQ(r.error().kind(), DaemonError::Kind::Ipc);
    EXPECT_EQ(r.error().detail(), "非法路径名称段: " + quoted);
  }
  // Only exactly "." and ".." are reserved, so "..." passes. A colon passes here too;
  // extract_remote_basename and safe_local_join refuse it themselves.
  for (std::string_view ok : {"...", "a b", "a:b", ".hidden", "名字"}) {
    EXPECT_TRUE(validate_path_segment(ok)) << ok;
  }
}

TEST(FilePaths, RemoteBasenamesAndParents) {
  struct Case {
    std::string path;
    std::string name;  // or the error text
    std::optional<std::string> parent;
  };
  // Spaces around the path and a trailing separator are dropped first, so "  /srv/dir/ " gives
  // "dir" below "/srv". The parent is found independently of the name: "/a/.." has a refused name
  // but still the parent "/a".
  const std::vector<Case> cases = {
      {"/home/u/a.txt", "a.txt", "/home/u"},
      {"  /srv/dir/ ", "dir", "/srv"},
      {"C:\\Users\\x\\f.doc", "f.doc", "C:\\Users\\x"},
      {"C:\\f.doc", "f.doc", "C:\\"},
      {"/top", "top", "/"},
      {"plain", "plain", std::nullopt},
      {"/", "IPC error: 非法路径名称段: \"\"", std::nullopt},
      {"C:", "IPC error: 无法直接下载根目录或非法名称: C:", std::nullopt},
      {"C:\\", "IPC error: 无法直接下载根目录或非法名称: C:\\", std::nullopt},
      {"/a/..", "IPC error: 非法路径名称段: \"..\"", "/a"},
      {"/d/a:b", "IPC error: 无法直接下载根目录或非法名称: /d/a:b", "/d"},
  };
  for (const Case& c : cases) {
    auto name = extract_remote_basename(c.path);
    EXPECT_EQ(name ? *name : name.error().message(), c.name) << c.path;
    EXPECT_EQ(infer_parent_dir_from_entry(c.path), c.parent) << c.path;
  }
}

// An absolute segment must be refused before joining: with std::filesystem, base / "/etc" is
// "/etc", which drops the base altogether. "c:x" passes the plain segment check and is stopped by
// a separate drive-separator check with its own message.
TEST(FilePaths, LocalJoinStaysBelowTheBase) {
  const fs::path base = "/tmp/dl";
  EXPECT_EQ(*safe_local_join(base, {"a", "b.txt"}), base / "a" / "b.txt");
  EXPECT_EQ(error_of(safe_local_join(base, {})), "IPC error: 下载目标路径为空");
  EXPECT_EQ(error_of(safe_local_join(base, {"a", ".."})), "IPC error: 非法路径名称段: \"..\"");
  EXPECT_EQ(error_of(safe_local_join(base, {"/etc"})), "IPC error: 非法路径名称段: \"/etc\"");
  EXPECT_EQ(error_of(safe_local_join(base, {"c:x"})),
            "IPC error: 安全拦截：远端文件名包含非法驱动器分隔符: \"c:x\"");
}

TEST(FilePaths, RemoteUploadPathsFollowTheHostsStyle) {
  struct Case {
    std::string dir;
    std::vector<std::string> segments;
    std::string expected;
  };
  // An empty directory means "~/Desktop". A leading "~" forces '/' even where the rest uses '\',
  // so "~\docs\" becomes "~/docs/a.txt", while a bare "C:" gets '\'. Trailing separators never
  // double up: "/" gives "/a.txt".
  const std::vector<Case> cases = {
      {"", {"a.txt"}, "~/Desktop/a.txt"},
      {"~", {"d", "a.txt"}, "~/d/a.txt"},
      {"C:", {"a.txt"}, "C:\\a.txt"},
      {"C:\\Users\\x\\", {"a.txt"}, "C:\\Users\\x\\a.txt"},
      {"/srv/", {"a.txt"}, "/srv/a.txt"},
      {"  /srv  ", {"d", "a.txt"}, "/srv/d/a.txt"},
      {"~\\docs\\", {"a.txt"}, "~/docs/a.txt"},
      {"/", {"a.txt"}, "/a.txt"},
      {"\\\\", {"a.txt"}, "\\a.txt"},
      {"data", {"d", "a.txt"}, "data/d/a.txt"},
      {"x", {"a.txt"}, "x/a.txt"},
  };
  for (const Case& c : cases) {
    auto r = join_remote_path(c.dir, c.segments);
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.dir;
  }
  EXPECT_EQ(error_of(join_remote_path("/srv", {})), "IPC error: 远端目标文件名为空");
  EXPECT_EQ(error_of(join_remote_path("/srv", {"a\\b"})), "IPC error: 非法路径名称段: \"a\\\\b\"");
}

// A dropped folder: nested folders, an empty file, links, a FIFO and names that are not allowed.
class CollectTest : public ::testing::Test {
 protected:
  fs::path make_tree() {
    const fs::path top = dir_ / "top";
    fs::create_directories(top / "sub" / "deeper");
    write_text(top / "b.txt", "bb");
    // Written after b.txt, so a walk in creation order would not match the sorted result expected
    // later.
    write_text(top / "a.txt", "a");
    write_text(top / "empty", "");
    write_text(top / "sub" / "deeper" / "leaf", "leaf!");
    // A legal file name on POSIX, but not a valid segment. Inside a folder such a file is left
    // out; given directly, it fails the call.
    write_text(top / "back\\slash", "x");
    write_text(top / "bad\xff", "not utf-8");
    fs::create_symlink(top / "a.txt", top / "link-to-file");
    // Following this link would list sub/deeper/leaf a second time under another name.
    fs::create_symlink(top / "sub", top / "link-to-dir");
    ::mkfifo((top / "fifo").c_str(), 0600);
    return top;
  }
  static std::vector<std::string> names(const std::vector<LocalUploadFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(fmt::format("{}", fmt::join(f.segments, "/")));
    return out;
  }

  // GoogleTest builds a new fixture for each test, so the tests do not see each other's files.
  TempDir dir_;
};

TEST_F(CollectTest, FoldersAreWalkedInNameOrderAndLinksInsideSkipped) {
  const fs::path top = make_tree();
  write_text(dir_ / "single", "123");
  fs::create_symlink(dir_ / "single", dir_ / "named-link");
  auto files = collect_local_upload_files({top, dir_ / "named-link"});
  ASSERT_TRUE(files) << files.error().message();
  // The byte 0xff comes back as U+FFFD in the segment. Names sort by byte, so "b.txt" precedes
  // "bad" ('.' is below 'a'). The given paths keep their own order, which puts "named-link" last
  // although it sorts before "top".
  EXPECT_THAT(names(*files), ElementsAre("top/a.txt", "top/b.txt", "top/bad\xef\xbf\xbd",
                                         "top/empty", "top/sub/deeper/leaf", "named-link"));
  EXPECT_EQ(files->front().local_path, top / "a.txt");
  EXPECT_EQ((*files)[3].size, 0u);
  EXPECT_EQ((*files)[4].size, 5u);
  // A link given directly is followed: the file under the link's name.
  EXPECT_EQ(files->back().local_path, dir_ / "named-link");
  EXPECT_EQ(files->back().size, 3u);
}

TEST_F(CollectTest, RefusalsOfTheGivenPaths) {
  fs::create_directories(dir_ / "empty-folder");
  auto empty = collect_local_upload_files({dir_ / "empty-folder"});
  ASSERT_TRUE(empty);
  // A folder without files is a success with an empty list, not an error.
  EXPECT_TRUE(empty->empty());

  const fs::path missing = dir_ / "missing";
  EXPECT_EQ(error_of(collect_local_upload_files({missing})),
            "IPC error: 无法访问本地路径 " + missing.string() + ": No such file or directory");
  write_text(dir_ / "bad\xff", "x");
  // Unlike the same kind of name met inside a folder, which is kept with a replacement character,
  // one given directly is refused.
  EXPECT_EQ(error_of(collect_local_upload_files({dir_ / "bad\xff"})),
            "IPC error: 无法读取文件名: " + (dir_ / "bad\xef\xbf\xbd").string());
  write_text(dir_ / "back\\slash", "x");
  EXPECT_EQ(error_of(collect_local_upload_files({dir_ / "back\\slash"})),
            "IPC error: 非法路径名称段: \"back\\\\slash\"");
}

TEST_F(CollectTest, DepthAndCountLimits) {
  // 32 nested folders are fine; the 33rd level fails the whole collection.
  fs::path p = dir_ / "d1";
  for (int i = 2; i <= 32; ++i) p /= "d" + std::to_string(i);
  fs::create_directories(p);
  write_text(p / "f", "x");
  auto deep = collect_local_upload_files({dir_ / "d1"});
  ASSERT_TRUE(deep) << deep.error().message();
  // 32 folder names, d1 to d32, plus the file's own name.
  EXPECT_EQ(deep->front().segments.size(), 33u);
  // d33 stays empty, so it is the folder itself that exceeds the depth, not a file in it.
  fs::create_directories(p / "d33");
  EXPECT_EQ(error_of(collect_local_upload_files({dir_ / "d1"})),
            "IPC error: 目录嵌套超过最大深度 (32): " + (p / "d33").string());

  fs::create_directories(dir_ / "many");
  for (std::size_t i = 0; i < kMaxBatchFiles; ++i) {
    write_text(dir_ / "many" / std::to_string(i), "");
  }
  write_text(dir_ / "one-more", "");
  auto full = collect_local_upload_files({dir_ / "many"});
  ASSERT_TRUE(full);
  // Exactly 10000 files are still accepted; the limit is inclusive.
  EXPECT_EQ(full->size(), kMaxBatchFiles);
  const std::string over = "IPC error: 单次拖拽传输文件数超过上限 (10000)";
  EXPECT_EQ(error_of(collect_local_upload_files({dir_ / "many", dir_ / "one-more"})), over);
  // The count runs across all given paths, so 10000 + 1 and 1 + 10000 both fail, and the whole
  // call is refused instead of returning a shortened list.
  EXPECT_EQ(error_of(collect_local_upload_files({dir_ / "one-more", dir_ / "many"})), over);
}

TEST(FilePaths, FreeLocalNamesNeverTakeAnExistingName) {
  TempDir dir;
  EXPECT_EQ(free_local_name(dir / "a.tar.gz"), dir / "a.tar.gz");
  write_text(dir / "a.tar.gz", "");
  // The number goes before the last extension only, so ".tar" stays with the stem.
  EXPECT_EQ(free_local_name(dir / "a.tar.gz"), dir / "a.tar (1).gz");
  write_text(dir / "a.tar (1).gz", "");
  EXPECT_EQ(free_local_name(dir / "a.tar.gz"), dir / "a.tar (2).gz");
  // A check that follows links, as fs::exists does, would report this name as free. ".rc" counts
  // as a stem without an extension, so the number goes at the end.
  fs::create_symlink(dir / "nowhere", dir / ".rc");  // a dangling link holds its name too
  EXPECT_EQ(free_local_name(dir / ".rc"), dir / ".rc (1)");
}

TEST(FileRecords, JsonShapes) {
  FileTransferProgressEvent e;
  e.transfer_id = *base::Uuid::parse("00000000-0000-4000-8000-000000000001");
  e.direction = TransferDirection::Upload;
  e.file_name = "d/a.txt";
  e.source_path = "/l/d/a.txt";
  e.target_path = "~/d/a.txt";
  e.bytes_transferred = 1;
  e.total_bytes = 2;
  e.status = TransferStatus::Active;
  // Unset blake3 and error are left out entirely, not written as null.
  EXPECT_EQ(protocol::json::write(e),
            R"({"transfer_id":"00000000-0000-4000-8000-000000000001","direction":"upload",)"
            R"("file_name":"d/a.txt","source_path":"/l/d/a.txt","target_path":"~/d/a.txt",)"
            R"("bytes_transferred":1,"total_bytes":2,"status":"active"})");
  e.status = TransferStatus::Error;
  e.error = "x";
  EXPECT_THAT(protocol::json::write(e), ::testing::EndsWith(R"("status":"error","error":"x"})"));

  auto spec = protocol::json::read<RemoteDownloadSpec>(R"({"path":"/a","is_dir":false})");
  ASSERT_TRUE(spec);
  EXPECT_EQ(*spec, (RemoteDownloadSpec{"/a", false, std::nullopt}));  // no size: none listed
  // A listed size of 0 must stay distinct from no size: 0 bounds the download to an empty file,
  // while an absent size sets no bound on the viewer's side.
  auto sized = protocol::json::read<RemoteDownloadSpec>(R"({"path":"/a","is_dir":false,"size":0})");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->size, 0u);
  // is_dir is required in the JSON even though the struct gives it a default.
  EXPECT_FALSE(protocol::json::read<RemoteDownloadSpec>(R"({"path":"/a"})"));

  // Positional initialisation follows the declaration order, so reordering fields of either struct
  // would change what these values mean.
  BatchTransferSummary summary{1, 0, 5, {{e.transfer_id, "a", "s", "t", 5, "ab", std::nullopt}}};
  EXPECT_EQ(protocol::json::write(summary),
            R"({"succeeded":1,"failed":0,"total_bytes":5,"items":[{"transfer_id":)"
            R"("00000000-0000-4000-8000-000000000001","file_name":"a","source_path":"s",)"
            R"("target_path":"t","bytes":5,"blake3":"ab"}]})");
}

}  // namespace
}  // namespace tarnwick::engine::live
