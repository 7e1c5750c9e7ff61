/*
 * Exercises the host's side of file transfers against real files in temporary folders, from path
 * text to the bytes left on disk. Uploads run through one service in the order begin, chunks,
 * finish or abort, and the tests look at both the returned error and the folder afterwards, since
 * a refused transfer must leave the target as it was. Path resolution, hashing, zstd and the pacer
 * are called directly; the pacer's timing tests pass in their own instants, so nothing sleeps. Two
 * smoke runs feed mutated input to the shared fuzz bodies with fixed seeds. The last tests swap
 * the fixture's identity for an account given by the test, one of them only under root.
 */
#include "services/file_transfer.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/hex.hpp"
#include "services/file_transfer_fuzz.hpp"
#include "tests/support/fuzz_mutations.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::services {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace fs = std::filesystem;
using Kind = ServiceError::Kind;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Hashes the text in a single call, so the expected digest does not depend on the piecewise
// hashing that uploads, downloads and resumed prefixes go through.
std::string hex_blake3(std::string_view text) {
  return base::to_hex(base::blake3(base::as_bytes(text)));
}

// Directory iteration has no defined order, hence the sort. Hidden names are included, so
// comparing the result with a full list also proves that no temporary part file was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The parse result is dereferenced unchecked: `text` must be a well-formed UUID.
base::Uuid id_of(std::string_view text) { return *base::Uuid::parse(text); }

// ---------------------------------------------------------------------------------------------
// Paths

UserFolders test_folders() {
  // The desktop folder has another name than "Desktop" and the downloads lie outside the home, so
  // simply joining the peer's text to the home would give wrong answers in the cases below.
  UserFolders f;
  f.home = "/home/ann";
  f.desktop = "/home/ann/Schreibtisch";
  f.downloads = "/data/dl";
  f.documents = "/home/ann/Docs";
  return f;
}

TEST(FileTransferPaths, ResolvesPeerTextAgainstTheUsersFolders) {
  // The blanks around the text are cut, including the ideographic space U+3000, and what is left
  // empty means the root. The folder names match whole components and by case: "~/desktop" and
  // "~/Desktopper" stay plain names under the home. Only a component that is exactly ".." counts
  // as going up, so "..." and ".. " inside a path are ordinary names.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {" \t ", "/"},
      {"  ~  ", "/home/ann"},
      {"~\u3000", "/home/ann"},
      {"~/", "/home/ann"},
      {"~/Documents/x", "/home/ann/Docs/x"},
      {"~/Documents/", "/home/ann/Docs"},
      {"~\\Downloads", "/data/dl"},
      {"~\\Downloads\\a\\b.txt", "/data/dl/a/b.txt"},
      {"~/Desktop/a.txt", "/home/ann/Schreibtisch/a.txt"},
      {"~/desktop", "/home/ann/desktop"},
      {"~/Desktopper", "/home/ann/Desktopper"},
      {"~/x/y", "/home/ann/x/y"},
      // Relative paths are the user's, not the host process's working folder.
      {"~user", "/home/ann/~user"},
      {"/etc/hosts", "/etc/hosts"},
      {"rel\\name", "/home/ann/rel\\name"},  // backslashes stay outside "~/"
      {"a/.../b", "/home/ann/a/.../b"},
      {"a/.. /b", "/home/ann/a/.. /b"},
  };
  // The assertion ends the test at the first refused text, because dereferencing a failed result
  // below would not be valid.
  for (const auto& [text, expected] : cases) {
    auto r = file_transfer::resolve_path(text, test_folders());
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(r->string(), expected) << text;
  }
}

TEST(FileTransferPaths, FoldersThePlatformDoesNotReportFallBackToTheHome) {
  UserFolders f;
  f.home = "/home/bob";
  // With no documents folder reported, "Documents" is kept as an ordinary component under the home
  // instead of being refused.
  EXPECT_EQ(file_transfer::resolve_path("~/Documents/x", f)->string(), "/home/bob/Documents/x");
  // Without a home, only a reported folder still resolves.
  UserFolders no_home;
  no_home.downloads = "/dl";
  EXPECT_EQ(file_transfer::resolve_path("~/Downloads/a", no_home)->string(), "/dl/a");
  // "~\" counts as the home just like "~/", and a relative path needs the home too, so each of
  // these texts fails with the same message.
  for (std::string_view text : {"~", " ~ ", "~/x", "~\\", "relative/x"}) {
    auto r = file_transfer::resolve_path(text, no_home);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "invalid path: cannot resolve user home directory");
  }
}

TEST(FileTransferPaths, TraversalAndNulBytesAreRefused) {
  // Here a backslash does separate components, although a resolved "rel\name" keeps its backslash.
  // " .. " is caught because trimming comes before the check: it becomes "..", unlike the ".. " in
  // the middle of "a/.. /b". "/tmp/a/.." is refused even though it would stay inside /tmp; the
  // rule is about the component, not about where the path ends up.
  for (std::string_view text :
       {"a/../b", "..\\x", "..", " .. ", "~/../etc", "/tmp/a/..", "x\\..\\..\\y"}) {
    auto r = file_transfer::resolve_path(text, test_folders());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), Kind::path_traversal);
    // The text as it was received, untrimmed.
    EXPECT_EQ(r.error().message(), "path traversal rejected: " + std::string(text));
  }
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind the NUL. As plain C strings these would end at it: "a\0b"
  // would arrive as "a" and resolve without complaint. In the third text the NUL sits among
  // trailing blanks, and trimming must not hide it.
  for (const std::string& text : {"a\0b"s, "\0"s, "/tmp/x \0 "s, "~/\0"s}) {
    auto r = file_transfer::resolve_path(text, test_folders());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "path traversal rejected: NUL byte forbidden in path");
  }
}

