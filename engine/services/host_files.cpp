// Host side of file streams: one listing, upload or download per stream, all disk work through
// the file-transfer service. The service's calls run on threads of their own one at a time: each
// switches to the host's file identity on its own thread and back before it returns, so no switch
// ever spans a suspension; a large resume prefix, a huge directory or a slow disk never holds an
// I/O thread that every session shares, nor the blocking pool that admission and capture need;
// and one session holds at most kFileJobsPerSession of those threads, so a disk that never
// answers one session's requests leaves the others theirs. Every step, an upload's abort too,
// takes one of its session's slots, and is handed to the threads only once one is free: no
// request waits past its deadline, for its session or for the threads. An upload waiting for the
// turn of a file that another replacement writes into holds none of them meanwhile.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "base/async.hpp"
#include "engine/audit.hpp"
#include "engine/services/files.hpp"
#include "engine/session/session.hpp"
#include "protocol/wire.hpp"
#include "services/file_transfer.hpp"
#include "storage/db.hpp"
#include "transport/session/async_queue.hpp"

namespace tarnwick::engine::live {
namespace {

namespace asio = boost::asio;
using protocol::FileTransferMsg;
using protocol::SessionMode;
using protocol::WireMessage;
using services::FileTransferService;
using services::ServiceError;
using services::ServiceResult;
using transport::TransportError;
using transport::TransportResult;

constexpr std::string_view kModeForbidsFiles = "当前会话模式禁止文件传输";

// Frame sequence numbers of the host's replies.
constexpr std::uint64_t kReplySeq = 2;  // listing, refusal, start failure, first download frame
constexpr std::uint64_t kChunkErrorSeq = 3;  // a failure while an upload's chunks arrive
constexpr std::uint64_t kVerdictSeq = 4;     // the answer to an upload's complete
constexpr std::size_t kDownloadAhead = 4;    // compressed chunks queued ahead of the network

using FilesPtr = std::shared_ptr<FileTransferService>;
using FrameQueue = transport::BoundedQueue<base::SharedBytes>;

// Never destroyed: a thread stuck in a read of a disk that never answers would hold up the
// program's exit in the pool's destructor.
asio::thread_pool& file_pool() {
  static auto* pool = new asio::thread_pool(kFileThreads);
  return *pool;
}

ServiceError session_busy() {
  return ServiceError::io(std::make_error_code(std::errc::device_or_resource_busy),
                          "this session's other file requests hold all of its file threads; "
                          "try again once one has finished");
}

ServiceError host_busy() {
  return ServiceError::io(std::make_error_code(std::errc::device_or_resource_busy),
                          "other sessions' file requests hold all of the host's file threads; "
                          "try again once one has finished");
}

// The file threads themselves, shared by every session: work is handed to them only once one is
// free, so no request waits in their queue past its deadline.
LookupSlots& host_file_slots() {
  static auto* slots = new LookupSlots;  // never destroyed, like the pool
  return *slots;
}

// Takes one of `slots` (at most `limit` in use) by `deadline`; false when none came free.
base::Task<bool> take_slot(LookupSlots& slots, std::size_t limit,
                           std::chrono::steady_clock::time_point deadline) {
  // Read before each try, so a slot given back between the try and the wait is not missed.
  std::uint64_t seen = slots.freed.version();
  while (!slots.try_take(limit)) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return false;
    auto freed = co_await base::with_timeout(slots.freed.changed(seen), left);
    if (!freed) co_return false;
  }
  co_return true;
}

struct GiveBack {
  LookupSlots* slots;
  ~GiveBack() {
    if (slots != nullptr) slots->give_back();
  }
};

// Runs `job` (which returns a ServiceResult) on the file threads once one of the session's slots
// and one of the threads are free; refused when they do not free up in time.
template <class F>
base::Task<std::invoke_result_t<F&>> file_job(const HostFileStreamContext& ctx, F job) {
  const auto deadline = std::chrono::steady_clock::now() + ctx.timing.host_file_slot;
  std::shared_ptr<LookupSlots> slots = ctx.file_work;
  if (slots) {
    const bool taken = co_await take_slot(*slots, kFileJobsPerSession, deadline);
    if (!taken) co_return std::unexpected(session_busy());
  }
  GiveBack session_slot{slots.get()};
  const bool thread = co_await take_slot(host_file_slots(), kFileThreads, deadline);
  if (!thread) co_return std::unexpected(host_busy());
  GiveBack thread_slot{&host_file_slots()};
  // The job ends before spawn_blocking_on returns, however the caller is cancelled.
  co_return co_await base::spawn_blocking_on(file_pool(), std::move(job));
}

bool mode_allows_files(SessionMode mode) {
  return mode == SessionMode::Control || mode == SessionMode::File || mode == SessionMode::Terminal;
}

WireMessage file_message(FileTransferMsg msg) { return WireMessage{std::move(msg)}; }

protocol::FileError transfer_error(const base::Uuid& transfer_id, std::string message) {
  protocol::FileError e;
  e.transfer_id = transfer_id;
  e.message = std::move(message);
  return e;
}

// The refusal of a request in a mode without files carries the ids of what was refused.
protocol::FileError mode_refusal(const FileTransferMsg& msg) {
  protocol::FileError e;
  e.message = std::string(kModeForbidsFiles);
  std::visit(
      [&e](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, protocol::ListDir> ||
                      std::is_same_v<M, protocol::DirListing>) {
          e.req_id = m.req_id;
        } else if constexpr (std::is_same_v<M, protocol::FileError>) {
          e.req_id = m.req_id;
          e.transfer_id = m.transfer_id;
        } else {
          e.transfer_id = m.transfer_id;
        }
      },
      static_cast<const FileTransferMsg::variant&>(msg));
  return e;
}

