// Files over a session: two engines on loopback, scripted streams against a real host, and a
// scripted host (a raw loopback connection registered as the viewer's session) for what a real
// host never sends.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>
#include <random>

#include "base/blake3.hpp"
#include "base/hex.hpp"
#include "engine/engine.hpp"
#include "engine/testing.hpp"
#include "protocol/wire.hpp"
#include "services/file_transfer.hpp"
#include "tests/support/temp_dir.hpp"
#include "transport/session/connection_quic.hpp"

namespace tarnwick::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::FileTransferMsg;
using protocol::SessionMode;
using protocol::WireMessage;
using test_support::read_text;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string digest_of(const fs::path& p) {
  auto d = services::file_transfer::compute_file_blake3(p);
  return d ? *d : "<unreadable: " + p.string() + ">";
}

std::string blake3_of(std::string_view bytes) {
  base::Blake3Hasher h;
  h.update(base::as_bytes(bytes));
  return base::to_hex(h.finalize());
}

// Names of the ".tarnwick.part" files anywhere below `dir`.
std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(".tarnwick.part")) out.push_back(it->path());
  }
  return out;
}

// Progress events as a batch reports them, from whichever thread.
class EventLog {
 public:
  FileProgressCallback callback() {
    return [this](const FileTransferProgressEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
  }
  std::vector<FileTransferProgressEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Every queued event comes before the first active one.
  bool queued_first(std::size_t expected_queued) const {
    auto all = events();
    std::size_t queued = 0;
    for (const auto& e : all) {
      if (e.status != TransferStatus::Queued) break;
      ++queued;
    }
    return queued == expected_queued && all.size() > queued &&
           all[queued].status == TransferStatus::Active;
  }
  std::vector<FileTransferProgressEvent> with_status(TransferStatus s) const {
    std::vector<FileTransferProgressEvent> out;
    for (auto& e : events()) {
      if (e.status == s) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FileTransferProgressEvent> events_;
};

const FileTransferMsg* file_of(const protocol::WireFrame& frame, std::optional<WireMessage>& keep) {
  auto msg = WireMessage::from_wire_frame(frame);
  if (!msg) return nullptr;
  keep = std::move(*msg);
  return std::get_if<FileTransferMsg>(&*keep);
}

// ---- a scripted host

// What the scripted host answers, by the path a request names.
struct Script {
  std::mutex mutex;
  std::vector<std::string> downloads;     // remote paths of start_download, in order
  std::vector<std::string> upload_kinds;  // "start", "chunk", "complete" as they came

  void note_download(const std::string& p) {
    std::lock_guard lock(mutex);
    downloads.push_back(p);
  }
  void note_upload(std::string kind) {
    std::lock_guard lock(mutex);
    upload_kinds.push_back(std::move(kind));
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex);
    return downloads;
  }
  std::vector<std::string> upload_seen() {
    std::lock_guard lock(mutex);
    return upload_kinds;
  }
};

constexpr auto kScriptSilence = 1s;

// What the scripted host sends for a plain download of `path`.
std::string scripted_content(const std::string& path) { return "scripted " + path; }

protocol::FileEntry entry(const std::string& dir, const std::string& name, bool is_dir) {
  const std::string path = dir + "/" + name;
  return {name, path, is_dir, is_dir ? 0u : scripted_content(path).size(), 0, std::nullopt};
}

// The listing for `path`, or nothing (silence).
std::optional<FileTransferMsg> scripted_listing(const protocol::ListDir& req) {
  const std::string& p = req.path;
  protocol::DirListing out{req.req_id, p, {}};
  if (p == "/silent") return std::nullopt;
  if (p == "/odd") return FileTransferMsg{protocol::FileChunk{}};
  if (p == "~") out.entries = {entry("/home/x", "f", false)};
  if (p.starts_with("/r")) out.entries = {entry(p, "d", true), entry(p, "f", false)};
  if (p == "/many") {
    for (int i = 0; i <= 10'000; ++i) out.entries.push_back(entry(p, std::to_string(i), false));
  }
  if (p == "/names") {
    for (const char* n : {"..", "a/b", "a\\b", "a:b", "ok"})
      out.entries.push_back(entry(p, n, false));
  }
  return FileTransferMsg{std::move(out)};
}

base::Task<void> serve_scripted(transport::ServiceStream s, std::shared_ptr<Script> script) {
  auto first = co_await s.recv_message();
  const FileTransferMsg* file = first ? std::get_if<FileTransferMsg>(&*first) : nullptr;
  if (file == nullptr) co_return;
  std::vector<FileTransferMsg> replies;
  bool silent = false;
  if (const auto* list = std::get_if<protocol::ListDir>(file)) {
    auto reply = scripted_listing(*list);
    silent = !reply;
    if (reply) replies.push_back(std::move(*reply));
  } else if (const auto* down = std::get_if<protocol::StartDownload>(file)) {
    script->note_download(down->remote_path);
    const std::string data = scripted_content(down->remote_path);
    const base::Bytes bytes(data.begin(), data.end());
    if (down->remote_path == "/announced" || down->remote_path == "/overrun") {
      // Twice what was listed, in two chunks; the first says so (or, overrunning, says less).
      const std::uint64_t told = bytes.size() * (down->remote_path == "/announced" ? 2 : 1);
      replies.push_back(protocol::FileChunk{down->transfer_id, 0, false, bytes, told});
      replies.push_back(
          protocol::FileChunk{down->transfer_id, bytes.size(), false, bytes, std::nullopt});
      replies.push_back(
          protocol::FileComplete{down->transfer_id, blake3_of(data + data), 2 * bytes.size()});
    } else if (down->remote_path == "/grow") {
      // The file as listed, then as much again, under a digest that matches all of it.
      replies.push_back(protocol::FileChunk{down->transfer_id, 0, false, bytes, std::nullopt});
      replies.push_back(
          protocol::FileChunk{down->transfer_id, bytes.size(), false, bytes, std::nullopt});
      replies.push_back(
          protocol::FileComplete{down->transfer_id, blake3_of(data + data), 2 * bytes.size()});
    } else if (down->remote_path == "/silent") {
      silent = true;
    } else if (down->remote_path == "/unexpected") {
      replies.push_back(protocol::ListDir{1, "/"});
    } else {
      replies.push_back(protocol::FileChunk{down->transfer_id, 0, false, bytes, std::nullopt});
      const std::string digest =
          down->remote_path == "/bad" ? std::string(64, 'f') : blake3_of(data);
      replies.push_back(protocol::FileComplete{down->transfer_id, digest, bytes.size()});
    }
  } else if (std::holds_alternative<protocol::StartUpload>(*file)) {
    script->note_upload("start");
    // Reads everything and never answers.
    for (;;) {
      auto next = co_await s.recv_message();
      const FileTransferMsg* m = next ? std::get_if<FileTransferMsg>(&*next) : nullptr;
      if (m == nullptr) break;
      script->note_upload(std::holds_alternative<protocol::FileChunk>(*m) ? "chunk" : "complete");
      if (std::holds_alternative<protocol::FileComplete>(*m)) break;
    }
    silent = true;
  }
  std::uint64_t seq = 2;
  for (auto& r : replies) {
    const WireMessage msg{std::move(r)};
    if (!co_await s.send_message(msg, seq++)) co_return;
  }
  if (silent) co_await base::sleep_for(kScriptSilence);
  (void)s.send.finish();
}

base::Task<void> scripted_accept_loop(transport::QuicConnection conn,
                                      std::shared_ptr<Script> script) {
  for (;;) {
    auto s = co_await transport::accept_quic_service_stream(conn);
    if (!s) {
      if (s.error().kind() == transport::TransportError::Kind::quic_connection) co_return;
      continue;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(ex), serve_scripted(std::move(*s), script), asio::detached);
  }
}

class FileStreamsTest : public testing::EngineTest {
 protected:
  std::shared_ptr<LiveRemoteEngine> start_named(const std::string& name,
                                                std::optional<LiveEngineEnv> e = std::nullopt) {
    auto c = config(true);
    c.data_dir = root_ / name;
    prepare_direct_only(c.data_dir);
    auto r = try_start(std::move(c), e ? std::move(*e) : env());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  void start_pair(std::optional<LiveEngineEnv> host_env = std::nullopt) {
    host_ = start_named("host", std::move(host_env));
    viewer_ = start_named("viewer");
    ASSERT_TRUE(host_ && viewer_);
  }

  base::Uuid connect(SessionMode mode) {
    DirectConnectRequest r;
    r.target = fmt::format("127.0.0.1:{}", host_->bound_port);
    r.passcode = std::string(host_->credentials().temp_code().str());
    r.temp_password = std::string(host_->credentials().temp_password().str());
    r.mode = mode;
    auto snap = run(viewer_->connect_to_peer(std::move(r)), 20s);
    EXPECT_TRUE(snap && *snap) << (snap && !*snap ? snap->error().message() : "timed out");
    EXPECT_TRUE(wait_until([&] { return !host_->sessions().inbound().empty(); }));
    return snap && *snap ? (*snap)->session_id : base::Uuid{};
  }

  ConnectionPtr viewer_connection(const base::Uuid& sid) {
    auto s = viewer_->sessions().outbound().get(sid);
    return s ? (*s)->current_connection() : nullptr;
  }
  Counter viewer_in_flight(const base::Uuid& sid) {
    return (*viewer_->sessions().outbound().get(sid))->in_flight_streams;
  }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  // Sends `requests` (sequence 1, 2, …) on a fresh channel-5 stream, optionally ends the send
  // half, and collects every frame the host sends until its side ends.
  std::vector<protocol::WireFrame> exchange(const ConnectionPtr& conn,
                                            std::vector<WireMessage> requests,
                                            bool finish = false) {
    auto frames = run(
        [](ConnectionPtr c, std::vector<WireMessage> reqs,
           bool fin) -> base::Task<std::vector<protocol::WireFrame>> {
          std::vector<protocol::WireFrame> out;
          auto s = co_await c->open_service_stream(protocol::ChannelId::BulkData);
          if (!s) co_return out;
          std::uint64_t seq = 1;
          for (auto& m : reqs) {
            auto sent = co_await s->send_message(m, seq++);
            if (!sent) break;
          }
          if (fin) (void)s->send.finish();
          for (;;) {
            auto f = co_await transport::recv_service_frame(s->recv);
            if (!f) break;
            out.push_back(std::move(*f));
          }
          co_return out;
        }(conn, std::move(requests), finish),
        15s);
    EXPECT_TRUE(frames) << "the host's side did not end";
    return frames ? *frames : std::vector<protocol::WireFrame>{};
  }

  static WireMessage file_msg(FileTransferMsg m) { return WireMessage{std::move(m)}; }
  static WireMessage download(const base::Uuid& id, const fs::path& p, std::uint64_t offset = 0) {
    return file_msg(protocol::StartDownload{id, p.string(), offset});
  }

  std::vector<storage::AuditLogEntry> audit(LiveRemoteEngine& e) {
    auto rows = e.db->list_audit_logs(1000);
    return rows ? *rows : std::vector<storage::AuditLogEntry>{};
  }
  std::optional<storage::AuditLogEntry> audit_with(LiveRemoteEngine& e, std::string_view text) {
    std::optional<storage::AuditLogEntry> found;
    wait_until([&] {
      for (auto& row : audit(e)) {
        if (row.message.find(text) != std::string::npos) found = row;
      }
      return found.has_value();
    });
    return found;
  }

  // A viewer with short limits and an outbound session whose host is `script`. A test that waits
  // out no silence gives listings longer: 10,001 entries can take more than 300 ms to arrive in a
  // Debug build on a loaded machine.
  base::Uuid scripted_session(const std::shared_ptr<Script>& script,
                              std::chrono::milliseconds list_reply = 300ms) {
    LiveEngineEnv e = env();
    e.file_timing.list_reply = list_reply;
    e.file_timing.download_chunk = 300ms;
    e.file_timing.upload_verdict = 300ms;
    viewer_ = start_named("viewer", std::move(e));
    if (!viewer_) return {};
    auto host_side = make_endpoint();
    auto [client, server] = EngineTest::connect(viewer_->endpoint.endpoint, host_side);
    if (!client || !server) return {};
    auto session = std::make_shared<OutboundSession>();
    session->session_id = base::Uuid::random_v4();
    session->mode = SessionMode::File;
    session->connection.set(client);
    viewer_->sessions().outbound().insert(session->session_id, session);
    scripted_connections_.push_back(server);  // the host's side lives as long as the test
    asio::co_spawn(asio::make_strand(pool_),
                   scripted_accept_loop(server->quic_parts()->quic(), script), asio::detached);
    return session->session_id;
  }

  std::string error_of_upload(const base::Uuid& sid, std::vector<fs::path> paths) {
    auto r = run(viewer_->remote_upload_paths(sid, std::move(paths), "/srv", nullptr));
    return r && !*r ? (*r).error().message() : std::string("<no error>");
  }

  std::vector<ConnectionPtr> scripted_connections_;
  std::shared_ptr<LiveRemoteEngine> host_;
  std::shared_ptr<LiveRemoteEngine> viewer_;
};

// ---- viewer against a real host

TEST_F(FileStreamsTest, ATreeDownloadsIntoAFreshFolderAndNeverReplacesLocalFiles) {
  start_pair();
  const auto sid = connect(SessionMode::File);
  const fs::path tree = root_ / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  write_text(tree / "random.bin", random_bytes(300'000, 1));
  write_text(tree / "exact.bin", random_bytes(262'144, 2));
  write_text(tree / "empty", "");
  std::string text;
  for (int i = 0; text.size() < 1'000'000; ++i) text += fmt::format("line {} of the text\n", i);
  write_text(tree / "sub" / "text.txt", text);
  write_text(tree / "sub" / "deeper" / "leaf", "leaf");
  write_text(tree / "a:b", "drive-like name");
  write_text(tree / "a\\b", "backslash name");
  write_text(root_ / "single.txt", "single");

  EventLog log;
  const fs::path dl = root_ / "dl";
  auto summary =
      run(viewer_->download_remote_items(
              sid, {{tree.string(), true, 0}, {(root_ / "single.txt").string(), false, 6}}, dl,
              log.callback()),
          30s);
  ASSERT_TRUE(summary && *summary) << (summary ? (*summary).error().message() : "timed out");
  const BatchTransferSummary& s = **summary;
  EXPECT_EQ(s.failed, 0u);
  ASSERT_EQ(s.succeeded, 6u);
  EXPECT_EQ(s.total_bytes, 300'000u + 262'144u + text.size() + 4 + 6);
  EXPECT_TRUE(log.queued_first(6));
  for (const auto& item : s.items) {
    const fs::path local = item.target_path;
    ASSERT_TRUE(item.blake3) << item.file_name;
    EXPECT_EQ(digest_of(local), *item.blake3) << item.file_name;
    EXPECT_EQ(local.lexically_relative(dl).string(), item.file_name);
  }
  for (const char* rel : {"random.bin", "exact.bin", "empty", "sub/text.txt", "sub/deeper/leaf"}) {
    EXPECT_EQ(digest_of(dl / "tree" / rel), digest_of(tree / rel)) << rel;
  }
  EXPECT_FALSE(fs::exists(dl / "tree" / "a:b"));
  EXPECT_FALSE(fs::exists(dl / "tree" / "a\\b"));
  EXPECT_THAT(part_files(dl), ::testing::IsEmpty());
  EXPECT_EQ(log.with_status(TransferStatus::Completed).size(), 6u);

  // Again: the host's names never replace what is there now.
  write_text(dl / "single.txt", "mine");
  auto again = run(viewer_->download_remote_items(
                       sid, {{(root_ / "single.txt").string(), false, 6}}, dl, log.callback()),
                   20s);
  ASSERT_TRUE(again && *again);
  ASSERT_EQ((*again)->items.size(), 1u);
  EXPECT_EQ((*again)->items[0].target_path, (dl / "single (1).txt").string());
  EXPECT_EQ(read_text(dl / "single.txt"), "mine");
  EXPECT_EQ(read_text(dl / "single (1).txt"), "single");

  // A destination the user names is replaced, once the new copy is verified.
  auto named =
      run(viewer_->remote_download_file(sid, (root_ / "single.txt").string(), dl / "single.txt"));
  ASSERT_TRUE(named && *named) << (named && !*named ? (*named).error().message() : "");
  EXPECT_EQ((*named)->saved_path, dl / "single.txt");
  EXPECT_EQ(read_text(dl / "single.txt"), "single");
  EXPECT_EQ(viewer_in_flight(sid)->load(), 0u);
}

TEST_F(FileStreamsTest, ListingsGiveTheResolvedPathOrTheHostsText) {
  start_pair();
  const auto sid = connect(SessionMode::Terminal);
  write_text(root_ / "home" / "note.txt", "n");
  fs::create_directories(root_ / "home" / "folder");
  auto home = run(viewer_->remote_list_dir_info(sid, "~"));
  ASSERT_TRUE(home && *home) << (home && !*home ? (*home).error().message() : "");
  EXPECT_EQ((*home)->path, (root_ / "home").string());
  ASSERT_EQ((*home)->entries.size(), 2u);
  EXPECT_EQ((*home)->entries[0].name, "folder");
  EXPECT_TRUE((*home)->entries[0].is_dir);
  EXPECT_EQ((*home)->entries[1].path, (root_ / "home" / "note.txt").string());
  EXPECT_TRUE(audit_with(*host_, "listed dir (2 entries)"));

  auto missing = run(viewer_->remote_list_dir(sid, (root_ / "missing").string()));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_THAT((*missing).error().message(), StartsWith("IPC error: I/O error: "));

  auto unknown = run(viewer_->remote_list_dir(base::Uuid::random_v4(), "~"));
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ((*unknown).error().kind(), DaemonError::Kind::NotFound);
  EXPECT_EQ(viewer_in_flight(sid)->load(), 0u);
}

TEST_F(FileStreamsTest, AViewSessionIsRefusedWithTheIdsOfItsRequest) {
  start_pair();
  const auto sid = connect(SessionMode::View);
  auto conn = viewer_connection(sid);
  const std::string refusal = "当前会话模式禁止文件传输";

  auto listed = exchange(conn, {file_msg(protocol::ListDir{42, "~"})});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].sequence(), 2u);
  std::optional<WireMessage> keep;
  const auto* reply = file_of(listed[0], keep);
  ASSERT_TRUE(reply && std::holds_alternative<protocol::FileError>(*reply));
  EXPECT_EQ(std::get<protocol::FileError>(*reply),
            (protocol::FileError{42, std::nullopt, refusal}));

  const auto tid = base::Uuid::random_v4();
  auto chunk = exchange(conn, {file_msg(protocol::FileChunk{tid, 0, false, {1}, std::nullopt})});
  ASSERT_EQ(chunk.size(), 1u);
  reply = file_of(chunk[0], keep);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<protocol::FileError>(*reply),
            (protocol::FileError{std::nullopt, tid, refusal}));

  auto row = audit_with(*host_, "forbids file transfer");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->message, "mode View forbids file transfer");
  EXPECT_EQ(row->outcome, "denied");
  EXPECT_EQ(row->event_type, "file");
  EXPECT_FALSE(row->path);

  auto api = run(viewer_->remote_list_dir(sid, "~"));
  ASSERT_TRUE(api && !*api);
  EXPECT_EQ((*api).error().message(), "IPC error: " + refusal);
}

TEST_F(FileStreamsTest, UnderRootTheHostActsAsItsFileIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUid = 54321;
  constexpr gid_t kGid = 54322;
  ::chmod(root_.c_str(), 0755);
  const fs::path home = root_ / "account";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kUid, kGid), 0);
  const services::UserAccount user{"tw-no-such-user", home.string(), "", kUid, kGid};
  LiveEngineEnv e = env();
  e.file_identity = services::account_file_identity([user] { return std::optional(user); });
  start_pair(std::move(e));
  const auto sid = connect(SessionMode::File);

  write_text(root_ / "secret", "root's");
  ::chmod((root_ / "secret").c_str(), 0600);
  auto denied = run(viewer_->remote_download_file(sid, (root_ / "secret").string(), root_ / "got"));
  ASSERT_TRUE(denied && !*denied);
  EXPECT_THAT((*denied).error().message(), StartsWith("IPC error: I/O error: "));
  EXPECT_THAT((*denied).error().message(), HasSubstr("Permission denied"));
  EXPECT_FALSE(fs::exists(root_ / "got"));

  // What it writes belongs to it.
  write_text(root_ / "mine", "uploaded");
  auto up = run(viewer_->remote_upload_file(sid, root_ / "mine", "~/mine"));
  ASSERT_TRUE(up && *up) << (up && !*up ? (*up).error().message() : "");
  struct stat st {};
  ASSERT_EQ(::stat((home / "mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUid);
  EXPECT_EQ(st.st_gid, kGid);
}

// ---- scripted streams against a real host

TEST_F(FileStreamsTest, HostDownloadEdges) {
  start_pair();
  auto conn = viewer_connection(connect(SessionMode::Control));
  const fs::path dir = root_ / "served";
  fs::create_directories(dir);
  write_text(dir / "empty", "");
  const std::string exact = random_bytes(262'144, 3);
  write_text(dir / "exact", exact);
  std::optional<WireMessage> keep;

  auto empty = exchange(conn, {download(base::Uuid::random_v4(), dir / "empty")});
  ASSERT_EQ(empty.size(), 1u);
  const auto* done = file_of(empty[0], keep);
  ASSERT_TRUE(done && std::holds_alternative<protocol::FileComplete>(*done));
  EXPECT_EQ(std::get<protocol::FileComplete>(*done).bytes_transferred, 0u);
  EXPECT_EQ(std::get<protocol::FileComplete>(*done).verified_blake3, blake3_of(""));
  EXPECT_EQ(empty[0].sequence(), 2u);

  const auto tid = base::Uuid::random_v4();
  auto one = exchange(conn, {download(tid, dir / "exact")});
  ASSERT_EQ(one.size(), 2u);
  const auto* chunk = file_of(one[0], keep);
  ASSERT_TRUE(chunk && std::holds_alternative<protocol::FileChunk>(*chunk));
  const auto& c = std::get<protocol::FileChunk>(*chunk);
  EXPECT_EQ(c.transfer_id, tid);
  EXPECT_EQ(c.offset, 0u);
  EXPECT_TRUE(c.compressed);
  EXPECT_EQ(c.total_bytes, 262'144u) << "the first chunk tells the file's length";
  auto plain = services::file_transfer::bounded_zstd_decompress(c.data, 4 << 20);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), exact);
  done = file_of(one[1], keep);
  ASSERT_TRUE(done && std::holds_alternative<protocol::FileComplete>(*done));
  EXPECT_EQ(std::get<protocol::FileComplete>(*done).bytes_transferred, 262'144u);
  EXPECT_EQ(one[0].sequence(), 2u);
  EXPECT_EQ(one[1].sequence(), 3u);

  // Resuming at the end sends only the verdict, over the whole file.
  auto at_end = exchange(conn, {download(tid, dir / "exact", 262'144)});
  ASSERT_EQ(at_end.size(), 1u);
  done = file_of(at_end[0], keep);
  ASSERT_TRUE(done && std::holds_alternative<protocol::FileComplete>(*done));
  EXPECT_EQ(std::get<protocol::FileComplete>(*done),
            (protocol::FileComplete{tid, blake3_of(exact), 0}));

  // Refusals name the transfer and carry the service's text.
  const std::vector<std::pair<WireMessage, std::string>> refused = {
      {download(tid, dir), "invalid path: path is a directory, not a file: " + dir.string()},
      {download(tid, dir / "exact", 262'145),
       "transfer offset mismatch: expected 262144, got 262145"},
      {download(tid, dir / "missing"), "I/O error: "},
  };
  for (const auto& [request, text] : refused) {
    auto frames = exchange(conn, {request});
    ASSERT_EQ(frames.size(), 1u) << text;
    const auto* err = file_of(frames[0], keep);
    ASSERT_TRUE(err && std::holds_alternative<protocol::FileError>(*err)) << text;
    EXPECT_EQ(std::get<protocol::FileError>(*err).transfer_id, tid);
    EXPECT_FALSE(std::get<protocol::FileError>(*err).req_id);
    EXPECT_THAT(std::get<protocol::FileError>(*err).message, StartsWith(text));
  }
}

TEST_F(FileStreamsTest, HostUploadEdges) {
  start_pair();
  auto conn = viewer_connection(connect(SessionMode::File));
  const fs::path dir = root_ / "incoming";
  fs::create_directories(dir);
  std::optional<WireMessage> keep;
  const auto start = [&](const base::Uuid& id, const std::string& name, std::uint64_t total,
                         std::string digest = "") {
    return file_msg(protocol::StartUpload{id, (dir / name).string(), total, 0, digest, true});
  };
  const auto error_text = [&](const std::vector<protocol::WireFrame>& frames,
                              std::uint64_t seq) -> std::string {
    if (frames.size() != 1 || frames[0].sequence() != seq)
      return "<frames: " + std::to_string(frames.size()) + ">";
    const auto* m = file_of(frames[0], keep);
    if (m == nullptr || !std::holds_alternative<protocol::FileError>(*m)) return "<not an error>";
    return std::get<protocol::FileError>(*m).message;
  };

  // A whole upload: the verdict comes with sequence 4; the chunk's own id is not used.
  const auto id = base::Uuid::random_v4();
  auto ok = exchange(conn, {start(id, "ok.txt", 3, blake3_of("abc")),
                            file_msg(protocol::FileChunk{
                                base::Uuid::random_v4(), 0, false, {'a', 'b', 'c'}, std::nullopt}),
                            file_msg(protocol::FileComplete{id, "", 0})});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].sequence(), 4u);
  const auto* verdict = file_of(ok[0], keep);
  ASSERT_TRUE(verdict && std::holds_alternative<protocol::FileComplete>(*verdict));
  EXPECT_EQ(std::get<protocol::FileComplete>(*verdict),
            (protocol::FileComplete{id, blake3_of("abc"), 3}));
  EXPECT_EQ(read_text(dir / "ok.txt"), "abc");
  EXPECT_TRUE(audit_with(
      *host_, fmt::format("completed upload (transfer_id={}, bytes=3)", id.to_string())));

  // A first chunk at offset 5.
  auto skipped = exchange(
      conn, {start(id, "skip", 0), file_msg(protocol::FileChunk{id, 5, false, {1}, std::nullopt})});
  EXPECT_EQ(error_text(skipped, 3), "transfer offset mismatch: expected 0, got 5");

  // A chunk that inflates past 4 MiB.
  const base::Bytes zeros(4 * 1024 * 1024 + 1, 0);
  auto bomb = services::file_transfer::zstd_compress(zeros);
  ASSERT_TRUE(bomb);
  auto bombed = exchange(conn, {start(id, "bomb", 0),
                                file_msg(protocol::FileChunk{id, 0, true, *bomb, std::nullopt})});
  EXPECT_EQ(error_text(bombed, 3),
            "zstd compression/decompression failed: zstd chunk exceeded maximum uncompressed size "
            "limit (4194304 bytes)");

  // Fewer bytes than announced; a digest that does not match.
  auto short_one = exchange(
      conn, {start(id, "short", 5), file_msg(protocol::FileChunk{id, 0, false, {1}, std::nullopt}),
             file_msg(protocol::FileComplete{id, "", 0})});
  EXPECT_EQ(error_text(short_one, 4), "transfer offset mismatch: expected 5, got 1");
  auto wrong = exchange(conn, {start(id, "wrong", 0, std::string(64, 'a')),
                               file_msg(protocol::FileChunk{id, 0, false, {1}, std::nullopt}),
                               file_msg(protocol::FileComplete{id, "", 0})});
  EXPECT_THAT(error_text(wrong, 4), StartsWith("BLAKE3 checksum mismatch: expected aaaa"));

  // A target that is a folder is refused at the start.
  auto folder = exchange(conn, {file_msg(protocol::StartUpload{id, dir.string(), 0, 0, "", true})});
  EXPECT_EQ(error_text(folder, 2),
            "invalid path: path is a directory, not a file: " + dir.string());

  // A complete without start_upload, and a stream that ends before complete, get no answer.
  EXPECT_TRUE(exchange(conn, {file_msg(protocol::FileComplete{id, "", 0})}).empty());
  EXPECT_TRUE(exchange(conn,
                       {start(id, "cut", 0),
                        file_msg(protocol::FileChunk{id, 0, false, {1}, std::nullopt})},
                       true)
                  .empty());
  EXPECT_TRUE(wait_until([&] { return host_->file_service->active_uploads() == 0; }));
  // The upload leaves the list before its part file goes.
  EXPECT_TRUE(wait_until([&] { return part_files(dir).empty(); })) << part_files(dir).size();
  for (const char* name : {"skip", "bomb", "short", "wrong", "cut"})
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  auto inbound = host_->sessions().inbound().entries().front().second;
  EXPECT_TRUE(wait_until([&] { return inbound->in_flight_streams->load() == 0; }));
}

// ---- uploads

TEST_F(FileStreamsTest, AFolderUploadsAndDownloadsBackUnchanged) {
  start_pair();
  const auto sid = connect(SessionMode::File);
  const fs::path top = root_ / "local" / "top";
  fs::create_directories(top / "l1" / "l2");
  write_text(top / "a.txt", "alpha");
  write_text(top / "empty", "");
  write_text(top / "l1" / "l2" / "deep.bin", random_bytes(400'000, 4));
  fs::create_symlink(top / "a.txt", top / "link");
  const fs::path host_dir = root_ / "host-up";
  fs::create_directories(host_dir);

  EventLog up;
  auto sent = run(viewer_->remote_upload_paths(sid, {top}, host_dir.string(), up.callback()), 20s);
  ASSERT_TRUE(sent && *sent) << (sent && !*sent ? (*sent).error().message() : "timed out");
  EXPECT_EQ((*sent)->failed, 0u);
  EXPECT_EQ((*sent)->succeeded, 3u);
  EXPECT_TRUE(up.queued_first(3));
  for (const auto& item : (*sent)->items) {
    EXPECT_EQ(item.target_path, (host_dir / item.file_name).string());
    EXPECT_EQ(item.blake3, digest_of(root_ / "local" / item.file_name)) << item.file_name;
  }
  EXPECT_FALSE(fs::exists(host_dir / "top" / "link"));
  const auto active = up.with_status(TransferStatus::Active);
  ASSERT_FALSE(active.empty());
  EXPECT_EQ(active.back().bytes_transferred, active.back().total_bytes);

  EventLog down;
  auto back = run(viewer_->download_remote_items(sid, {{(host_dir / "top").string(), true, 0}},
                                                 root_ / "back", down.callback()),
                  20s);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->failed, 0u);
  for (const char* rel : {"a.txt", "empty", "l1/l2/deep.bin"}) {
    EXPECT_EQ(digest_of(root_ / "back" / "top" / rel), digest_of(top / rel)) << rel;
  }
  EXPECT_EQ(viewer_in_flight(sid)->load(), 0u);
}

TEST_F(FileStreamsTest, UploadFailuresAreReportedPerFile) {
  start_pair();
  const auto sid = connect(SessionMode::Control);
  const fs::path local = root_ / "local";
  fs::create_directories(local);
  write_text(local / "x", "x");
  write_text(local / "y", "y");
  write_text(local / "none", "");
  const fs::path host_dir = root_ / "host-dir";
  fs::create_directories(host_dir / "x");

  // A target that is a folder on the host fails that file; the next one is still sent.
  EventLog log;
  auto batch = run(viewer_->remote_upload_paths(sid, {local / "x", local / "y"}, host_dir.string(),
                                                log.callback()));
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ((*batch)->failed, 1u);
  EXPECT_EQ((*batch)->items[0].error, "IPC error: invalid path: path is a directory, not a file: " +
                                          (host_dir / "x").string());
  EXPECT_EQ(read_text(host_dir / "y"), "y");
  ASSERT_EQ(log.with_status(TransferStatus::Error).size(), 1u);

  // An empty remote folder means the host's Desktop; an empty file arrives empty.
  auto desk = run(viewer_->remote_upload_paths(sid, {local / "none"}, " ", nullptr));
  ASSERT_TRUE(desk && *desk);
  EXPECT_EQ((*desk)->succeeded, 1u);
  EXPECT_EQ((*desk)->items[0].target_path, "~/Desktop/none");
  ASSERT_TRUE(fs::exists(root_ / "home" / "Desktop" / "none"));
  EXPECT_EQ(fs::file_size(root_ / "home" / "Desktop" / "none"), 0u);
  EXPECT_EQ(error_of_upload(sid, {root_ / "local" / "nothing-here"}),
            "IPC error: 无法访问本地路径 " + (root_ / "local" / "nothing-here").string() +
                ": No such file or directory");
  fs::create_directories(local / "hollow");
  EXPECT_EQ(error_of_upload(sid, {local / "hollow"}),
            "IPC error: 未找到可上传的文件（空目录或无效路径）");

  // A large upload the host refuses at once ends with the host's reason, never stuck on a full
  // stream window.
  write_text(local / "big", random_bytes(24 << 20, 5));
  auto refused =
      run(viewer_->remote_upload_file(sid, local / "big", (host_dir / "x").string()), 20s);
  ASSERT_TRUE(refused) << "the refused upload hung";
  ASSERT_FALSE(*refused);
  EXPECT_THAT((*refused).error().message(), HasSubstr("invalid path: path is a directory"));

  // A file that grows after it was hashed is refused by the host's size check.
  const std::string five_pieces = random_bytes(5 * live::kUploadPieceSize, 6);
  write_text(local / "grows", five_pieces);
  bool grown = false;
  UploadProgressCallback grow = [&](std::uint64_t, std::uint64_t) {
    if (std::exchange(grown, true)) return;
    std::ofstream(local / "grows", std::ios::app) << "more";
  };
  auto changed = run(viewer_->remote_upload_file_with_progress(
      sid, local / "grows", (host_dir / "grows").string(), grow));
  ASSERT_TRUE(changed && !*changed);
  EXPECT_EQ((*changed).error().message(),
            fmt::format("IPC error: transfer offset mismatch: expected {}, got {}",
                        five_pieces.size(), five_pieces.size() + 4));
  EXPECT_FALSE(fs::exists(host_dir / "grows"));
  EXPECT_THAT(part_files(host_dir), ::testing::IsEmpty());
}

TEST_F(FileStreamsTest, AnUploadWaitsForTheVerdictWithinItsLimit) {
  auto script = std::make_shared<Script>();
  const auto sid = scripted_session(script);
  write_text(root_ / "empty", "");
  auto silent = run(viewer_->remote_upload_file(sid, root_ / "empty", "/anywhere"));
  ASSERT_TRUE(silent && !*silent);
  EXPECT_EQ((*silent).error().message(), "IPC error: 等待远端校验超时");
  // An empty file is a start and a complete, with no chunk between.
  EXPECT_THAT(script->upload_seen(), ::testing::ElementsAre("start", "complete"));
  auto missing = run(viewer_->remote_upload_file(sid, root_ / "missing", "/anywhere"));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ((*missing).error().kind(), DaemonError::Kind::Io);
  fs::create_directories(root_ / "folder");
  auto folder = run(viewer_->remote_upload_file(sid, root_ / "folder", "/anywhere"));
  ASSERT_TRUE(folder && !*folder);
  EXPECT_EQ((*folder).error().message(),
            "IPC error: 本地路径不是普通文件: " + (root_ / "folder").string());
  EXPECT_EQ(viewer_in_flight(sid)->load(), 0u);
}

// ---- viewer against a scripted host

TEST_F(FileStreamsTest, TheViewerChecksWhatAHostSends) {
  auto script = std::make_shared<Script>();
  const auto sid = scripted_session(script);
  const fs::path dl = root_ / "dl";
  EventLog log;

  // A digest mismatch fails that file alone and leaves nothing behind.
  auto batch = run(viewer_->download_remote_items(sid, {{"/bad", false, 13}, {"/good", false, 14}},
                                                  dl, log.callback()));
  ASSERT_TRUE(batch && *batch) << (batch && !*batch ? (*batch).error().message() : "");
  EXPECT_EQ((*batch)->failed, 1u);
  EXPECT_EQ((*batch)->succeeded, 1u);
  const std::string bad_digest = blake3_of("scripted /bad");
  EXPECT_EQ((*batch)->items[0].error, "IPC error: BLAKE3 校验失败: expected " +
                                          std::string(64, 'f') + ", actual " + bad_digest);
  EXPECT_EQ(log.with_status(TransferStatus::Error).size(), 1u);
  EXPECT_FALSE(fs::exists(dl / "bad"));
  EXPECT_EQ(read_text(dl / "good"), "scripted /good");
  EXPECT_THAT(part_files(dl), ::testing::IsEmpty());

  // Silence, and answers of the wrong kind.
  const auto error_of = [](const auto& r) {
    return r && !*r ? (*r).error().message() : std::string("<no error>");
  };
  EXPECT_EQ(error_of(run(viewer_->remote_download_file(sid, "/silent", dl / "s"))),
            "IPC error: 下载分片超时");
  EXPECT_THAT(error_of(run(viewer_->remote_download_file(sid, "/unexpected", dl / "u"))),
              StartsWith("IPC error: 意外下载消息: {\"ch\":\"file\""));
  EXPECT_THAT(part_files(dl), ::testing::IsEmpty());
  EXPECT_EQ(error_of(run(viewer_->remote_list_dir(sid, "/silent"))), "IPC error: 读取远端目录超时");
  EXPECT_THAT(error_of(run(viewer_->remote_list_dir(sid, "/odd"))),
              StartsWith("IPC error: 意外文件响应: "));

  // A host that answers "~" as asked: the first entry tells the folder.
  auto home = run(viewer_->remote_list_dir_info(sid, "~"));
  ASSERT_TRUE(home && *home);
  EXPECT_EQ((*home)->path, "/home/x");
  auto empty = run(viewer_->remote_list_dir_info(sid, "~/nothing"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->path, "~/nothing");
  EXPECT_EQ(viewer_in_flight(sid)->load(), 0u);
}

TEST_F(FileStreamsTest, AFileNeverGrowsPastItsListedSize) {
  auto script = std::make_shared<Script>();
  const auto sid = scripted_session(script);
  const fs::path dl = root_ / "dl";
  EventLog log;
  const std::uint64_t listed = scripted_content("/grow").size();
  // The host sends twice what it listed; a file that shrank since its listing is fine.
  auto batch = run(viewer_->download_remote_items(
      sid, {{"/grow", false, listed}, {"/shrunk", false, 100}}, dl, log.callback()));
  ASSERT_TRUE(batch && *batch) << (batch && !*batch ? (*batch).error().message() : "");
  ASSERT_EQ((*batch)->items.size(), 2u);
  EXPECT_EQ((*batch)->items[0].error,
            fmt::format("IPC error: 远端文件超出其列出的大小 ({} 字节)", listed));
  EXPECT_FALSE(fs::exists(dl / "grow"));
  EXPECT_THAT(part_files(dl), ::testing::IsEmpty());
  const auto grow_id = (*batch)->items[0].transfer_id;
  for (const auto& e : log.with_status(TransferStatus::Active)) {
    if (e.transfer_id == grow_id) {
      EXPECT_LE(e.bytes_transferred, listed);
    }
  }

  const std::uint64_t got = scripted_content("/shrunk").size();
  EXPECT_EQ((*batch)->items[1].bytes, got);
  EXPECT_EQ(read_text(dl / "shrunk"), scripted_content("/shrunk"));
  // The last progress of a file tells what arrived, not what was listed.
  std::optional<FileTransferProgressEvent> last;
  for (const auto& e : log.with_status(TransferStatus::Active)) {
    if (e.transfer_id == (*batch)->items[1].transfer_id) last = e;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes_transferred, got);
  EXPECT_EQ(last->total_bytes, got);
}

// What the host tells when a download opens decides, not a listing: files under /proc list 0
// bytes, and an older listing may be short of the file. Nothing past what it told is kept.
TEST_F(FileStreamsTest, ADownloadTakesTheLengthTheHostToldAtItsOpen) {
  auto script = std::make_shared<Script>();
  const auto sid = scripted_session(script);
  const fs::path dl = root_ / "dl";
  const std::string once = scripted_content("/announced");
  auto batch = run(viewer_->download_remote_items(
      sid, {{"/announced", false, once.size()}, {"/overrun", false, 0}}, dl, nullptr));
  ASSERT_TRUE(batch && *batch) << (batch && !*batch ? (*batch).error().message() : "");
  ASSERT_EQ((*batch)->items.size(), 2u);
  EXPECT_EQ((*batch)->items[0].error, std::nullopt);
  EXPECT_EQ(read_text(dl / "announced"), once + once);
  EXPECT_EQ((*batch)->items[1].error, fmt::format("IPC error: 远端文件超出其列出的大小 ({} 字节)",
                                                  scripted_content("/overrun").size()));
  EXPECT_FALSE(fs::exists(dl / "overrun"));
  EXPECT_THAT(part_files(dl), ::testing::IsEmpty());
}

// A real host's files under /proc, listed as empty, download whole; an empty file stays empty.
TEST_F(FileStreamsTest, PseudoFilesListedAsEmptyDownloadWhole) {
  start_pair();
  const auto sid = connect(SessionMode::File);
  auto proc = run(viewer_->remote_list_dir(sid, "/proc"));
  ASSERT_TRUE(proc && *proc) << (proc && !*proc ? (*proc).error().message() : "timed out");
  const auto cpuinfo = std::find_if((*proc)->begin(), (*proc)->end(),
                                    [](const auto& e) { return e.name == "cpuinfo"; });
  if (cpuinfo == (*proc)->end()) GTEST_SKIP() << "no /proc/cpuinfo here";
  EXPECT_EQ(cpuinfo->size, 0u) << "the kernel lists its pseudo files as empty";
  write_text(root_ / "empty", "");
  const fs::path dl = root_ / "dl";
  auto batch = run(
      viewer_->download_remote_items(
          sid, {{"/proc/cpuinfo", false, 0}, {(root_ / "empty").string(), false, 0}}, dl, nullptr),
      20s);
  ASSERT_TRUE(batch && *batch) << (batch && !*batch ? (*batch).error().message() : "timed out");
  ASSERT_EQ((*batch)->succeeded, 2u) << (*batch)->items[0].error.value_or("");
  const std::string text = read_text(dl / "cpuinfo");
  EXPECT_THAT(text, HasSubstr("processor"));
  EXPECT_EQ((*batch)->items[0].bytes, text.size());
  EXPECT_EQ(digest_of(dl / "cpuinfo"), (*batch)->items[0].blake3.value_or(""));
  EXPECT_TRUE(fs::exists(dl / "empty"));
  EXPECT_EQ(fs::file_size(dl / "empty"), 0u);

  // The single-file download, bounded by nothing but the host's word, gets it all the same.
  auto single = run(viewer_->remote_download_file(sid, "/proc/cpuinfo", dl / "again"));
  ASSERT_TRUE(single && *single) << (single && !*single ? (*single).error().message() : "");
  EXPECT_THAT(read_text(dl / "again"), HasSubstr("processor"));
  EXPECT_THAT(part_files(dl), ::testing::IsEmpty());
}

TEST_F(FileStreamsTest, PlanningFailsBeforeAnythingIsCopied) {
  auto script = std::make_shared<Script>();
  const auto sid = scripted_session(script, 20s);
  const fs::path dl = root_ / "dl";
  const auto plan = [&](std::vector<RemoteDownloadSpec> items) {
    auto r = run(viewer_->download_remote_items(sid, std::move(items), dl, nullptr), 30s);
    return r && !*r ? (*r).error().message() : std::string("<no error>");
  };
  std::string deepest = "/r";
  for (int i = 0; i < 32; ++i) deepest += "/d";
  EXPECT_EQ(plan({{"/r", true, 0}}), "IPC error: 远端目录嵌套超过最大深度 (32): " + deepest);
  EXPECT_TRUE(fs::is_directory(dl / "r" / fs::path(deepest.substr(3)).parent_path()));
  EXPECT_EQ(plan({{"/many", true, 0}}), "IPC error: 单次拖拽下载文件数超过上限 (10000)");
  EXPECT_EQ(plan({{"/", true, 0}}), "IPC error: 非法路径名称段: \"\"");
  EXPECT_EQ(plan({{"/x/..", false, 0}}), "IPC error: 非法路径名称段: \"..\"");
  EXPECT_EQ(plan({}), "IPC error: 未选择任何远端文件或目录");
  EXPECT_TRUE(script->asked().empty());

  // Names no local file may take are skipped inside a folder.
  auto names = run(viewer_->download_remote_items(sid, {{"/names", true, 0}}, dl, nullptr));
  ASSERT_TRUE(names && *names);
  EXPECT_EQ((*names)->succeeded, 1u);
  EXPECT_THAT(script->asked(), ::testing::ElementsAre("/names/ok"));
}

}  // namespace
}  // namespace tarnwick::engine