TEST(FileTransferPaths, UserDirsFileNamesTheFolders) {
  TempDir dir;
  write_text(dir / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
             "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n"
             "XDG_DOCUMENTS_DIR=\"$HOME\"\n"
             "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  // "$HOME" in an entry is replaced by the home given here, while an absolute entry is taken as it
  // stands. The music entry has no counterpart in UserFolders and must not disturb the others.
  const UserFolders f = user_folders_for("/home/c", dir.path());
  EXPECT_EQ(f.home, fs::path("/home/c"));
  EXPECT_EQ(f.desktop, fs::path("/home/c/Bureau"));
  EXPECT_EQ(f.downloads, fs::path("/srv/incoming"));
  EXPECT_FALSE(f.documents);  // "$HOME" alone switches it off
  // A config folder without the file is no error; it just reports none of the three folders.
  const UserFolders none = user_folders_for("/home/c", dir / "missing");
  EXPECT_FALSE(none.desktop || none.downloads || none.documents);
}

TEST(FileTransferPaths, FuzzSmokeMutatedPaths) {
  const std::string seeds[] = {"~/Desktop/a.txt", "a/../b", "~\\Downloads\\x", " ~ ", "/etc/x", "notes/a.txt"};
  test_support::keep_seeds("services/file_transfer_fuzz",
                           std::vector<std::string>(std::begin(seeds), std::end(seeds)));
  // A fixed start value makes each run try the same 20,000 inputs, so a failure can be repeated.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  // Xorshift generator. The state must not start at zero, since shifts and xors of zero stay zero
  // and each draw would be the same.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // The explicit length of 13 is needed because the literal holds a NUL, which would otherwise end
  // it after five characters. "aD" is a separate literal because both letters are hex digits and
  // would be read as part of the \x85 escape. The multi-byte blanks U+3000 and U+0085 are drawn
  // one byte at a time, so invalid UTF-8 comes up as well.
  const std::string alphabet(
      "~/\\. \0\xe3\x80\x80\xc2\x85"
      "aD",
      13);
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[next() % std::size(seeds)];
    for (int e = 0, edits = 1 + static_cast<int>(next() % 4); e < edits; ++e) {
      // The position may equal the size, which is valid for an insertion at the end but not for an
      // erasure.
      const std::size_t at = s.empty() ? 0 : next() % (s.size() + 1);
      // An empty string can only grow: with nothing to erase, the edit falls through to the
      // insertion.
      if (next() % 2 && !s.empty()) {
        // Pulls the end position back onto the last character: with five characters, position 5
        // erases index 4.
        s.erase(std::min(at, s.size() - 1), 1);
      } else {
        s.insert(at, 1, alphabet[next() % alphabet.size()]);
      }
    }
    // There is no expectation here because the fuzz body checks its own rules and aborts the
    // process when one is broken.
    fuzz::resolve_path(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Service fixture: the process's own identity, with the home in a temporary folder.

class FolderIdentity final : public FileAccessIdentity {
 public:
  explicit FolderIdentity(UserFolders f) : folders_(std::move(f)) {}
  // Calls `work` directly on the calling thread and reports success whatever `work` did.
  // for_transfer() is not overridden, so it returns null and a transfer goes on with this same
  // identity.
  ServiceResult<void> run(const std::function<void(const UserFolders&)>& work) const override {
    ++runs;
    work(folders_);
    return {};
  }
  mutable std::atomic<int> runs{0};

 private:
  UserFolders folders_;
};

// Each test gets its own service and folder. The members are destroyed in reverse order, so the
// service, with any upload still open, goes before the folder it writes into.
class FileTransferServiceTest : public ::testing::Test {
 protected:
  FileTransferServiceTest() {
    // The home must exist for listing "~". It is also why "home" turns up in each listing of the
    // fixture's folder.
    fs::create_directories(dir / "home");
    UserFolders f;
    f.home = dir / "home";
    identity = std::make_shared<FolderIdentity>(f);
    service =
        std::make_unique<FileTransferService>(std::make_shared<BandwidthYieldPacer>(), identity);
  }

  // begin, chunks of `piece` bytes, finish.
  ServiceResult<protocol::FileComplete> upload(const base::Uuid& id, const fs::path& target,
                                               std::string_view data, std::uint64_t total,
                                               std::string_view digest, std::size_t piece = 7) {
    // `total` and `digest` are passed on as given and not derived from `data`, so that a test can
    // announce a length or a hash that the bytes do not meet.
    TW_TRY(service->begin_upload(id, target.string(), total, 0, digest));
    // The position in `data` is also the chunk's offset, which holds only because these uploads
    // start at 0. Twelve bytes with the default piece go out as 7 bytes at offset 0 and 5 bytes at
    // offset 7; empty data sends no chunk.
    for (std::size_t at = 0; at < data.size(); at += piece) {
      TW_TRY(service->apply_chunk(id, at, base::as_bytes(data.substr(at, piece))));
    }
    return service->finish_upload(id);
  }

  TempDir dir;
  std::shared_ptr<FolderIdentity> identity;
  std::unique_ptr<FileTransferService> service;
  // The first eight hex digits, 0a1b2c3d, reappear in the names of the temporary files that the
  // tests below look for.
  const base::Uuid id = id_of("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
};

TEST_F(FileTransferServiceTest, ListsDirectoriesFirstThenByNameWithoutFollowingLinks) {
  const fs::path d = dir / "listed";
  fs::create_directories(d / "zeta");
  fs::create_directories(d / "Alpha");
  write_text(d / "b.txt", "12345");
  write_text(d / "B.txt", "");
  // Linux allows any byte but NUL and "/" in a name. The lone 0xFF is not valid UTF-8 and must
  // come back as U+FFFD, the bytes EF BF BD.
  write_text(d / std::string("bad\xff", 4), "x");
  fs::create_directory_symlink(d / "zeta", d / "link-to-dir");

  auto entries = service->list_dir(d.string());
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The order is by byte value: "B.txt" comes before "b.txt" (0x42 before 0x62), and "b.txt"
  // before "bad" because "." (0x2E) sorts before "a" (0x61). The link stands among the files
  // although it points at a directory. The indexes used below rely on this order.
  EXPECT_THAT(names, ::testing::ElementsAre("Alpha", "zeta", "B.txt", "b.txt", "bad\xEF\xBF\xBD",
                                            "link-to-dir"));
  const auto& alpha = (*entries)[0];
  EXPECT_TRUE(alpha.is_dir);
  EXPECT_EQ(alpha.size, 0u);
  EXPECT_EQ(alpha.path, (d / "Alpha").string());
  // The folder was made a moment ago, so its time must lie past this bound; a field left at zero
  // would fail.
  EXPECT_GT(alpha.modified_unix, 1'600'000'000);
  EXPECT_EQ((*entries)[3].size, 5u);
  EXPECT_FALSE((*entries)[5].is_dir);

  // "~" lists the home and reports it as an absolute path.
  EXPECT_EQ(*service->resolve_dir_display_path(" ~ "), (dir / "home").string());
  EXPECT_TRUE(service->list_dir("~"));

  // Listing a plain file is an I/O error, the same kind as a path that does not exist, whereas a
  // path going up is refused for its text alone.
  auto on_file = service->list_dir((d / "b.txt").string());
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().kind(), Kind::io);
  EXPECT_EQ(service->list_dir((dir / "missing").string()).error().kind(), Kind::io);
  EXPECT_EQ(service->list_dir("../x").error().kind(), Kind::path_traversal);
}

TEST_F(FileTransferServiceTest, UploadGoesThroughAHiddenTemporaryFileThenReplacesTheTarget) {
  const std::string data = "the quick brown fox jumps over the lazy dog";
  const fs::path target = dir / "new" / "deeper" / "fox.txt";  // parents are created
  // The digest is sent with blanks around it, and the finish below still accepts it.
  ASSERT_TRUE(service->begin_upload(id, target.string(), data.size(), 0,
                                    "  " + base::to_hex(base::blake3(base::as_bytes(data))) + " "));
  // The temporary name is a dot, the target's name, the first eight digits of the transfer id and
  // a fixed suffix. It lies in the target's own folder, and a rename can only replace a file
  // within one file system.
  const fs::path temp = target.parent_path() / ".fox.txt.0a1b2c3d.tarnwick.part";
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(service->apply_chunk(id, 0, base::as_bytes(std::string_view(data).substr(0, 10))));
  ASSERT_TRUE(service->apply_chunk(id, 10, base::as_bytes(std::string_view(data).substr(10))));
  EXPECT_FALSE(fs::exists(target));

  auto done = service->finish_upload(id);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->transfer_id, id);
  EXPECT_EQ(done->verified_blake3, hex_blake3(data));
  EXPECT_EQ(done->bytes_transferred, data.size());
  EXPECT_EQ(read_text(target), data);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(service->active_uploads(), 0u);

  // An existing target is replaced; an upper-case digest matches.
  std::string upper = hex_blake3("second");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The id can be used again because the finish above removed its upload.
  ASSERT_TRUE(upload(id, target, "second", 6, upper));
  EXPECT_EQ(read_text(target), "second");
  EXPECT_THAT(names_in(target.parent_path()), ::testing::ElementsAre("fox.txt"));
}

TEST_F(FileTransferServiceTest, UnannouncedSizeAndDigestSkipTheirChecks) {
  const fs::path target = dir / "free.bin";
  // The announced total of 0 sets no length to check against, so these 17 bytes pass. The result
  // still reports the digest of what was received.
  auto done = upload(id, target, "any length at all", 0, "");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->verified_blake3, hex_blake3("any length at all"));
  auto empty = upload(id, dir / "empty.bin", "", 0, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->verified_blake3,
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(fs::file_size(dir / "empty.bin"), 0u);
}

TEST_F(FileTransferServiceTest, FailedChecksDeleteTheTemporaryFileAndLeaveTheTarget) {
  const fs::path target = dir / "kept.txt";
  write_text(target, "original");
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t total;
    std::string digest;
    std::string message;
  };
  const std::string wrong = hex_blake3("something else");
  // The first number in a size error is the announced total, the second what was received. In the
  // long case both chunks, 7 and 5 bytes, are accepted, and the excess is found only at the
  // finish. A digest of the wrong length is reported as a mismatch and not as a malformed
  // argument, and 66 digits that begin with the right 64 do not match either.
  const Case cases[] = {
      {"short", "abc", 10, "", "transfer offset mismatch: expected 10, got 3"},
      {"long", "abcdefghijkl", 10, "", "transfer offset mismatch: expected 10, got 12"},
      {"digest", "abc", 3, wrong,
       "BLAKE3 checksum mismatch: expected " + wrong + ", actual " + hex_blake3("abc")},
      {"digest too short", "abc", 0, "abcd",
       "BLAKE3 checksum mismatch: expected abcd, actual " + hex_blake3("abc")},
      {"digest too long", "abc", 0, hex_blake3("abc") + "00",
       "BLAKE3 checksum mismatch: expected " + hex_blake3("abc") + "00, actual " +
           hex_blake3("abc")},
  };
  for (const Case& c : cases) {
    auto r = upload(id, target, c.data, c.total, c.digest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // The target was never opened for writing under its own name: the data went to the temporary
    // file, which the failed finish must also have deleted for the listing below to hold.
    EXPECT_EQ(read_text(target), "original") << c.name;
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("home", "kept.txt")) << c.name;
    // The failed finish removed the upload.
    EXPECT_EQ(service->finish_upload(id).error().kind(), Kind::transfer_not_found);
  }
}

TEST_F(FileTransferServiceTest, ChunksOutOfPlaceAreRefusedAndWriteNothing) {
  const fs::path target = dir / "ordered.txt";
  ASSERT_TRUE(service->begin_upload(id, target.string(), 6, 0, hex_blake3("abcdef")));
  const fs::path temp = dir / ".ordered.txt.0a1b2c3d.tarnwick.part";
  auto first = service->apply_chunk(id, 5, base::as_bytes("abc"));  // skips ahead
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "transfer offset mismatch: expected 0, got 5");
  ASSERT_TRUE(service->apply_chunk(id, 0, base::as_bytes("abc")));
  // Offset 2 lies before the end of what was written. The chunk is refused whole, even though its
  // first byte repeats the "c" already there; overlaps are not merged. The offsets are the
  // expected one, 3, and the one received, 2.
  auto overlap = service->apply_chunk(id, 2, base::as_bytes("cdef"));
  ASSERT_FALSE(overlap);
  EXPECT_EQ(*overlap.error().offsets(), (ServiceError::Offsets{3, 2}));
  // Still the three bytes of the accepted chunk, so neither refused chunk reached the file.
  EXPECT_EQ(fs::file_size(temp), 3u);
  // The upload survives a refused chunk and can go on.
  ASSERT_TRUE(service->apply_chunk(id, 3, base::as_bytes("def")));
  ASSERT_TRUE(service->finish_upload(id));
  EXPECT_EQ(read_text(target), "abcdef");

  // After the finish the id is unknown: late chunks and a second finish are refused.
  auto late = service->apply_chunk(id, 6, base::as_bytes("g"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "file transfer not found: 0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  EXPECT_EQ(service->finish_upload(id).error().kind(), Kind::transfer_not_found);
  EXPECT_EQ(read_text(target), "abcdef");
}

TEST_F(FileTransferServiceTest, UploadOntoADirectoryIsRefused) {
  fs::create_directories(dir / "adir");
  // A link to a directory is refused like the directory itself, so the check has to follow links.
  // The message names the path the peer gave, not what the link points to.
  fs::create_directory_symlink(dir / "adir", dir / "alink");
  for (const char* name : {"adir", "alink"}) {
    auto r = service->begin_upload(id, (dir / name).string(), 1, 0, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid path: path is a directory, not a file: " + (dir / name).string());
  }
  // A begin that fails must not leave an upload registered under its id.
  EXPECT_EQ(service->active_uploads(), 0u);
  EXPECT_EQ(service->begin_upload(id, "a/../b", 1, 0, "").error().kind(), Kind::path_traversal);
}

TEST_F(FileTransferServiceTest, AbortAndRestartUnderTheSameIdDropPartialData) {
  const fs::path target = dir / "partial.txt";
  const fs::path temp = dir / ".partial.txt.0a1b2c3d.tarnwick.part";
  ASSERT_TRUE(service->begin_upload(id, target.string(), 10, 0, ""));
  ASSERT_TRUE(service->apply_chunk(id, 0, base::as_bytes("12345")));
  // A new begin under the same id starts over.
  ASSERT_TRUE(service->begin_upload(id, target.string(), 3, 0, ""));
  // Target and id are the same as before, so the temporary name is too. It must now be empty, or
  // the five old bytes would end up in the new upload.
  EXPECT_EQ(fs::file_size(temp), 0u);
  // Offset 5 would have continued the first upload; the new one expects 0.
  EXPECT_EQ(service->apply_chunk(id, 5, base::as_bytes("x")).error().kind(), Kind::offset_mismatch);
  ASSERT_TRUE(service->apply_chunk(id, 0, base::as_bytes("ab")));
  service->abort_upload(id);
  service->abort_upload(id);  // nothing left: no effect
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(service->apply_chunk(id, 2, base::as_bytes("c")).error().kind(),
            Kind::transfer_not_found);
}

TEST_F(FileTransferServiceTest, ResumeChecksThePrefixBeforeTouchingTheTarget) {
  const fs::path target = dir / "resumed.bin";
  const std::string whole = "hello brave new world";
  // Good prefix: the first 6 bytes match; what lies past the offset is replaced.
  write_text(target, "hello XXXXXXXXXXXXXXXXXXXXXXXXXXX");
  // The digest covers the whole 21 bytes, so the service has to hash the 6 bytes it keeps from the
  // target before adding the new ones.
  ASSERT_TRUE(service->begin_upload(id, target.string(), whole.size(), 6, hex_blake3(whole)));
  EXPECT_EQ(service->apply_chunk(id, 0, base::as_bytes("h")).error().message(),
            "transfer offset mismatch: expected 6, got 0");
  ASSERT_TRUE(service->apply_chunk(id, 6, base::as_bytes("brave ")));
  ASSERT_TRUE(service->apply_chunk(id, 12, base::as_bytes("new world")));
  EXPECT_EQ(read_text(target), "hello XXXXXXXXXXXXXXXXXXXXXXXXXXX");  // untouched until finish
  auto done = service->finish_upload(id);
  ASSERT_TRUE(done) << done.error().message();
  // Only the bytes sent in this upload are counted: 21 - 6 = 15.
  EXPECT_EQ(done->bytes_transferred, whole.size() - 6);
  EXPECT_EQ(done->verified_blake3, hex_blake3(whole));
  // The old file was longer than 21 bytes, so equality also shows that its leftover tail was cut
  // off.
  EXPECT_EQ(read_text(target), whole);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("home", "resumed.bin"));

  // Bad prefix: the digest cannot match, and the target stays byte for byte.
  const std::string before = "HELLO brave new XXXXXXXXXXXXX";
  write_text(target, before);
  // The 16 bytes kept are "HELLO brave new ", which differ from the true prefix only in case. The
  // peer's chunk is correct, and only hashing the existing prefix can reveal the difference.
  ASSERT_TRUE(service->begin_upload(id, target.string(), whole.size(), 16, hex_blake3(whole)));
  ASSERT_TRUE(service->apply_chunk(id, 16, base::as_bytes("world")));
  auto bad = service->finish_upload(id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::checksum_mismatch);
  EXPECT_EQ(read_text(target), before);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("home", "resumed.bin"));

  // A short upload is refused the same way.
  ASSERT_TRUE(service->begin_upload(id, target.string(), 40, 16, ""));
  ASSERT_TRUE(service->apply_chunk(id, 16, base::as_bytes("world")));
  // The length reached is the resume offset plus the new bytes, 16 + 5 = 21, not the 5 bytes
  // received.
  EXPECT_EQ(service->finish_upload(id).error().message(),
            "transfer offset mismatch: expected 40, got 21");
  EXPECT_EQ(read_text(target), before);
}

TEST_F(FileTransferServiceTest, ResumeOffsetsAgainstTheFileLength) {
  const fs::path target = dir / "r.bin";
  write_text(target, "0123456789");
  // A resume may not start past the end of the file, which would leave a gap; the expected value
  // in the error is the file's present length.
  auto beyond = service->begin_upload(id, target.string(), 0, 11, "");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "transfer offset mismatch: expected 10, got 11");
  EXPECT_EQ(service->active_uploads(), 0u);

  // At exactly the length the whole file is kept and hashed.
  ASSERT_TRUE(service->begin_upload(id, target.string(), 10, 10, hex_blake3("0123456789")));
  // No chunk is sent. The resumed prefix alone must satisfy the announced size of 10 and the
  // digest.
  auto done = service->finish_upload(id);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->bytes_transferred, 0u);
  EXPECT_EQ(read_text(target), "0123456789");

  // There is no prefix to continue from, so resuming fails and must not create the target as a
  // fresh upload would.
  auto missing = service->begin_upload(id, (dir / "absent.bin").string(), 0, 3, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::io);
  EXPECT_FALSE(fs::exists(dir / "absent.bin"));
}