// Encoded off the reactor; a message too large for one frame is the protocol's error.
base::Task<TransportResult<base::SharedBytes>> encode_frame(WireMessage msg, std::uint64_t seq) {
  // Lambdas handed to spawn_blocking are named first: g++ 12 destroys a temporary twice there.
  auto job = [msg = std::move(msg), seq]() -> TransportResult<base::SharedBytes> {
    auto frame = msg.to_wire_frame(seq);
    if (!frame) return std::unexpected(TransportError(frame.error()));
    return frame->encode();
  };
  co_return co_await base::spawn_blocking(std::move(job));
}

base::Task<void> reply(transport::ServiceStream& stream, FileTransferMsg msg, std::uint64_t seq) {
  auto sent = co_await send_message_off_reactor(stream.send, file_message(std::move(msg)), seq);
  (void)sent;  // a peer that is gone gets no answer
}

base::Task<ServiceResult<void>> abort_upload_once(const HostFileStreamContext& ctx,
                                                  const base::Uuid& id) {
  auto job = [files = ctx.files, id]() -> ServiceResult<void> {
    files->abort_upload(id);
    return {};
  };
  co_return co_await file_job(ctx, std::move(job));
}

// Drops the upload `id` as any file work is done, with one of its session's slots, however long
// the session's other requests (stuck on a disk that does not answer, as this would be) hold
// them: no thread is held and nobody waits on it meanwhile.
base::Task<void> abort_upload_job(HostFileStreamContext ctx, base::Uuid id) {
  // Each round waits: never a spin, however short the configured wait.
  ctx.timing.host_file_slot = std::max(ctx.timing.host_file_slot, std::chrono::milliseconds(1000));
  for (;;) {
    auto done = co_await abort_upload_once(ctx, id);
    if (done) co_return;
    const auto* io = done.error().io_error();
    if (io == nullptr || io->code != std::errc::device_or_resource_busy) co_return;
  }
}

// Aborts its upload unless disarmed: whatever ends the stream, no partial file stays.
class UploadAbortGuard {
 public:
  UploadAbortGuard(const HostFileStreamContext& ctx, const base::Uuid& id,
                   asio::any_io_executor executor)
      : ctx_(ctx), id_(id), executor_(std::move(executor)) {}
  UploadAbortGuard(const UploadAbortGuard&) = delete;
  UploadAbortGuard& operator=(const UploadAbortGuard&) = delete;
  ~UploadAbortGuard() {
    if (disarmed_) return;
    // The stream's task is going (its session torn down): the abort goes on without it.
    try {
      asio::co_spawn(executor_, abort_upload_job(std::move(ctx_), id_), asio::detached);
    } catch (...) {  // nothing left to run it: the service drops the upload when it goes
    }
  }
  void disarm() { disarmed_ = true; }
  // The abort done before the handler goes on (its outcome is visible when the stream ends), or,
  // when no slot frees up in time, going on without it.
  base::Task<void> abort_now() {
    disarmed_ = true;
    auto done = co_await abort_upload_once(ctx_, id_);
    if (!done) asio::co_spawn(executor_, abort_upload_job(ctx_, id_), asio::detached);
  }

 private:
  HostFileStreamContext ctx_;
  base::Uuid id_;
  asio::any_io_executor executor_;
  bool disarmed_ = false;
};

