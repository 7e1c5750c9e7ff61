/*
 * Exercises the downloader against a scripted local HTTP server and temporary folders, covering
 * staging, rejection, cancelling, folder checks, stale files and the digest helpers. Most download
 * tests start from an evaluation that would succeed and change the field under test, so an error
 * can be traced to that change. The download helper runs the coroutine to its end on the calling
 * thread and can record progress events with their times. Tests that watch or cancel a running
 * download use a second thread, which is joined before its findings are read.
 */
#include "services/updater_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "services/updater_version.hpp"
#include "tests/support/http_script_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::services::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpScript;
using test_support::ScriptedHttpServer;
using test_support::http_response;
using test_support::pause_for;
using test_support::send_bytes;

// Uses the class under test to make the expected digests, so on its own it cannot show that the
// hash is right; the fixed "abc" digest in the last test does that.
std::string hex_sha256(const std::string& data) {
  Sha256 h;
  h.update(data);
  const auto d = h.finish();
  std::string s;
  for (auto b : d) s += fmt::format("{:02x}", b);
  return s;
}

std::string package(std::size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once, zero included: 7, 138, 13
  // and so on. Text handling or a stop at a zero byte would show up as a changed file.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

// Everything here passes the checks; format is left unset, so it has to come from the address
// unless a test sets it.
UpdateEvaluation evaluation_for(const std::string& origin, const std::string& path,
                                const std::string& body) {
  UpdateEvaluation e;
  e.state = UpdateStateKind::update_available;
  e.feed_url = origin + "/latest.json";
  e.latest_version = "0.9.0";
  e.latest_build = 31;
  e.download_url = origin + path;
  e.sha256 = hex_sha256(body);
  e.size = body.size();
  e.message_en = "Tarnwick v0.9.0 is available";
  return e;
}

// The two vectors are filled by the progress callback and may be read only after the download has
// returned. Another thread may look at count alone, which is stored after both entries are in.
struct Recorded {
  std::vector<UpdateProgressEvent> events;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::atomic<std::size_t> count{0};  // events.size(), for another thread to watch
};

UpdaterResult<DownloadedArtifact> download(UpdateEvaluation e, std::optional<fs::path> root,
                                           Recorded* rec = nullptr,
                                           CancellationToken token = {},
                                           UpdateFetchOptions options = {}) {
  ProgressCallback cb = [rec](const UpdateProgressEvent& ev) {
    // Without a recorder the callback still exists and is called, it just keeps nothing.
    if (!rec) return;
    rec->events.push_back(ev);
    rec->at.push_back(std::chrono::steady_clock::now());
    rec->count.store(rec->events.size());
  };
  return base::block_on(download_and_verify_update_with_cancel(std::move(e), options,
                                                               std::move(root), token, cb));
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  // A missing folder gives an empty list instead of an exception, which the watcher needs before
  // the folder is created. An empty list therefore does not prove that the folder exists.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// lstat describes a link itself rather than its target, and the mask leaves just the permission
// bits.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(UpdateDownload, StreamsVerifiesAndStagesOwnerOnly) {
  test_support::TempDir dir;
  const fs::path root = dir / "tarnwick-updater" / "v0.9.0-b31";
  // Larger than the 256 KiB write buffer (262,144 bytes), so part of the file is written while the
  // body is still streaming and the rest at close.
  const std::string body = package(300'000);
  std::mutex m;
  std::vector<std::pair<fs::path, mode_t>> seen_while_paused;
  ScriptedHttpServer server([&](std::size_t, const std::string&) {
    HttpScript s{send_bytes(http_response(200, {"Content-Length: " + std::to_string(body.size())}, "", false))};
    // Ten pieces with a 40 ms pause after each stretch the body to about 400 ms, long enough for
    // several reports 100 ms apart and for the watcher to find the part file.
    for (std::size_t off = 0; off < body.size(); off += 30'000) {
      s.push_back(send_bytes(body.substr(off, 30'000)));
      s.push_back(pause_for(40ms));
    }
    return s;
  });
  // While the body is paused, the temporary file exists with mode 0600.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      for (const auto& f : files_in(root)) {
        if (f.string().find(".part-") != std::string::npos) {
          // The vector is shared with the test thread, so both sides take the lock.
          std::lock_guard lock(m);
          seen_while_paused.emplace_back(f, mode_of(root / f));
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  Recorded rec;
  const auto start = std::chrono::steady_clock::now();
  auto a = download(evaluation_for(server.origin(), "/pkg/Tarnwick%20Setup.ZIP", body), root, &rec);
  // Stopped and joined before the first ASSERT, because an ASSERT returns from the test and
  // destroying a thread that is still joinable ends the process.
  done = true;
  watcher.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The percent sign becomes an underscore and the digits stay, as the name is cleaned without
  // being decoded.
  EXPECT_EQ(a->artifact_path, root / "Tarnwick_20Setup.ZIP");
  EXPECT_EQ(a->staging_root, root);
  EXPECT_EQ(a->size, body.size());
  EXPECT_EQ(a->sha256, hex_sha256(body));
  // Found from the upper-case ".ZIP" in the address, since the evaluation names no format.
  EXPECT_EQ(a->format, "zip");
  EXPECT_EQ(a->strategy, InstallStrategy::manual_download_fallback);
  EXPECT_EQ(test_support::read_text(a->artifact_path), body);
  // The exact list shows that the part file was renamed, not copied and left behind.
  EXPECT_EQ(files_in(root), std::vector<fs::path>{"Tarnwick_20Setup.ZIP"});
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root.parent_path()), 0700u);
  {
    std::lock_guard lock(m);
    ASSERT_FALSE(seen_while_paused.empty());
    for (const auto& [f, mode] : seen_while_paused) {
      EXPECT_TRUE(f.string().starts_with("Tarnwick_20Setup.ZIP.part-")) << f;
      EXPECT_EQ(mode, 0600u);
    }
  }
  // Progress: throttled "downloading" reports, the last at 100 %, then "verifying".
  ASSERT_GE(rec.events.size(), 3u);
  // The last event is "verifying", so the last "downloading" one sits just before it.
  const std::size_t last_dl = rec.events.size() - 2;
  for (std::size_t i = 0; i <= last_dl; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec.events[i].phase, "downloading");
    EXPECT_EQ(rec.events[i].total_bytes, body.size());
    EXPECT_EQ(rec.events[i].message_en, "Downloading Tarnwick v0.9.0...");
    EXPECT_EQ(rec.events[i].message_zh, "正在下载 Tarnwick v0.9.0…");
    const auto since = rec.at[i] - (i == 0 ? start : rec.at[i - 1]);
    // The final download report is left out because reaching the total skips the limit. The first
    // is measured from before the call, which is earlier than the moment the downloader starts its
    // own clock.
    if (i < last_dl) {
      EXPECT_GE(since, 100ms);
    }
  }
  EXPECT_EQ(rec.events[last_dl].percent, 100.0);
  EXPECT_EQ(rec.events[last_dl].downloaded_bytes, body.size());
  const auto& v = rec.events.back();
  EXPECT_EQ(v, (UpdateProgressEvent{"verifying", body.size(), body.size(), 100.0,
                                    "正在执行 SHA-256 完整性校验…", "Verifying SHA-256 checksum..."}));
}

TEST(UpdateDownload, RejectsAndLeavesNoFile) {
  test_support::TempDir dir;
  const std::string body = package(5000);
  // Picks the server's answer; the handler holds a reference, so the value must be set before each
  // download starts.
  int mode = 0;
  ScriptedHttpServer server([&](std::size_t, const std::string&) {
    switch (mode) {
      case 0:
        return HttpScript{send_bytes(http_response(200, {}, body))};
      case 1:  // chunked, more bytes than the feed's size
        // The chunk sizes are hexadecimal: 1388 is 5000, and 3 more bytes make 5003. A chunked
        // body announces no total, so the surplus shows only when the counted bytes are compared
        // with the feed's size.
        return HttpScript{send_bytes(http_response(200, {"Transfer-Encoding: chunked"},
                                                   "1388\r\n" + body + "\r\n3\r\nabc\r\n0\r\n\r\n", false))};
      case 2:  // ends early
        // Promises 5000 bytes and sends 10, so the connection ends in the middle of the body.
        return HttpScript{send_bytes(http_response(200, {"Content-Length: 5000"}, body.substr(0, 10), false))};
      case 3:
        // No body follows, so the refusal has to come from the announced length.
        return HttpScript{send_bytes(http_response(200, {"Content-Length: 262144001"}, "", false))};
      default:
        return HttpScript{send_bytes(http_response(404, {}, "gone"))};
    }
  });
  struct Row {
    const char* name;
    int mode;
    std::function<void(UpdateEvaluation&)> change;
    UpdaterError error;
  };
  const std::string url = server.origin() + "/p.zip";
  // Each row changes the evaluation, the server's answer or both. The wrong digest is given in
  // upper case and expected back in lower case, which shows that it is normalized before it is
  // compared and reported. The row with the length above the cap drops the feed's size, as the
  // error must come from the response.
  const Row rows[] = {
      {"wrong digest", 0, [](UpdateEvaluation& e) { e.sha256 = std::string(64, 'A'); },
       UpdaterError::sha256_mismatch(std::string(64, 'a'), hex_sha256(body))},
      {"wrong size", 0, [](UpdateEvaluation& e) { e.size = 4999; },
       UpdaterError::size_mismatch(4999, 5000)},
      {"extra bytes", 1, [](UpdateEvaluation&) {}, UpdaterError::size_mismatch(5000, 5003)},
      {"early end", 2, [](UpdateEvaluation&) {},
       UpdaterError::network("unexpected EOF: received 10 of 5000 bytes")},
      {"length above cap", 3, [](UpdateEvaluation& e) { e.size.reset(); },
       UpdaterError::response_too_large(kMaxPackageBytes, 262144001)},
      {"not found", 4, [](UpdateEvaluation&) {}, UpdaterError::http_status(404, url)},
  };
  const fs::path root = dir / "stage";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    mode = r.mode;
    auto e = evaluation_for(server.origin(), "/p.zip", body);
    r.change(e);
    EXPECT_EQ(download(e, root).error(), r.error);
    // Checked separately because the listing below is empty for a missing folder too. The folder
    // itself stays after a failure; only the part file goes.
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(files_in(root).empty());
  }
  // A size of 0 turns the size check off.
  mode = 0;
  auto e = evaluation_for(server.origin(), "/p.zip", body);
  // The digest is still compared, so a zero size loosens nothing but the length check.
  e.size = 0;
  auto ok = download(e, root);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size, 5000u);
}

TEST(UpdateDownload, ChecksBeforeAnyConnection) {
  test_support::TempDir dir;
  ScriptedHttpServer server([](std::size_t, const std::string&) { return HttpScript{}; });
  const std::string body = "x";
  struct Row {
    const char* name;
    std::function<void(UpdateEvaluation&, UpdateFetchOptions&)> change;
    UpdaterError error;
  };
  // Each row fails one check that comes before the staging folder is made, so no row should leave
  // a trace on disk or reach the server.
  const Row rows[] = {
      {"not available", [](UpdateEvaluation& e, UpdateFetchOptions&) {
         e.state = UpdateStateKind::up_to_date;
         e.message_en = "Tarnwick v0.8.1 (build 23) is up to date";
       },
       UpdaterError::unavailable("Tarnwick v0.8.1 (build 23) is up to date")},
      {"no url", [](UpdateEvaluation& e, UpdateFetchOptions&) { e.download_url.reset(); },
       UpdaterError::unavailable("missing download_url")},
      {"no digest", [](UpdateEvaluation& e, UpdateFetchOptions&) { e.sha256.reset(); },
       UpdaterError::invalid_sha256("missing sha256")},
      {"bad digest", [](UpdateEvaluation& e, UpdateFetchOptions&) { e.sha256 = "abc"; },
       UpdaterError::invalid_sha256("SHA-256 must be exactly 64 hexadecimal characters")},
      {"foreign host", [](UpdateEvaluation& e, UpdateFetchOptions&) { e.download_url = "http://127.0.0.2/p"; },
       UpdaterError::untrusted_host("127.0.0.2", "127.0.0.1")},
      {"insecure feed", [](UpdateEvaluation& e, UpdateFetchOptions&) { e.feed_url = "http://feed.example.com/f"; },
       UpdaterError::insecure_url("http://feed.example.com/f")},
      {"size above cap", [](UpdateEvaluation& e, UpdateFetchOptions& o) {
         // One byte over a cap lowered for this row, so no large package is needed.
         e.size = 1001;
         o.max_download_bytes = 1000;
       },
       UpdaterError::response_too_large(1000, 1001)},
      {"cancelled", [](UpdateEvaluation&, UpdateFetchOptions&) {}, UpdaterError::cancelled()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = evaluation_for(server.origin(), "/p.zip", body);
    UpdateFetchOptions o;
    r.change(e, o);
    CancellationToken token;
    // The cancelled row changes nothing in the evaluation; its expected error is what marks it,
    // and the token is cancelled before the download begins.
    if (r.error == UpdaterError::cancelled()) token.cancel();
    Recorded rec;
    EXPECT_EQ(download(e, dir / "stage", &rec, token, o).error(), r.error);
    EXPECT_TRUE(rec.events.empty());
  }
  // Together these show the order of the checks: neither a connection nor a folder came before a
  // refusal in any of the rows.
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_FALSE(fs::exists(dir / "stage"));
}

TEST(UpdateDownload, CancelWhileTheServerStalls) {
  test_support::TempDir dir;
  const std::string body = package(100'000);
  ScriptedHttpServer server([&](std::size_t, const std::string&) {
    // Sends 40,000 of the promised 100,000 bytes and then goes silent without closing, so the
    // download is left waiting for data, not facing an error.
    return HttpScript{send_bytes(http_response(200, {"Content-Length: 100000"}, body.substr(0, 40'000), false)),
                      pause_for(20s)};
  });
  CancellationToken token;
  Recorded rec;
  // Cancelled once the first part has been reported (or after a while without a report): the
  // stall is what the cancel must cut short, however late a busy machine got the first part.
  std::chrono::steady_clock::time_point cancelled_at;
  // This and cancelled_at are plain variables written by the second thread; the join below makes
  // them readable here.
  std::size_t reported_before_cancel = 0;
  std::thread canceller([&, token] {
    // A limit, so that a download which never reports fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (rec.count.load() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);  // the rest of the first part read too: nothing in flight
    // Taken before the cancel, so that any report made afterwards makes the final count differ.
    reported_before_cancel = rec.count.load();
    cancelled_at = std::chrono::steady_clock::now();
    // Works on a copy of the token, so this also shows that cancelling a copy reaches the download
    // holding another.
    token.cancel();
  });
  auto r = download(evaluation_for(server.origin(), "/p.zip", body), dir / "stage", &rec, token);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(r.error(), UpdaterError::cancelled());
  // Real time: the server stalls for 20 s, a cancel ends the download within milliseconds.
  EXPECT_LT(returned_at - cancelled_at, 5s);
  // The part file had been created by then, so an empty folder shows that the guard ran on the way
  // out.
  EXPECT_TRUE(files_in(dir / "stage").empty());
  EXPECT_EQ(rec.events.size(), reported_before_cancel) << "no progress after the cancel";
}

TEST(UpdateDownload, DefaultStagingFolderAndNames) {
  test_support::TempDir dir;
  const char* saved = std::getenv("TMPDIR");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(default_staging_dir_for("0.9.0", 31), dir / "tarnwick-updater" / "v0.9.0-b31");
  // The slash and the space become underscores and the leading dots go, so the version cannot lead
  // out of the updater's folder. Without a build number there is no "-b" ending.
  EXPECT_EQ(default_staging_dir_for("../1.0 beta", std::nullopt), dir / "tarnwick-updater" / "v_1.0_beta");
  const std::string body = package(10);
  ScriptedHttpServer server([&](std::size_t, const std::string&) {
    return HttpScript{send_bytes(http_response(200, {}, body))};
  });
  // The address ends in a slash and so has no file name, which brings in the fixed one.
  auto e = evaluation_for(server.origin(), "/files/", body);
  // A format from the feed is used as it is, although the name ends in ".bin".
  e.format = "dmg";
  auto a = download(e, std::nullopt);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->artifact_path, dir / "tarnwick-updater" / "v0.9.0-b31" / "tarnwick-update.bin");
  EXPECT_EQ(a->format, "dmg");
  EXPECT_EQ(mode_of(dir / "tarnwick-updater"), 0700u);
  // The same version again replaces the package in the same folder.
  ASSERT_TRUE(download(e, std::nullopt).has_value());
  // Neither the feed nor the address gives a format now, which leaves the last fallback.
  e.download_url = server.origin() + "/files/noext";
  e.format.reset();
  EXPECT_EQ(download(e, std::nullopt)->format, "bin");
  if (saved) {
    ::setenv("TMPDIR", saved, 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  // Covers kept characters, an undecoded percent sign, names made only of dots, dots at either
  // end, a two-byte letter turning into one underscore, both kinds of slash, and empty input. In
  // "._." the dots go and the underscore alone is enough of a name.
  const std::pair<const char*, const char*> names[] = {
      {"Tarnwick-0.9.0.zip", "Tarnwick-0.9.0.zip"}, {"a b%20c.zip", "a_b_20c.zip"},
      {"..", "tarnwick-update.bin"},                {"...", "tarnwick-update.bin"},
      {".hidden.", "hidden"},                        {"\xc3\xa9t\xc3\xa9.zip", "_t_.zip"},
      {"a/b\\c", "a_b_c"},                           {"", "tarnwick-update.bin"},
      {"._.", "_"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(sanitize_filename_component(in), out) << in;
}

TEST(UpdateDownload, SecureDirRefusesForeignOrLinkedFolders) {
  test_support::TempDir dir;
  const fs::path updater = dir / "tarnwick-updater";
  ASSERT_TRUE(create_secure_dir_sync(updater / "v1").has_value());
  ::chmod(updater.c_str(), 0755);
  ::chmod((updater / "v1").c_str(), 0755);
  // The folders exist and were opened up to 0755 above, so this call creates nothing and has to
  // tighten both of them.
  ASSERT_TRUE(create_secure_dir_sync(updater / "v1").has_value());
  EXPECT_EQ(mode_of(updater), 0700u);
  EXPECT_EQ(mode_of(updater / "v1"), 0700u);
  // A version folder that is a link to somewhere else is refused.
  fs::create_directory(dir / "elsewhere");
  // The target belongs to the same user, so the refusal is about the link and not about ownership.
  fs::create_directory_symlink(dir / "elsewhere", updater / "v2");
  EXPECT_EQ(create_secure_dir_sync(updater / "v2").error().kind(), UpdaterError::Kind::io);
  // So is a linked "tarnwick-updater", before anything is created in the link's target, and a
  // link or a file on the way to a folder that does not exist yet.
  fs::create_directory(dir / "other");
  fs::create_directory(dir / "x");
  fs::create_directory_symlink(dir / "other", dir / "x" / "tarnwick-updater");
  test_support::write_text(dir / "file", "");
  // The bad level is the last but one in some paths and higher up in the one ending in "deeper",
  // so the walk has to stop at the first wrong level, not merely check the end.
  for (const fs::path& p : {dir / "x" / "tarnwick-updater" / "v1",
                            dir / "x" / "tarnwick-updater" / "v1" / "deeper",
                            updater / "v2" / "inner", dir / "file" / "v1"}) {
    const auto made = create_secure_dir_sync(p);
    ASSERT_FALSE(made.has_value()) << p;
    EXPECT_EQ(made.error().kind(), UpdaterError::Kind::io) << p;
  }
  // Empty targets show that the refusal came before a folder was made through the link.
  EXPECT_TRUE(fs::is_empty(dir / "other"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // Links above the updater's own levels are followed when the super-user owns them, as the
  // system's own are; the test runs as the super-user only where it can make such a link.
  if (::geteuid() == 0) {
    fs::create_directory_symlink(dir / "other", dir / "system-link");
    // The link sits above "tarnwick-updater" and belongs to the super-user, so it is followed and
    // the new levels appear in its target.
    ASSERT_TRUE(create_secure_dir_sync(dir / "system-link" / "tarnwick-updater" / "v1").has_value());
    EXPECT_TRUE(fs::is_directory(dir / "other" / "tarnwick-updater" / "v1"));
  }
  // Returns here for an ordinary user; the checks above have already run and their failures still
  // count.
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  const fs::path foreign = dir / "y" / "tarnwick-updater";
  fs::create_directories(foreign);
  // Only the super-user can give a folder away. The folder is real and not a link, so the owner is
  // the one thing left to refuse.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(create_secure_dir_sync(foreign / "v1").error().kind(), UpdaterError::Kind::io);
}

// Part files of downloads killed before they could clean up: those older than a day go before
// the next download into the folder; a recent one may be a download under way elsewhere.
TEST(UpdateDownload, StalePartFilesAreRemovedBeforeADownload) {
  test_support::TempDir dir;
  const fs::path root = dir / "tarnwick-updater" / "v0.9.0-b31";
  ASSERT_TRUE(create_secure_dir_sync(root).has_value());
  // Sets the file's times back by h hours, since the cleanup goes by the modification time.
  const auto age = [](const fs::path& p, std::chrono::hours h) {
    const timespec t{::time(nullptr) - std::chrono::seconds(h).count(), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  // The flag says whether the file should still exist after the download.
  const std::vector<std::pair<std::string, bool>> files = {
      {"Tarnwick.zip.part-6f1c0a52-5e9b-4c55-9d0e-1d8d6b0f3a11", false},  // two days old
      {"tarnwick-update.bin.part-x", false},                             // a day and an hour
      {"Tarnwick.zip.part-recent", true},                                // an hour old
      {"notes.txt", true},                                               // not a part file
  };
  // Matches the list above by position. The limit is 24 hours, so 25 is removed and 1 is kept;
  // notes.txt is 48 hours old, and its survival shows that age alone is not enough.
  const std::chrono::hours ages[] = {48h, 25h, 1h, 48h};
  for (std::size_t i = 0; i < files.size(); ++i) {
    test_support::write_text(root / files[i].first, "partial");
    age(root / files[i].first, ages[i]);
  }
  // Old and with a matching name, but a folder, so the regular-file check must spare it.
  fs::create_directory(root / "dir.part-old");
  age(root / "dir.part-old", 48h);

  const std::string body = package(10);
  ScriptedHttpServer server([&](std::size_t, const std::string&) {
    return HttpScript{send_bytes(http_response(200, {}, body))};
  });
  auto a = download(evaluation_for(server.origin(), "/files/Tarnwick.zip", body), root);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(root / name), kept) << name;
  EXPECT_TRUE(fs::is_directory(root / "dir.part-old"));
  // The new package arrives in the same folder under its final name, so the cleanup did not get in
  // its way.
  EXPECT_TRUE(fs::exists(root / "Tarnwick.zip"));
}

TEST(UpdateDownload, VerifiesOnDiskAndDigestHelpers) {
  test_support::TempDir dir;
  // Read back as three full 64 KiB blocks (196,608 bytes) and a last one of 3,392, so the digest
  // has to carry over from block to block.
  const std::string body = package(200'000);
  test_support::write_text(dir / "p.zip", body);
  const std::string digest = hex_sha256(body);
  // Spaces around the expected digest are trimmed before it is validated.
  EXPECT_TRUE(verify_artifact_on_disk(dir / "p.zip", " " + ascii_lower(digest) + " ", body.size()));
  EXPECT_TRUE(verify_artifact_on_disk(dir / "p.zip", digest, 0));
  // The digest is right here, so the error can only come from the size.
  EXPECT_EQ(verify_artifact_on_disk(dir / "p.zip", digest, 5).error(),
            UpdaterError::size_mismatch(5, body.size()));
  // Without a size only the digest is compared, and the error gives the expected one in lower
  // case.
  EXPECT_EQ(verify_artifact_on_disk(dir / "p.zip", std::string(64, 'F'), std::nullopt).error(),
            UpdaterError::sha256_mismatch(std::string(64, 'f'), digest));
  EXPECT_EQ(verify_artifact_on_disk(dir / "missing", digest, std::nullopt).error().kind(),
            UpdaterError::Kind::io);
  EXPECT_EQ(verify_artifact_on_disk(dir / "p.zip", "xyz", std::nullopt).error().kind(),
            UpdaterError::Kind::invalid_sha256);
  // The published SHA-256 example for "abc" ties the helper, and with it the digests used in these
  // tests, to the standard.
  EXPECT_EQ(hex_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::array<std::uint8_t, 32> a{}, b{};
  EXPECT_TRUE(verify_sha256_constant_time(a, b));
  // First, middle and last position: a comparison that stopped short or looked at one end only
  // would miss one of them.
  for (std::size_t i : {0, 17, 31}) {
    b = a;
    b[i] = 1;
    EXPECT_FALSE(verify_sha256_constant_time(a, b));
  }
  EXPECT_EQ(sha256_short_prefix(" " + digest + " "), digest.substr(0, 16) + "\u2026");
  // Exactly 16 characters is still short enough to be shown whole.
  EXPECT_EQ(sha256_short_prefix("0123456789abcdef"), "0123456789abcdef");
  // 17 characters in 18 bytes: the accented letter counts as one, so 15 of the 16 x's follow it
  // before the ellipsis.
  EXPECT_EQ(sha256_short_prefix("\xc3\xa9" + std::string(16, 'x')), "\xc3\xa9" + std::string(15, 'x') + "\u2026");
}

}  // namespace
}  // namespace tarnwick::services::updater