TEST_F(FileTransferServiceTest, AbortedResumeLeavesTheTargetUnlessItIsAPartialFile) {
  write_text(dir / "keep.bin", "0123456789");
  ASSERT_TRUE(service->begin_upload(id, (dir / "keep.bin").string(), 0, 4, ""));
  ASSERT_TRUE(service->apply_chunk(id, 4, base::as_bytes("zz")));
  service->abort_upload(id);
  // The "zz" had been collected beside the target, so dropping the upload leaves nothing to undo
  // in the file itself.
  EXPECT_EQ(read_text(dir / "keep.bin"), "0123456789");

  // Here the target itself bears the suffix of a partial file. Aborting its resumed upload deletes
  // it, as the listing below shows, where an ordinary target like keep.bin stays.
  write_text(dir / "x.tarnwick.part", "0123");
  ASSERT_TRUE(service->begin_upload(id, (dir / "x.tarnwick.part").string(), 0, 4, ""));
  service->abort_upload(id);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("home", "keep.bin"));
}

TEST_F(FileTransferServiceTest, FilesThatChangeUnderAnUploadAreNeverRenamedIntoPlace) {
  const fs::path target = dir / "t.txt";
  const fs::path temp = dir / ".t.txt.0a1b2c3d.tarnwick.part";
  {
    // The temporary file vanishes.
    ASSERT_TRUE(service->begin_upload(id, target.string(), 3, 0, ""));
    ASSERT_TRUE(service->apply_chunk(id, 0, base::as_bytes("abc")));
    // The file is removed by name while the upload is still under way. The size and digest of what
    // was sent are fine, yet there is no longer anything under that name to move into place.
    fs::remove(temp);
    auto r = service->finish_upload(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::io);
    EXPECT_FALSE(fs::exists(target));
  }
  {
    // Someone else's file takes the temporary name.
    ASSERT_TRUE(service->begin_upload(id, target.string(), 3, 0, ""));
    ASSERT_TRUE(service->apply_chunk(id, 0, base::as_bytes("abc")));
    fs::remove(temp);
    write_text(temp, "planted");
    // A file does exist under the temporary name, so looking at the name alone would let foreign
    // content become the target. The finish has to notice that it is not the file it wrote, and
    // must not delete it either.
    EXPECT_EQ(service->finish_upload(id).error().kind(), Kind::io);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_text(temp), "planted");
    // Nor does an abort delete it.
    ASSERT_TRUE(service->begin_upload(id, target.string(), 3, 0, ""));
    // The begin above succeeded although the planted file still held the temporary name. That name
    // is freed and taken by another file once more, this time to test the abort.
    fs::remove(temp);
    write_text(temp, "planted");
    service->abort_upload(id);
    EXPECT_EQ(read_text(temp), "planted");
    fs::remove(temp);
  }
  {
    // The target turns into a directory: the rename fails, the verified file stays aside.
    ASSERT_TRUE(service->begin_upload(id, target.string(), 3, 0, ""));
    ASSERT_TRUE(service->apply_chunk(id, 0, base::as_bytes("abc")));
    // A file cannot be renamed onto a directory, so the checks pass and only the last step fails.
    fs::create_directories(target / "inner");
    EXPECT_EQ(service->finish_upload(id).error().kind(), Kind::io);
    EXPECT_TRUE(fs::is_directory(target / "inner"));
    fs::remove_all(target);
    // The verified data was kept under the temporary name, so the test clears it away itself
    // before the next block lists the folder.
    fs::remove(temp);
  }
  {
    // A resumed target replaced by another file is not cut.
    write_text(target, "0123456789");
    ASSERT_TRUE(service->begin_upload(id, target.string(), 0, 5, ""));
    ASSERT_TRUE(service->apply_chunk(id, 5, base::as_bytes("abc")));
    // Removing and writing again puts another file under the same name. The prefix was hashed from
    // the old one, so writing at offset 5 of the new one would mix two unrelated files.
    fs::remove(target);
    write_text(target, "replacement");
    EXPECT_EQ(service->finish_upload(id).error().kind(), Kind::io);
    EXPECT_EQ(read_text(target), "replacement");
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("home", "t.txt"));
  }
}