// Decodes, paces, then writes one chunk into the upload `id` (the chunk's own id is not used).
base::Task<ServiceResult<void>> apply_upload_chunk(const HostFileStreamContext& ctx,
                                                   const base::Uuid& id,
                                                   protocol::FileChunk chunk) {
  const FilesPtr& files = ctx.files;
  const std::uint64_t offset = chunk.offset;
  auto decode = [c = std::move(chunk)]() mutable -> ServiceResult<base::Bytes> {
    if (!c.compressed) return std::move(c.data);
    return services::file_transfer::bounded_zstd_decompress(
        c.data, services::file_transfer::kMaxDecompressedChunk);
  };
  auto decoded = co_await base::spawn_blocking(std::move(decode));
  if (!decoded) co_return std::unexpected(decoded.error());
  if (auto delay = files->pacer()->try_acquire(decoded->size())) co_await base::sleep_for(*delay);
  auto apply = [files, id, offset, data = std::move(*decoded)] {
    return files->apply_chunk(id, offset, data);
  };
  co_return co_await file_job(ctx, std::move(apply));
}

base::Task<void> serve_listing(transport::ServiceStream& stream, protocol::ListDir req,
                               const HostFileStreamContext& ctx) {
  using Entries = std::vector<protocol::FileEntry>;
  using Listed = std::pair<std::string, Entries>;
  auto list = [files = ctx.files, path = req.path]() -> ServiceResult<Listed> {
    auto shown = files->resolve_dir_display_path(path);
    auto entries = files->list_dir(path);
    // When both failed, the listing's failure is the one told.
    if (!entries) return std::unexpected(std::move(entries).error());
    if (!shown) return std::unexpected(std::move(shown).error());
    return Listed{std::move(*shown), std::move(*entries)};
  };
  auto listed = co_await file_job(ctx, std::move(list));
  const auto fail = [&req](const ServiceError& e) {
    protocol::FileError err;
    err.req_id = req.req_id;
    err.message = e.message();
    return FileTransferMsg{std::move(err)};
  };
  if (!listed) {
    FileTransferMsg err = fail(listed.error());
    co_return co_await reply(stream, std::move(err), kReplySeq);
  }
  auto& [shown, entries] = *listed;
  const std::size_t count = entries.size();
  WireMessage listing = file_message(protocol::DirListing{req.req_id, shown, std::move(entries)});
  auto frame = co_await encode_frame(std::move(listing), kReplySeq);
  if (!frame) {
    // Too many entries for one frame: say so rather than leave the viewer with a broken stream.
    FileTransferMsg err = fail(ServiceError::serialization(frame.error().message()));
    co_return co_await reply(stream, std::move(err), kReplySeq);
  }
  spawn_audit_log(ctx.db, audit::event::kFile, ctx.peer_id, shown, audit::outcome::kOk,
                  fmt::format(audit::msg::kFileListed, count));
  auto sent = co_await stream.send.write_all(*frame);
  (void)sent;
}

// Uploads of the process waiting for a file's turn, and how often all of them together look
// again for other programs' ends.
std::atomic<std::size_t>& waiting_uploads() {
  static std::atomic<std::size_t> count{0};
  return count;
}
constexpr std::size_t kTurnLooksPerSecond = 20;

struct WaitingUpload {
  WaitingUpload() { ++waiting_uploads(); }
  ~WaitingUpload() { --waiting_uploads(); }
  WaitingUpload(const WaitingUpload&) = delete;
  WaitingUpload& operator=(const WaitingUpload&) = delete;
};

// Finishes the upload `id`. While another replacement writes into the file it is written into
// in place, waits for that file's turn without holding a file thread: woken when one of this
// process's replacements ends or the stop begins, and looking again every kInPlaceTurnPoll (less
// often while many wait) for those of other programs, up to kInPlaceReplaceWait. `finished`: the
// service has dropped the upload (it stays registered when no file thread came free).
base::Task<ServiceResult<protocol::FileComplete>> finish_upload_in_turn(
    const HostFileStreamContext& ctx, const base::Uuid& id, bool& finished) {
  const auto until = std::chrono::steady_clock::now() + services::kInPlaceReplaceWait;
  base::Watch<bool> turns = services::in_place_turns();
  std::optional<WaitingUpload> waiting;  // once a try has found the file busy
  for (;;) {
    // Read before each try, so a turn given back between the try and the wait is not missed.
    std::uint64_t seen = turns.version();
    const bool last_try = std::chrono::steady_clock::now() >= until;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto finish = [files = ctx.files, id, last_try, answered] {
      answered->store(true);
      return files->try_finish_upload(id, last_try);
    };
    auto done = co_await file_job(ctx, std::move(finish));
    finished = answered->load();
    // Once waiting, a try that found no file thread free in time (the session's other waits may
    // hold them) leaves the upload whole, for the next one; only the last try's is final.
    if (!done && (finished || !waiting || last_try)) {
      co_return std::unexpected(std::move(done).error());
    }
    if (done && *done) co_return std::move(**done);
    if (!waiting) waiting.emplace();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The more uploads wait, the less often each looks: together they take the file threads
    // about kTurnLooksPerSecond times a second (each at least once a second), so a viewer's many
    // waits leave its session's and the host's threads to its other requests.
    const auto every = std::clamp<std::chrono::milliseconds>(
        std::chrono::milliseconds(1000 * waiting_uploads().load() / kTurnLooksPerSecond),
        services::kInPlaceTurnPoll, std::chrono::milliseconds(1000));
    const auto nap = std::max(std::chrono::milliseconds(1), std::min(left, every));
    (void)co_await base::with_timeout(turns.changed(seen), nap);
  }
}

base::Task<void> serve_upload(transport::ServiceStream& stream, protocol::StartUpload start,
                              const HostFileStreamContext& ctx) {
  const FilesPtr& files = ctx.files;
  const base::Uuid id = start.transfer_id;
  auto begin = [files, start] {
    return files->begin_upload(start.transfer_id, start.remote_path, start.total_bytes,
                               start.resume_offset, start.blake3_hex);
  };
  auto begun = co_await file_job(ctx, std::move(begin));
  if (!begun) {
    FileTransferMsg err = transfer_error(id, begun.error().message());
    co_return co_await reply(stream, std::move(err), kReplySeq);
  }
  auto executor = co_await asio::this_coro::executor;
  UploadAbortGuard guard(ctx, id, std::move(executor));
  for (;;) {
    auto next = co_await base::with_timeout(recv_message_off_reactor(stream.recv),
                                            ctx.timing.host_upload_idle);
    if (!next || !*next) break;
    auto* file = std::get_if<FileTransferMsg>(&**next);
    if (file == nullptr) break;
    if (auto* chunk = std::get_if<protocol::FileChunk>(file)) {
      auto applied = co_await apply_upload_chunk(ctx, id, std::move(*chunk));
      if (applied) continue;
      FileTransferMsg err = transfer_error(id, applied.error().message());
      co_await reply(stream, std::move(err), kChunkErrorSeq);
      break;
    }
    if (!std::holds_alternative<protocol::FileComplete>(*file)) break;
    bool finished = false;
    auto done = co_await finish_upload_in_turn(ctx, id, finished);
    // The service has dropped the upload whatever its outcome; otherwise the guard does.
    if (finished) guard.disarm();
    if (!done) {
      FileTransferMsg err = transfer_error(id, done.error().message());
      co_return co_await reply(stream, std::move(err), kVerdictSeq);
    }
    spawn_audit_log(
        ctx.db, audit::event::kFile, ctx.peer_id, start.remote_path, audit::outcome::kOk,
        fmt::format(audit::msg::kFileUploadCompleted, id.to_string(), start.total_bytes));
    FileTransferMsg verdict = std::move(*done);
    co_return co_await reply(stream, std::move(verdict), kVerdictSeq);
  }
  co_await guard.abort_now();
}

// One chunk of a download as a ready frame: compressed, then encoded.
base::Result<base::SharedBytes, std::string> chunk_frame(const base::Uuid& id, std::uint64_t offset,
                                                         base::ByteView data, std::uint64_t seq,
                                                         std::optional<std::uint64_t> total) {
  auto packed = services::file_transfer::zstd_compress(data);
  if (!packed) return std::unexpected(packed.error().message());
  const WireMessage msg{
      FileTransferMsg{protocol::FileChunk{id, offset, true, std::move(*packed), total}}};
  auto frame = msg.to_wire_frame(seq);
  if (!frame) return std::unexpected(frame.error().message());
  return frame->encode();
}