TEST_F(FileTransferServiceTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  write_text(dir / "victim", "precious");
  // The temporary name follows from the target's name and the transfer id, so something may
  // already be there. Opening through this link would write the peer's bytes into "victim"; the
  // begin must fail instead.
  fs::create_symlink(dir / "victim", dir / ".t.txt.0a1b2c3d.tarnwick.part");
  auto r = service->begin_upload(id, (dir / "t.txt").string(), 0, 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::io);
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_EQ(service->active_uploads(), 0u);
}

TEST_F(FileTransferServiceTest, RacingWritersOfOneChunkSerialise) {
  ASSERT_TRUE(service->begin_upload(id, (dir / "race.bin").string(), 0, 0, ""));
  const std::string piece(64 * 1024, 'r');
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // In each round the eight threads offer the same offset. The first one in moves the expected
      // offset on by 64 KiB, so the other seven are refused, including those that arrive late. No
      // thread moves on until the count of accepted chunks has passed its round, so no offset is
      // tried too early.
      for (std::uint64_t round = 0; round < 16; ++round) {
        auto r = service->apply_chunk(id, round * piece.size(), base::as_bytes(piece));
        (r ? ok : refused)++;
        // Everyone waits for the round to be written before trying the next offset.
        while (ok.load() <= static_cast<int>(round)) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  // Eight threads make 16 tries each, 128 in all, of which one per round is accepted: 128 - 16 =
  // 112.
  EXPECT_EQ(refused.load(), 8 * 16 - 16);
  auto done = service->finish_upload(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->bytes_transferred, 16 * piece.size());
  EXPECT_EQ(fs::file_size(dir / "race.bin"), 16 * piece.size());
}

TEST_F(FileTransferServiceTest, DownloadReadsChunksAndHashesTheWholeFile) {
  // Two full chunks and 5 more bytes, so that reading crosses chunk borders and ends with a
  // partial chunk.
  std::string data(2 * file_transfer::kChunkSize + 5, '\0');
  // The bytes vary with their position, so a chunk read twice, skipped or taken from the wrong
  // offset changes the result; a constant fill would hide that.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
  const fs::path file = dir / "down.bin";
  write_text(file, data);

  // Resumes from the start, from the middle of a chunk, and from exactly the end, where nothing is
  // left to send but the digest must still cover the whole file.
  for (const std::uint64_t resume :
       {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{data.size()}}) {
    auto reader = service->open_download(file.string(), resume);
    ASSERT_TRUE(reader) << reader.error().message();
    std::string got;
    for (;;) {
      auto chunk = reader->read_chunk();
      ASSERT_TRUE(chunk);
      // An empty chunk marks the end, not an error.
      if (chunk->empty()) break;
      EXPECT_LE(chunk->size(), file_transfer::kChunkSize);
      got.append(base::as_chars(*chunk));
    }
    EXPECT_EQ(got, data.substr(resume)) << resume;
    EXPECT_EQ(reader->bytes_read(), data.size() - resume);
    EXPECT_EQ(reader->digest_hex(), hex_blake3(data)) << resume;
  }
  // One byte past the end is refused, while the end itself was accepted in the loop above.
  EXPECT_EQ(service->open_download(file.string(), data.size() + 1).error().message(),
            "transfer offset mismatch: expected " + std::to_string(data.size()) + ", got " +
                std::to_string(data.size() + 1));
  EXPECT_EQ(service->open_download(dir.path().string(), 0).error().message(),
            "invalid path: path is a directory, not a file: " + dir.path().string());
  EXPECT_EQ(service->open_download((dir / "nope").string(), 0).error().kind(), Kind::io);
}

// Everything a reader gives, chunk by chunk, with whether every read succeeded.
std::pair<std::string, bool> read_all(DownloadReader& reader) {
  std::string got;
  for (;;) {
    auto chunk = reader.read_chunk();
    if (!chunk) return {got, false};
    if (chunk->empty()) return {got, true};
    got.append(base::as_chars(*chunk));
  }
}

TEST_F(FileTransferServiceTest, ADownloadIsAsLongAsTheFileWasWhenOpened) {
  // A file that grows after the open is read up to its length then.
  const fs::path log = dir / "growing.log";
  write_text(log, "first line\n");
  auto reader = service->open_download(log.string(), 0);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->announced_size(), 11u);
  {
    // The block closes the stream, so the added text is in the file before the reader starts.
    std::ofstream more(log, std::ios::app);
    more << "written after the open\n";
  }
  auto [got, ok] = read_all(*reader);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, "first line\n");
  EXPECT_EQ(reader->digest_hex(), hex_blake3("first line\n"));

  // A pseudo file lists 0 bytes and holds data: it is read whole at the open, resumable in that
  // copy, and the copy is what the reader announces and gives.
  if (std::ifstream("/proc/cpuinfo").good()) {
    auto cpu = service->open_download("/proc/cpuinfo", 0);
    ASSERT_TRUE(cpu) << cpu.error().message();
    EXPECT_GT(cpu->announced_size(), 0u);
    auto [text, read_ok] = read_all(*cpu);
    EXPECT_TRUE(read_ok);
    // The size announced at the open has to be that of the copy, since the 0 bytes the file lists
    // would make the peer expect nothing.
    EXPECT_EQ(text.size(), cpu->announced_size());
    EXPECT_THAT(text, ::testing::HasSubstr("processor"));
    EXPECT_EQ(cpu->digest_hex(), hex_blake3(text));
    // 1 MiB is far beyond what this file holds. The offset is checked against the copy's length,
    // so a pseudo file refuses it with the same kind of error as a regular one.
    auto beyond = service->open_download("/proc/self/status", 1u << 20);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind(), Kind::offset_mismatch);
  }

  // A file that is really empty stays empty.
  write_text(dir / "empty", "");
  auto empty = service->open_download((dir / "empty").string(), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->announced_size(), 0u);
  auto [nothing, empty_ok] = read_all(*empty);
  EXPECT_TRUE(empty_ok);
  EXPECT_EQ(nothing, "");
  EXPECT_EQ(empty->digest_hex(), hex_blake3(""));

  // A device without end is refused before it is opened, rather than read or held in memory.
  auto endless = service->open_download("/dev/zero", 0);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "invalid path: not a regular file: /dev/zero");
}