// Reads, hashes, paces and compresses the file, queueing each encoded frame for the writer. Ends
// after the complete or error frame, or as soon as the writer has gone (the queue is closed).
base::Task<void> produce_download(HostFileStreamContext ctx, protocol::StartDownload req,
                                  std::shared_ptr<FrameQueue> queue) {
  const FilesPtr& files = ctx.files;
  const base::Uuid id = req.transfer_id;
  std::uint64_t seq = kReplySeq;
  // The last frame: complete, or the error that ends the download.
  std::optional<FileTransferMsg> last;
  auto open = [files, req, budget = ctx.unsized_reads] {
    return files->open_download(req.remote_path, req.resume_offset, budget);
  };
  auto opened = co_await file_job(ctx, std::move(open));
  if (!opened) {
    last = transfer_error(id, opened.error().message());
  } else {
    auto reader = std::make_shared<services::DownloadReader>(std::move(*opened));
    std::uint64_t sent = 0;
    while (!last) {
      auto read = [reader] { return reader->read_chunk(); };
      auto piece = co_await file_job(ctx, std::move(read));
      if (!piece) {
        last = transfer_error(id, piece.error().message());
        break;
      }
      if (piece->empty()) {
        last = protocol::FileComplete{id, reader->digest_hex(), sent};
        break;
      }
      const std::uint64_t n = piece->size();
      if (auto delay = files->pacer()->try_acquire(n)) co_await base::sleep_for(*delay);
      // The first chunk tells the viewer how long the file is: a listing may have said 0 (files
      // under /proc and /sys) or a size the file has since left.
      std::optional<std::uint64_t> total;
      if (sent == 0) total = reader->announced_size();
      auto pack = [data = std::move(*piece), id, offset = reader->offset() - n, seq, total] {
        return chunk_frame(id, offset, data, seq, total);
      };
      auto frame = co_await base::spawn_blocking(std::move(pack));
      if (!frame) {
        last = transfer_error(id, services::ServiceError::compression(frame.error()).message());
        break;
      }
      const bool queued = co_await queue->push(std::move(*frame));
      if (!queued) co_return;  // the writer has gone
      ++seq;
      sent += n;
    }
  }
  WireMessage msg = file_message(std::move(*last));
  auto frame = co_await encode_frame(std::move(msg), seq);
  if (frame) {
    const bool queued = co_await queue->push(std::move(*frame));
    (void)queued;
  }
  queue->close();
}

// Sends what the producer queues; a failed send closes the queue, which stops the producer.
base::Task<void> write_download(transport::ServiceSendStream& send,
                                std::shared_ptr<FrameQueue> queue) {
  while (auto frame = co_await queue->pop()) {
    if (!co_await send.write_all(*frame)) break;
  }
  queue->close();
}

base::Task<void> serve_download(transport::ServiceStream& stream, protocol::StartDownload req,
                                const HostFileStreamContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  spawn_audit_log(ctx.db, audit::event::kFile, ctx.peer_id, req.remote_path, audit::outcome::kOk,
                  fmt::format(audit::msg::kFileDownloadStarted, req.transfer_id.to_string(),
                              req.resume_offset));
  auto queue = std::make_shared<FrameQueue>(kDownloadAhead);
  co_await (produce_download(ctx, std::move(req), queue) && write_download(stream.send, queue));
}

}  // namespace

base::Task<TransportResult<WireMessage>> recv_message_off_reactor(
    transport::ServiceRecvStream& recv) {
  TW_CO_TRY_ASSIGN(protocol::WireFrame frame, co_await transport::recv_service_frame(recv));
  auto decode = [frame = std::move(frame)]() -> TransportResult<WireMessage> {
    auto msg = WireMessage::from_wire_frame(frame);
    if (!msg) return std::unexpected(TransportError(msg.error()));
    return std::move(*msg);
  };
  co_return co_await base::spawn_blocking(std::move(decode));
}

base::Task<TransportResult<void>> send_message_off_reactor(transport::ServiceSendStream& send,
                                                           WireMessage msg, std::uint64_t seq) {
  TW_CO_TRY_ASSIGN(base::SharedBytes frame, co_await encode_frame(std::move(msg), seq));
  co_return co_await send.write_all(frame);
}

base::Task<void> handle_host_file_stream(transport::ServiceStream& stream, FileTransferMsg first,
                                         HostFileStreamContext ctx) {
  if (!mode_allows_files(ctx.mode)) {
    const std::string note =
        fmt::format(audit::msg::kFileModeForbidden, protocol::display_text(ctx.mode));
    auto append = [db = ctx.db, peer = ctx.peer_id, note] {
      (void)db->append_audit_log(audit::event::kFile, peer, std::nullopt, audit::outcome::kDenied,
                                 note);
    };
    co_await base::spawn_blocking(std::move(append));
    FileTransferMsg refusal = mode_refusal(first);
    co_return co_await reply(stream, std::move(refusal), kReplySeq);
  }
  if (auto* list = std::get_if<protocol::ListDir>(&first)) {
    co_await serve_listing(stream, std::move(*list), ctx);
  } else if (auto* up = std::get_if<protocol::StartUpload>(&first)) {
    co_await serve_upload(stream, std::move(*up), ctx);
  } else if (auto* down = std::get_if<protocol::StartDownload>(&first)) {
    co_await serve_download(stream, std::move(*down), ctx);
  }
}

}  // namespace tarnwick::engine::live