TEST(FileTransferHash, WholeFileDigestMatchesTheHashOfItsBytes) {
  TempDir dir;
  // Three full hash pieces and 17 bytes, so the loop has to join pieces and take a short last one.
  std::string data(3 * file_transfer::kHashPieceSize + 17, 'q');
  write_text(dir / "f", data);
  EXPECT_EQ(*file_transfer::compute_file_blake3(dir / "f"), hex_blake3(data));
  write_text(dir / "empty", "");
  EXPECT_EQ(*file_transfer::compute_file_blake3(dir / "empty"),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  auto missing = file_transfer::compute_file_blake3(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::io);
  // A folder is an I/O error here, whereas open_download refuses it as an invalid path.
  EXPECT_EQ(file_transfer::compute_file_blake3(dir.path()).error().kind(), Kind::io);
}

// ---------------------------------------------------------------------------------------------
// Decompression

base::Bytes zstd_of(std::string_view data) {
  // The result is dereferenced unchecked, so a failed compression does not show up as an ordinary
  // test failure.
  return *file_transfer::zstd_compress(base::as_bytes(data));
}

TEST(FileTransferZstd, TheBoundIsInclusive) {
  constexpr std::uint64_t kBound = 4'194'304;
  const std::string exact(kBound, 'e');
  auto ok = file_transfer::bounded_zstd_decompress(zstd_of(exact), kBound);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), kBound);
  EXPECT_EQ(base::as_chars(*ok), exact);

  // One byte over the bound must give an error and no data; returning the first 4,194,304 bytes
  // would pass a cut chunk off as a whole one.
  auto over = file_transfer::bounded_zstd_decompress(zstd_of(exact + "!"), kBound);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "zstd compression/decompression failed: zstd chunk exceeded maximum uncompressed size "
            "limit (4194304 bytes)");
}

TEST(FileTransferZstd, BombsAndBrokenFramesAreRefused) {
  constexpr std::uint64_t kBound = 4'194'304;
  // 256 MiB of zeros in a few kilobytes.
  const std::string zeros(256u << 20, '\0');
  const base::Bytes bomb = zstd_of(zeros);
  // Makes sure the input really is small: only the size of the output can then be the reason for
  // the refusal.
  ASSERT_LT(bomb.size(), 64u * 1024);
  auto r = file_transfer::bounded_zstd_decompress(bomb, kBound);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::compression);

  const base::Bytes good = zstd_of("hello hello hello hello");
  // Cutting 3 bytes leaves a frame that starts properly but does not end. It must be an error, not
  // a shorter result.
  base::Bytes truncated(good.begin(), good.end() - 3);
  base::Bytes trailing = good;
  trailing.push_back(0x42);
  base::Bytes two = good;
  // Two complete frames in a row are valid input and decompress to both texts joined, whereas the
  // single stray byte above is not the start of a frame.
  two.insert(two.end(), good.begin(), good.end());
  const base::Bytes garbage = base::to_bytes("definitely not zstd");

  // The two as_const calls give each pointer the type `const Bytes*`, like the one to `garbage`;
  // with mixed pointer types the braced list would not compile.
  for (const base::Bytes* bad : {&std::as_const(truncated), &std::as_const(trailing), &garbage}) {
    auto e = file_transfer::bounded_zstd_decompress(*bad, kBound);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), Kind::compression);
    EXPECT_THAT(e.error().message(),
                ::testing::StartsWith("zstd compression/decompression failed: "));
  }
  EXPECT_EQ(base::as_chars(*file_transfer::bounded_zstd_decompress(two, kBound)),
            "hello hello hello hellohello hello hello hello");
  EXPECT_TRUE(file_transfer::bounded_zstd_decompress({}, kBound)->empty());

  // A frame that asks for a 128 MiB window is refused before anything is allocated for it.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // 2^27 bytes is 128 MiB.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
  // If the header stated the content size, zstd could make the frame a single segment, whose
  // window is just the content, and the large window would not appear in it.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  base::Bytes out(ZSTD_compressBound(100) + 64);
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // Fed in two steps, so the encoder cannot shrink the window to the input's size.
  ZSTD_inBuffer ib{zeros.data(), 50, 0};
  ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue)));
  // Offers the same 50 zeros again with the read position back at 0, which brings the input to the
  // 100 bytes that `out` was sized for.
  ib = {zeros.data(), 50, 0};
  // With ZSTD_e_end, a return of 0 means that the frame is complete and fully written out;
  // anything else would leave a broken frame and spoil the test.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  // Drops the unused rest of the buffer, which would otherwise count as stray bytes behind the
  // frame.
  out.resize(ob.pos);
  auto wide = file_transfer::bounded_zstd_decompress(out, kBound);
  // The content is only 100 bytes, far below the bound, so the output limit cannot be what refuses
  // it; the window the frame asks for is.
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(),
            "zstd compression/decompression failed: Frame requires too much memory for decoding");
}

TEST(FileTransferZstd, FuzzSmokeMutatedFrames) {
  const base::Bytes seeds[] = {zstd_of("abcabcabcabcabcabc"), zstd_of(std::string(5000, 'z')),
                               zstd_of("")};
  test_support::keep_seeds("services/file_transfer_fuzz",
                           std::vector<base::Bytes>(std::begin(seeds), std::end(seeds)));
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    base::Bytes input = seeds[next() % std::size(seeds)];
    for (int e = 0, edits = 1 + static_cast<int>(next() % 4); e < edits; ++e) {
      // The modulus is not zero: even the frame of an empty input has a header, and the edits
      // overwrite or insert but do not erase.
      const std::size_t at = next() % input.size();
      if (next() % 2) {
        input[at] = static_cast<std::uint8_t>(next());
      } else {
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                     static_cast<std::uint8_t>(next()));
      }
    }
    // The fuzz body takes its bound from the first byte. An untouched frame begins with 0x28, or
    // 40, which divides by 4 and gives 4 MiB; changed to 41, it gives 41 * 16 = 656 bytes. As in
    // the path run, a broken rule aborts the process.
    fuzz::zstd_chunk(input.data(), input.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Pacer

TEST(BandwidthYieldPacer, FiguresAtTheDefaultRate) {
  // An invented instant: the test moves time by hand, so the exact figures do not depend on how
  // fast it runs.
  const auto t0 = BandwidthYieldPacer::Clock::time_point{} + std::chrono::hours(1);
  BandwidthYieldPacer p(BandwidthYieldPacer::kDefaultBytesPerSec, t0);
  EXPECT_EQ(p.effective_budget_bytes_per_sec(), 125'000'000u);
  EXPECT_FALSE(p.try_acquire_at(0, t0));
  // The one-second fill is cut to a quarter second on first use; all of it goes at once.
  EXPECT_FALSE(p.try_acquire_at(31'250'000, t0));
  // Empty now: 262,144 bytes wait 262144 / 125e6 s.
  auto wait = p.try_acquire_at(262'144, t0);
  ASSERT_TRUE(wait);
  using Micros = std::chrono::duration<double, std::micro>;
  // The wait leaves no debt behind. The 1,000 bytes asked for next would need 8 microseconds and
  // are raised to the floor of one millisecond; had these 262,144 bytes been carried over, the
  // answer would be above two.
  EXPECT_NEAR(Micros(*wait).count(), 2097.152, 0.01);
  // A zero-byte request never waits and does not touch the state.
  EXPECT_FALSE(p.try_acquire_at(0, t0));
  // Small requests on an empty bucket still wait a millisecond.
  EXPECT_EQ(p.try_acquire_at(1000, t0), std::chrono::milliseconds(1));
  // Time refills the bucket.
  EXPECT_FALSE(p.try_acquire_at(100'000, t0 + milliseconds(1)));
  // One millisecond brought 125,000 bytes, of which 100,000 have just gone. The 25,000 left do not
  // cover a second request.
  EXPECT_TRUE(p.try_acquire_at(100'000, t0 + milliseconds(1)));
  // A clock that goes backwards adds nothing.
  EXPECT_TRUE(p.try_acquire_at(100'000, t0));
  // After a long pause the bucket holds only a quarter second.
  EXPECT_FALSE(p.try_acquire_at(31'250'000, t0 + std::chrono::seconds(60)));
  // A quarter of 125,000,000 is 31,250,000, which the request before took whole. Sixty seconds of
  // saved-up budget would have let this byte through.
  EXPECT_TRUE(p.try_acquire_at(1, t0 + std::chrono::seconds(60)));
}

TEST(BandwidthYieldPacer, RequestsLargerThanTheBucketWaitForTheirShortfall) {
  const auto t0 = BandwidthYieldPacer::Clock::now();
  BandwidthYieldPacer p(10, t0);  // raised to the 1024 B/s floor
  EXPECT_EQ(p.effective_budget_bytes_per_sec(), 1024u);
  // Fresh bucket 1024 (cap max(256, 5000)); 3976 bytes short at 1024 B/s.
  auto wait = p.try_acquire_at(5000, t0);
  ASSERT_TRUE(wait);
  // That is about 3.88 seconds. The bucket's cap grows with the request, but its content does not,
  // so the 1024 bytes present are credited and the rest is waited for.
  EXPECT_NEAR(std::chrono::duration<double>(*wait).count(), 3976.0 / 1024, 1e-6);
}

TEST(BandwidthYieldPacer, YieldingKeepsAShareOfTheRate) {
  BandwidthYieldPacer p(1'000'000);
  // 10 percent is raised to 35, leaving 650,000. Giving up 100 percent would leave nothing, and
  // 200 less than nothing; both end at the floor of 1024 bytes per second, so a transfer still
  // moves.
  const std::pair<std::uint8_t, std::uint64_t> cases[] = {
      {35, 650'000}, {50, 500'000}, {10, 650'000}, {100, 1024}, {200, 1024}};
  for (const auto& [percent, budget] : cases) {
    p.set_yield(true, percent);
    EXPECT_EQ(p.effective_budget_bytes_per_sec(), budget) << int(percent);
  }
  // Switched off, the percentage has no effect and the full rate is back.
  p.set_yield(false, 50);
  EXPECT_EQ(p.effective_budget_bytes_per_sec(), 1'000'000u);
  // UINT64_MAX times 65 does not fit in 64 bits. The expected value is worked out in 128 bits, so
  // a product that wrapped round would show.
  BandwidthYieldPacer huge(UINT64_MAX);
  huge.set_yield(true, 35);
  EXPECT_EQ(huge.effective_budget_bytes_per_sec(),
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(UINT64_MAX) * 65 / 100));
}

// ---------------------------------------------------------------------------------------------
// A root host acts as the console user

TEST(FileTransferIdentity, WithNobodyToActForEveryOperationIsRefused) {
  TempDir dir;
  int asked = 0;
  FileTransferService service(std::make_shared<BandwidthYieldPacer>(), account_file_identity([&] {
                                ++asked;
                                return std::optional<UserAccount>();
                              }));
  const base::Uuid id = base::Uuid::random_v4();
  const std::string target = (dir / "t").string();
  write_text(dir / "existing", "data");
  const std::string message =
      "I/O error: the host runs as root and no local user is signed in to act for";
  EXPECT_EQ(service.list_dir(dir.path().string()).error().message(), message);
  EXPECT_EQ(service.resolve_and_validate_path("~").error().message(), message);
  EXPECT_EQ(service.begin_upload(id, target, 0, 0, "").error().message(), message);
  // The process itself can read this file, so the refusal comes from having nobody to act for and
  // not from the file.
  EXPECT_EQ(service.open_download((dir / "existing").string(), 0).error().message(), message);
  service.abort_upload(id);
  // Each of the four refused calls has to ask for the account itself, since a user may sign in
  // between two of them. The exact count is left open because one operation may ask more than
  // once.
  EXPECT_GE(asked, 4);
  // Neither the target "t" nor a temporary file for it was created, so the refusal came before any
  // work on the disk.
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("existing"));
}

TEST(FileTransferIdentity, UnderRootFilesAreReadAndWrittenAsTheConsoleUser) {
  // Only root can give files to another owner and take on another user's file-system identity.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The folder is opened to others with mode 0755 right after. Otherwise the test user could not
  // even reach its home, and the refusals below would prove nothing.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path home = dir / "home";
  const fs::path closed = dir / "root-only";
  fs::create_directories(home);
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  write_text(dir / "secret", "root's");
  ::chmod((dir / "secret").c_str(), 0600);
  // The user and group numbers differ, so mixing up the two would show in the ownership checks.
  constexpr uid_t kUid = 54321;
  constexpr gid_t kGid = 54322;
  // New files need a folder their creator may write to; without this, the user's own upload would
  // be refused too.
  ASSERT_EQ(::chown(home.c_str(), kUid, kGid), 0);

  const UserAccount user{"tw-no-such-user", home.string(), "", kUid, kGid};
  FileTransferService service(std::make_shared<BandwidthYieldPacer>(),
                              account_file_identity([&] { return std::optional(user); }));
  const base::Uuid id = base::Uuid::random_v4();

  // "~" is the console user's home, and what lands there belongs to them.
  EXPECT_EQ(*service.resolve_and_validate_path("~"), home);
  ASSERT_TRUE(service.begin_upload(id, "~/up.txt", 2, 0, ""));
  ASSERT_TRUE(service.apply_chunk(id, 0, base::as_bytes("ok")));
  ASSERT_TRUE(service.finish_upload(id));
  // The owner is read from the disk: a file created while the thread was still root would belong
  // to 0.
  struct stat st {};
  ASSERT_EQ(::stat((home / "up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUid);
  EXPECT_EQ(st.st_gid, kGid);

  // What root alone may touch stays out of reach.
  auto denied = service.begin_upload(id, (closed / "x").string(), 0, 0, "");
  ASSERT_FALSE(denied);
  // The system's own error code must come through, which shows that the kernel refused the user
  // rather than some check of the path.
  EXPECT_EQ(denied.error().io_error()->code, std::errc::permission_denied);
  EXPECT_EQ(service.list_dir(closed.string()).error().kind(), Kind::io);
  EXPECT_EQ(service.open_download((dir / "secret").string(), 0).error().kind(), Kind::io);
  // The folder belongs to root and others may not write to it, so not even a temporary file can be
  // created beside "secret".
  auto overwrite = service.begin_upload(id, (dir / "secret").string(), 0, 0, "");
  EXPECT_FALSE(overwrite);
  EXPECT_EQ(read_text(dir / "secret"), "root's");
  EXPECT_TRUE(fs::is_empty(closed));

  // The calling thread is root again afterwards.
  write_text(closed / "mine", "x");
  // Only root may write into this folder. The operations just before ended in refusals, so this
  // also shows that the identity is switched back when the work fails.
  EXPECT_TRUE(fs::exists(closed / "mine"));
}

}  // namespace
}  // namespace tarnwick::services
