// Viewer side of file streams: listings of a host's folders, downloads of files and trees into a
// local folder, uploads of dropped files and folders. Each request has a stream of its own and
// raises the session's in-flight count while it runs. Local disk work, hashing, compression and
// the JSON of chunks run on the blocking pool, one step at a time.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/blake3.hpp"
#include "base/hex.hpp"
#include "base/unique_fd.hpp"
#include "engine/engine.hpp"
#include "engine/services/files.hpp"
#include "protocol/url.hpp"
#include "protocol/wire.hpp"
#include "services/file_transfer.hpp"

namespace tarnwick::engine {
namespace {

namespace fs = std::filesystem;
using protocol::FileTransferMsg;
using protocol::WireMessage;
using transport::TransportResult;

// Listing
constexpr std::string_view kOpenFileStreamFailed = "打开文件流失败: {}";
constexpr std::string_view kListRequestFailed = "请求远端目录失败: {}";
constexpr std::string_view kListTimeout = "读取远端目录超时";
constexpr std::string_view kListReadFailed = "读取远端目录失败: {}";
constexpr std::string_view kUnexpectedFileReply = "意外文件响应: {}";
// Downloads
constexpr std::string_view kNothingSelected = "未选择任何远端文件或目录";
constexpr std::string_view kRemoteTooDeep = "远端目录嵌套超过最大深度 ({}): {}";
constexpr std::string_view kTooManyDownloads = "单次拖拽下载文件数超过上限 ({})";
constexpr std::string_view kTooManyDirectories = "单次拖拽下载目录数超过上限 ({})";
constexpr std::string_view kOpenDownloadFailed = "打开下载流失败: {}";
constexpr std::string_view kDownloadRequestFailed = "发送下载请求失败: {}";
constexpr std::string_view kChunkTimeout = "下载分片超时";
constexpr std::string_view kChunkReadFailed = "读取下载分片失败: {}";
constexpr std::string_view kDecompressFailed = "zstd 解压失败: {}";
constexpr std::string_view kDigestMismatch = "BLAKE3 校验失败: expected {}, actual {}";
constexpr std::string_view kUnexpectedDownload = "意外下载消息: {}";
constexpr std::string_view kBeyondAnnouncedSize = "远端文件超出其列出的大小 ({} 字节)";
// Uploads
constexpr std::string_view kNothingToUpload = "未找到可上传的文件（空目录或无效路径）";
constexpr std::string_view kNotRegularFile = "本地路径不是普通文件: {}";
constexpr std::string_view kHashTaskFailed = "计算本地文件摘要任务失败: {}";
constexpr std::string_view kOpenUploadFailed = "打开上传流失败: {}";
constexpr std::string_view kUploadHeaderFailed = "发送上传头失败: {}";
constexpr std::string_view kCompressFailed = "zstd 压缩失败: {}";
constexpr std::string_view kUploadChunkFailed = "发送上传分片失败: {}";
constexpr std::string_view kUploadCompleteFailed = "发送上传完成确认失败: {}";
constexpr std::string_view kVerdictTimeout = "等待远端校验超时";
constexpr std::string_view kVerdictReadFailed = "读取远端校验失败: {}";
constexpr std::string_view kUnexpectedVerdict = "意外上传响应: {}";

// The opening request of a stream takes this number; an upload's chunks and its complete count on
// from it.
constexpr std::uint64_t kFirstSeq = 1;
// After a failed send, how long the host's own reason (already on its way) is waited for.
constexpr std::chrono::milliseconds kRefusalGrace{1000};

// `format` is chosen at run time, hence fmt::runtime: fmt then checks it during the call and
// throws on a mismatch. It must need no more than the one string argument, so the texts with two
// placeholders are formatted where they are used.
DaemonError ipc(std::string_view format, std::string_view arg) {
  return DaemonError::ipc(fmt::format(fmt::runtime(format), arg));
}

// For messages, events and the middle part of a temporary name. Bytes that are not UTF-8 may be
// changed, so the result must not be used to open the file again.
std::string lossy_path(const fs::path& p) { return protocol::url::to_utf8_lossy(p.native()); }

DaemonError errno_error(std::string context, int err = errno) {
  return DaemonError::io(std::error_code(err, std::generic_category()), std::move(context));
}

// Hands out a share of the session, so a caller can keep it across its suspensions even when the
// session leaves the registry meanwhile.
DaemonResult<std::shared_ptr<OutboundSession>> find_session(const LiveRemoteEngine& engine,
                                                            const base::Uuid& id) {
  auto s = engine.sessions().outbound().get(id);
  if (!s) {
    return std::unexpected(
        DaemonError::not_found(fmt::format("session {} not found", id.to_string())));
  }
  return std::move(*s);
}

// `failure` must be one of the texts with a single placeholder: a missing connection and a refused
// stream both come out under the caller's sentence, with only the reason differing.
base::Task<DaemonResult<transport::ServiceStream>> open_file_stream(const OutboundSession& session,
                                                                    std::string_view failure) {
  ConnectionPtr conn = session.current_connection();
  if (!conn) co_return std::unexpected(ipc(failure, "connection closed"));
  auto s = co_await conn->open_service_stream(protocol::ChannelId::BulkData);
  if (!s) co_return std::unexpected(ipc(failure, s.error().message()));
  co_return std::move(*s);
}

// One message within `limit`: nullopt when the time ran out.
base::Task<std::optional<TransportResult<WireMessage>>> recv_within(
    transport::ServiceRecvStream& recv, std::chrono::milliseconds limit) {
  // Callers have two layers to test, in this order: the optional tells of the time limit, the
  // result inside it of a transport or decoding error. Only after both may `**reply` be read.
  co_return co_await base::with_timeout(live::recv_message_off_reactor(recv), limit);
}

// Points into `msg`, so it is valid only as long as the message is; null when the message is not
// about files.
const FileTransferMsg* file_of(const WireMessage& msg) {
  return std::get_if<FileTransferMsg>(&msg);
}

// ---- one downloaded file

// The file being received: a temporary file beside the target, deleted unless it was placed.
class LocalDownload {
 public:
  // Takes over a temporary file that already exists: from here on the destructor deletes it unless
  // place() succeeds. The pool's jobs hold shares of the object, so that deletion waits for the
  // last job still using the file.
  LocalDownload(fs::path temp, base::UniqueFd fd, std::optional<std::uint64_t> limit)
      : temp_(std::move(temp)), fd_(std::move(fd)), limit_(limit) {}
  // A copy would delete the same temporary file a second time, perhaps after it was placed.
  LocalDownload(const LocalDownload&) = delete;
  LocalDownload& operator=(const LocalDownload&) = delete;
  // Covers the ways out that skip the explicit discard in download_one, such as an exception or a
  // coroutine destroyed while it waits.
  ~LocalDownload() { discard(); }

  // `limit`: the size the host listed for the file, until its first chunk says how long the file
  // is; the file never grows past it.
  static DaemonResult<std::shared_ptr<LocalDownload>> create(const fs::path& target,
                                                             const base::Uuid& wire_id,
                                                             std::optional<std::uint64_t> limit) {
    // A bare file name has an empty parent: there is no folder to make, and the temporary file is
    // then relative to the working directory, as the target is.
    const fs::path parent = target.parent_path();
    std::error_code ec;
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(DaemonError::io(ec, lossy_path(parent)));
    }
    // The fallback is used for the temporary name only; `target` itself stays as the caller gave
    // it.
    const std::string name = target.has_filename() ? lossy_path(target.filename()) : "download";
    // It lies in the target's own folder because rename() and link() do not work across file
    // systems. The piece of the id keeps two downloads of one name apart: "b.txt" with an id
    // starting 1a2b3c4d is received as ".b.txt.1a2b3c4d.tarnwick.part".
    const fs::path temp =
        parent / fmt::format(".{}.{}.tarnwick.part", name, wire_id.to_string().substr(0, 8));
    // O_TRUNC empties a leftover of the same name, and O_NOFOLLOW makes the open fail on a
    // symbolic link there instead of writing through it. The mode 0666, less the umask, is also
    // what the finished file has, since placing it keeps the same inode.
    base::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(errno_error(lossy_path(temp)));
    return std::make_shared<LocalDownload>(temp, std::move(fd), limit);
  }

  // Read without a lock: receive_download waits for the pool job that writes to end before it
  // asks.
  std::uint64_t written() const { return written_; }

  // A chunk (or the end) of the host's stream; an error ends the download.
  DaemonResult<std::optional<protocol::FileComplete>> absorb(const protocol::WireFrame& frame) {
    // Runs on the blocking pool, so decoding, decompression, hashing and the write of one frame
    // form one job. An empty optional means a chunk was stored and more is expected; a
    // FileComplete means the stream is done and place() is next.
    auto msg = WireMessage::from_wire_frame(frame);
    if (!msg) return std::unexpected(ipc(kChunkReadFailed, msg.error().message()));
    const FileTransferMsg* file = file_of(*msg);
    if (file != nullptr) {
      if (auto* chunk = std::get_if<protocol::FileChunk>(file)) {
        TW_TRY(append(*chunk));
        return std::nullopt;
      }
      if (auto* done = std::get_if<protocol::FileComplete>(file)) return *done;
      if (auto* err = std::get_if<protocol::FileError>(file)) {
        // The host's own words become the error as they stand, without a local prefix.
        return std::unexpected(DaemonError::ipc(err->message));
      }
    }
    return std::unexpected(ipc(kUnexpectedDownload, live::describe_message(*msg)));
  }

  // Checks the host's digest and gives the file its name; returns where it now is.
  DaemonResult<fs::path> place(const std::string& host_digest, const fs::path& target,
                               ExistingLocalFile existing) {
    // No chunk may follow: the descriptor that append() writes to is closed here and the hash is
    // finalized. When a later step fails, the temporary file stays until discard().
    fd_.reset();
    digest_ = base::to_hex(hasher_.finalize());
    // Without a digest from the host nothing is compared, and digest_ just reports what was
    // received. The comparison is of text, so both sides must write their hex digits in the same
    // case.
    if (!host_digest.empty() && host_digest != digest_) {
      return std::unexpected(DaemonError::ipc(fmt::format(kDigestMismatch, host_digest, digest_)));
    }
    if (existing == ExistingLocalFile::replace) {
      // rename() replaces whatever file held the name, in one step.
      if (::rename(temp_.c_str(), target.c_str()) != 0)
        return std::unexpected(errno_error(lossy_path(target)));
      // The temporary name is gone after the rename; the flag keeps discard() from unlinking it.
      placed_ = true;
      return target;
    }
    // A name found free can be taken before the rename reaches it, so choosing and claiming are
    // repeated until a claim succeeds or fails for a reason other than a taken name.
    for (;;) {
      const fs::path name = live::free_local_name(target);
      if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
        placed_ = true;
        return name;
      }
      if (errno == EEXIST) continue;  // taken meanwhile
      // EINVAL is the answer of a file system that lacks the flag, ENOSYS that of a kernel without
      // the call. These two go on to the hard link; other errors end the download.
      if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno_error(lossy_path(name)));
      // No RENAME_NOREPLACE on this file system: a hard link refuses a taken name just as well.
      if (::link(temp_.c_str(), name.c_str()) == 0) {
        // The order matters: discard() unlinks only while placed_ is still false. The data
        // survives, because `name` is by now a second link to the same file.
        discard();
        placed_ = true;
        return name;
      }
      if (errno != EEXIST) return std::unexpected(errno_error(lossy_path(name)));
    }
  }

  // Empty until place() has computed it.
  const std::string& digest() const { return digest_; }

  // May be called repeatedly: the first call closes and unlinks, and setting placed_ turns later
  // ones, the destructor's included, into no-ops.
  void discard() {
    fd_.reset();
    if (!placed_) ::unlink(temp_.c_str());
    placed_ = true;
  }

 private:
  DaemonResult<void> append(const protocol::FileChunk& chunk) {
    // Declared outside the branch because `data` may view it until the write loop ends. An
    // uncompressed chunk is written straight from the message, without a copy.
    base::Bytes unpacked;
    base::ByteView data = chunk.data;
    if (chunk.compressed) {
      // The output is bounded because a small compressed chunk can expand to an enormous one;
      // beyond the bound it is an error.
      auto out = services::file_transfer::bounded_zstd_decompress(
          chunk.data, services::file_transfer::kMaxDecompressedChunk);
      if (!out) return std::unexpected(ipc(kDecompressFailed, out.error().message()));
      unpacked = std::move(*out);
      data = unpacked;
    }
    // The host's own length of the file, told with its first chunk, replaces the listed one: a
    // listing says 0 for the files under /proc and /sys, and may be older than the file.
    if (!announced_seen_) {
      // Set even when the first chunk names no total, so a later chunk cannot move the limit. A
      // file listed with 0 bytes whose first chunk says 4096 may grow to 4096; without a total the
      // listed size stands, and with neither there is no limit.
      announced_seen_ = true;
      if (chunk.total_bytes) limit_ = *chunk.total_bytes;
    }
    // A host that sends more than it said could fill the disk through one file.
    if (limit_ && data.size() > *limit_ - written_) {
      return std::unexpected(
          DaemonError::ipc(fmt::format(fmt::runtime(kBeyondAnnouncedSize), *limit_)));
    }
    // write() may take only part of the data, so the rest is offered again. Hash and count advance
    // by what was actually written, which keeps digest_ a digest of the file's content and not of
    // what was received.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_error(lossy_path(temp_)));
      hasher_.update(data.first(static_cast<std::size_t>(n)));
      written_ += static_cast<std::uint64_t>(n);
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  // The name the file is received under; place() and discard() are what make it go away.
  fs::path temp_;
  base::UniqueFd fd_;
  // Fed in the order of the writes and finalized once, by place().
  base::Blake3Hasher hasher_;
  // The most bytes the file may hold; absent means unbounded.
  std::optional<std::uint64_t> limit_;
  bool announced_seen_ = false;  // the first chunk has been taken
  // Uncompressed bytes in the file; not above limit_ when there is one.
  std::uint64_t written_ = 0;
  std::string digest_;
  // True once there is no temporary file left to delete, which is so after a success and after
  // discard() alike.
  bool placed_ = false;
};

// Bytes written so far, and whether the file is complete.
using WrittenCallback = std::function<void(std::uint64_t, bool)>;

// Takes one frame at a time and waits for its pool job before receiving the next, so chunks reach
// the file in order and a slow disk holds back the reading of the stream. `chunk_limit` bounds the
// wait for a single frame, not the whole download nor the local disk work. On an error the
// temporary file is left for the caller to discard.
base::Task<DaemonResult<TransferredFile>> receive_download(transport::ServiceStream& stream,
                                                           std::shared_ptr<LocalDownload> local,
                                                           fs::path target,
                                                           ExistingLocalFile existing,
                                                           std::chrono::milliseconds chunk_limit,
                                                           const WrittenCallback& on_written) {
  for (;;) {
    auto frame =
        co_await base::with_timeout(transport::recv_service_frame(stream.recv), chunk_limit);
    if (!frame) co_return std::unexpected(DaemonError::ipc(std::string(kChunkTimeout)));
    if (!*frame) co_return std::unexpected(ipc(kChunkReadFailed, frame->error().message()));
    // Lambdas handed to spawn_blocking are named first: g++ 12 destroys a temporary twice there.
    auto absorb = [local, f = std::move(**frame)] { return local->absorb(f); };
    auto step = co_await base::spawn_blocking(std::move(absorb));
    if (!step) co_return std::unexpected(step.error());
    // No FileComplete in the step: it was a chunk, and the stream goes on.
    if (!*step) {
      if (on_written) on_written(local->written(), false);
      continue;
    }
    const std::string host_digest = (*step)->verified_blake3;
    auto place = [local, host_digest, target, existing] {
      return local->place(host_digest, target, existing);
    };
    auto placed = co_await base::spawn_blocking(std::move(place));
    if (!placed) co_return std::unexpected(placed.error());
    // Completion is reported only once the digest has been checked and the file has its final
    // name.
    if (on_written) on_written(local->written(), true);
    // The saved path comes from place(), which may have picked another name than `target`.
    co_return TransferredFile{local->written(), local->digest(), std::move(*placed)};
  }
}

// Runs a whole download on a stream of its own: request, temporary file, then receive_download.
// The id, paths and callback are taken by value so that they live in the coroutine across its
// suspensions; `engine` is a reference and must outlive the task.
base::Task<DaemonResult<TransferredFile>> download_one(LiveRemoteEngine& engine,
                                                       base::Uuid session_id,
                                                       std::string remote_path, fs::path target,
                                                       ExistingLocalFile existing,
                                                       std::optional<std::uint64_t> size_limit,
                                                       WrittenCallback on_written) {
  TW_CO_TRY_ASSIGN(auto session, find_session(engine, session_id));
  // Declared after `session` and so destroyed before it: the counter is part of the session.
  CounterGuard in_flight(session->in_flight_streams);
  TW_CO_TRY_ASSIGN(auto stream, co_await open_file_stream(*session, kOpenDownloadFailed));
  // Names this download on the wire and in the temporary file. It is not the id that a batch's
  // progress events carry.
  const base::Uuid wire_id = base::Uuid::random_v4();
  // The offset 0 asks for the file from its start, which is what create() expects: it begins with
  // an empty file and a fresh hash.
  WireMessage request{FileTransferMsg{protocol::StartDownload{wire_id, remote_path, 0}}};
  auto sent = co_await live::send_message_off_reactor(stream.send, std::move(request), kFirstSeq);
  if (!sent) co_return std::unexpected(ipc(kDownloadRequestFailed, sent.error().message()));
  auto create = [target, wire_id, size_limit] {
    return LocalDownload::create(target, wire_id, size_limit);
  };
  auto local = co_await base::spawn_blocking(std::move(create));
  if (!local) co_return std::unexpected(local.error());
  auto done = co_await receive_download(stream, *local, target, existing,
                                        engine.env.file_timing.download_chunk, on_written);
  if (!done) {
    // Done as a job of its own and awaited, so the unlink stays off this thread and the partial
    // file is gone before the caller sees the error.
    auto discard = [l = *local] { l->discard(); };
    co_await base::spawn_blocking(std::move(discard));
  }
  co_return done;
}

// ---- one uploaded file

struct HashedFile {
  // Taken by stat() before the hash; it is the size announced to the host and the total in
  // progress reports.
  std::uint64_t size = 0;
  std::string digest;
};

// The digest goes into the upload's first message, so the file is read in full once here and again
// by UploadReader. A file changed in between is sent under the earlier size and digest.
DaemonResult<HashedFile> hash_local_file(const fs::path& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file is accepted. The type is checked
  // before the file is opened, because opening a pipe could block the pool's thread with no end.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error(lossy_path(path)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ipc(kNotRegularFile, lossy_path(path)));
  TW_TRY_ASSIGN(std::string digest, services::file_transfer::compute_file_blake3(path));
  return HashedFile{static_cast<std::uint64_t>(st.st_size), std::move(digest)};
}

// The local file read piece by piece, each piece compressed and framed as the next chunk.
class UploadReader {
 public:
  explicit UploadReader(base::UniqueFd fd) : fd_(std::move(fd)) {}

  static DaemonResult<std::shared_ptr<UploadReader>> open(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_error(lossy_path(path)));
    return std::make_shared<UploadReader>(std::move(fd));
  }

  // Uncompressed bytes in the pieces framed so far, the latest included. It must not be read while
  // next() runs on the pool, as the field has no lock.
  std::uint64_t read_so_far() const { return offset_; }

  // The next chunk's frame; empty at the end of the file.
  DaemonResult<base::SharedBytes> next(const base::Uuid& id, std::uint64_t seq) {
    // A read may return less than asked for, so the piece is filled in a loop and only the last
    // one can be short. With pieces of P bytes, a file of 2P + 10 bytes gives P, P, 10, and then
    // the empty result.
    base::Bytes piece(live::kUploadPieceSize);
    std::size_t got = 0;
    while (got < piece.size()) {
      const ssize_t n = ::read(fd_.get(), piece.data() + got, piece.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_error("read"));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The end of the file, not an error. An empty file gets here on the first call, so its upload
    // has no chunks at all.
    if (got == 0) return base::SharedBytes{};
    piece.resize(got);
    auto packed = services::file_transfer::zstd_compress(piece);
    if (!packed) return std::unexpected(ipc(kCompressFailed, packed.error().message()));
    // offset_ is still where this piece starts; it moves on only after the frame was made. No
    // total is given, as the host learned the size from the StartUpload.
    const WireMessage msg{
        FileTransferMsg{protocol::FileChunk{id, offset_, true, std::move(*packed), std::nullopt}}};
    auto frame = msg.to_wire_frame(seq);
    if (!frame) return std::unexpected(DaemonError(frame.error()));
    offset_ += got;
    return frame->encode();
  }

 private:
  base::UniqueFd fd_;
  std::uint64_t offset_ = 0;
};

// A send failed: the host may have said why just before it stopped reading.
base::Task<DaemonError> send_failure(transport::ServiceStream& stream, std::string_view format,
                                     std::string_view text) {
  // Waits for one message at most, and only up to the grace period. The host answers a chunk it
  // could not apply with a FileError and then stops reading, so that text explains more than the
  // broken send does. Anything else that arrives is dropped and the transport's own message used.
  auto reply = co_await recv_within(stream.recv, kRefusalGrace);
  if (reply && *reply) {
    const FileTransferMsg* file = file_of(**reply);
    const auto* err = file ? std::get_if<protocol::FileError>(file) : nullptr;
    if (err != nullptr) co_return DaemonError::ipc(err->message);
  }
  co_return ipc(format, text);
}

// Sends the chunks and then the complete; the host's answer is left to await_verdict. One piece is
// prepared while another is being sent, so at most two frames are held here. Success means only
// that everything was handed to the stream.
base::Task<DaemonResult<TransferredFile>> send_file(transport::ServiceStream& stream,
                                                    std::shared_ptr<UploadReader> reader,
                                                    const base::Uuid& wire_id,
                                                    const HashedFile& file,
                                                    const UploadProgressCallback& progress) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The StartUpload took kFirstSeq. Three chunks are therefore 2, 3 and 4; the read that finds the
  // end was prepared with 5, and the complete uses that number.
  std::uint64_t seq = kFirstSeq + 1;
  // The job owns a share of the reader and a copy of the id. Only one may be under way at a time,
  // since the reader has no lock; the loop sees to that by waiting for both halves of its `&&`.
  const auto prepare = [reader, wire_id](std::uint64_t s) {
    return base::spawn_blocking([reader, wire_id, s] { return reader->next(wire_id, s); });
  };
  auto piece = co_await prepare(seq);
  for (;;) {
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    // Read before the next piece is started, as that one moves the reader's count on. With pieces
    // of 100 bytes the first chunk must be reported as 100, though the reader may stand at 200 by
    // the time it is sent.
    const std::uint64_t sent_so_far = reader->read_so_far();
    // The next piece is read and compressed while this one goes out.
    auto [sent, next] = co_await (stream.send.write_all(*piece) && prepare(seq + 1));
    // A failed send is a value and not an exception, so `&&` has waited for the read as well. The
    // send's failure is the one told; an error in `next` is found at the top of the loop, after
    // this chunk has been reported.
    if (!sent) {
      DaemonError why = co_await send_failure(stream, kUploadChunkFailed, sent.error().message());
      co_return std::unexpected(std::move(why));
    }
    if (progress) progress(sent_so_far, file.size);
    piece = std::move(next);
    ++seq;
  }
  // Repeats the digest and size found by hashing, not a count of what was sent.
  WireMessage complete{FileTransferMsg{protocol::FileComplete{wire_id, file.digest, file.size}}};
  auto sent = co_await live::send_message_off_reactor(stream.send, std::move(complete), seq);
  if (!sent) {
    DaemonError why = co_await send_failure(stream, kUploadCompleteFailed, sent.error().message());
    co_return std::unexpected(std::move(why));
  }
  // Only a placeholder for success: the caller drops it and takes the real figures from the host's
  // verdict.
  co_return TransferredFile{};
}

// The figures returned are the host's own. A timeout does not tell how the upload ended: the host
// may be waiting for the file's turn and finish it later.
base::Task<DaemonResult<TransferredFile>> await_verdict(transport::ServiceStream& stream,
                                                        std::chrono::milliseconds limit) {
  auto reply = co_await recv_within(stream.recv, limit);
  if (!reply) co_return std::unexpected(DaemonError::ipc(std::string(kVerdictTimeout)));
  if (!*reply) co_return std::unexpected(ipc(kVerdictReadFailed, reply->error().message()));
  if (const FileTransferMsg* file = file_of(**reply)) {
    if (auto* err = std::get_if<protocol::FileError>(file)) {
      co_return std::unexpected(DaemonError::ipc(err->message));
    }
    if (auto* done = std::get_if<protocol::FileComplete>(file)) {
      // The saved path stays empty for uploads; settle() then keeps the remote path that was
      // planned.
      co_return TransferredFile{done->bytes_transferred, done->verified_blake3, {}};
    }
  }
  co_return std::unexpected(ipc(kUnexpectedVerdict, live::describe_message(**reply)));
}

// ---- batches

FileTransferProgressEvent event_for(const base::Uuid& id, TransferDirection direction,
                                    std::string file_name, std::string source, std::string target,
                                    std::uint64_t size) {
  // The status is left at its default: run_batch reports the event as it is first, then copies it
  // for the states that follow.
  FileTransferProgressEvent e;
  e.transfer_id = id;
  e.direction = direction;
  e.file_name = std::move(file_name);
  e.source_path = std::move(source);
  e.target_path = std::move(target);
  e.total_bytes = size;
  return e;
}

// Callers may pass no callback, and calling an empty std::function would throw.
void report(const FileProgressCallback& progress, const FileTransferProgressEvent& e) {
  if (progress) progress(e);
}

// Records one finished transfer in the summary and reports it.
void settle(BatchTransferSummary& summary, FileTransferProgressEvent event,
            const DaemonResult<TransferredFile>& result, const FileProgressCallback& progress) {
  // Starts from the queued event, so a failed item still carries its id, name and paths.
  BatchTransferItemResult item{
      event.transfer_id, event.file_name, event.source_path, event.target_path, 0,
      std::nullopt,      std::nullopt};
  if (result) {
    ++summary.succeeded;
    summary.total_bytes += result->bytes;
    // A download that kept an existing file was saved under another name, and both the item and
    // the event must say where it is.
    if (!result->saved_path.empty())
      event.target_path = item.target_path = lossy_path(result->saved_path);
    event.status = TransferStatus::Completed;
    // The total is corrected to what really arrived: a file listed with 0 bytes that brought 4096
    // ends as 4096 of 4096.
    event.bytes_transferred = event.total_bytes = item.bytes = result->bytes;
    event.blake3 = item.blake3 = result->blake3;
  } else {
    ++summary.failed;
    event.status = TransferStatus::Error;
    // A failed transfer counts for nothing, however far it got.
    event.bytes_transferred = 0;
    event.error = item.error = result.error().message();
  }
  report(progress, event);
  summary.items.push_back(std::move(item));
}

// Reports every item queued, then runs `transfer` for one item after another with its active
// events; a failed item is recorded and the next one tried.
template <class Transfer>
base::Task<BatchTransferSummary> run_batch(std::vector<FileTransferProgressEvent> queued,
                                           FileProgressCallback progress, Transfer transfer) {
  // The whole queue is announced before the first transfer starts, so a listener knows every item
  // from the beginning.
  for (const FileTransferProgressEvent& e : queued) report(progress, e);
  BatchTransferSummary summary;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    FileTransferProgressEvent active = queued[i];
    active.status = TransferStatus::Active;
    report(progress, active);
    // Holds its own copy of the event but only a reference to `progress`, which lives in this
    // coroutine. The transfer must therefore not keep the callback beyond its own end.
    UploadProgressCallback on_progress = [&progress, active](std::uint64_t done,
                                                             std::uint64_t total) mutable {
      active.bytes_transferred = done;
      active.total_bytes = total;
      report(progress, active);
    };
    auto result = co_await transfer(i, std::move(on_progress));
    // Settles from the queued event and not from the active one, whose copy in the callback has
    // been updated along the way.
    settle(summary, queued[i], result, progress);
  }
  co_return summary;
}

// One file of a batch, fully planned. The local path is settled here, but the name finally used
// may differ when that one is taken.
struct DownloadJob {
  std::string remote_path;
  fs::path local_path;
  // The path below the chosen local folder, or just the name for a file picked by itself.
  std::string display_name;
  std::optional<std::uint64_t> size;  // as listed; absent when the caller did not say
};

// Makes missing parents too; a folder that already exists is not an error.
DaemonResult<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(DaemonError::io(ec, lossy_path(dir)));
  return {};
}

// For display: {"docs", "a", "b.txt"} becomes "docs/a/b.txt", whatever the local separator.
std::string join_segments(const std::vector<std::string>& segments) {
  return fmt::format("{}", fmt::join(segments, "/"));
}

}  // namespace

namespace live {

// Describes an unexpected message for an error text. It works on a copy, so a chunk's data can be
// dropped before the JSON is written; only its size is kept. That note is added after the cut at
// kMaxText, so it shows even when the JSON was shortened.
std::string describe_message(const WireMessage& msg) {
  constexpr std::size_t kMaxText = 400;
  WireMessage shown = msg;
  std::string note;
  if (auto* file = std::get_if<FileTransferMsg>(&shown)) {
    if (auto* chunk = std::get_if<protocol::FileChunk>(file)) {
      note = fmt::format(" ({} data bytes)", chunk->data.size());
      chunk->data.clear();
    }
  }
  std::string text = protocol::json::write(shown);
  if (text.size() > kMaxText) text = text.substr(0, kMaxText) + "…";
  return text + note;
}

}  // namespace live

base::Task<DaemonResult<RemoteDirListing>> LiveRemoteEngine::remote_list_dir_info(
    base::Uuid session_id, std::string path) {
  // When must_enter() objects to the current executor, the same call is made anew through enter().
  // This has to stay the first step, before there is state that the second call would repeat. The
  // other entry points below follow the same pattern.
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(remote_list_dir_info(session_id, std::move(path)));
  TW_CO_TRY_ASSIGN(auto session, find_session(*this, session_id));
  CounterGuard in_flight(session->in_flight_streams);
  TW_CO_TRY_ASSIGN(auto stream, co_await open_file_stream(*session, kOpenFileStreamFailed));
  // A constant request id is enough, because the stream carries no other listing.
  WireMessage request{FileTransferMsg{protocol::ListDir{1, path}}};
  auto sent = co_await live::send_message_off_reactor(stream.send, std::move(request), kFirstSeq);
  if (!sent) co_return std::unexpected(ipc(kListRequestFailed, sent.error().message()));
  auto reply = co_await recv_within(stream.recv, env.file_timing.list_reply);
  if (!reply) co_return std::unexpected(DaemonError::ipc(std::string(kListTimeout)));
  if (!*reply) co_return std::unexpected(ipc(kListReadFailed, reply->error().message()));
  const FileTransferMsg* file = file_of(**reply);
  if (file != nullptr) {
    if (auto* err = std::get_if<protocol::FileError>(file)) {
      co_return std::unexpected(DaemonError::ipc(err->message));
    }
    if (auto* listing = std::get_if<protocol::DirListing>(file)) {
      RemoteDirListing out{std::move(listing->path), std::move(listing->entries)};
      // The host answers "~" with the path as asked on some systems; the entries know better.
      if ((out.path == "~" || out.path.starts_with("~/")) && !out.entries.empty()) {
        // An empty folder has no entry to infer the path from, so it keeps the "~" form, as does
        // one whose entry gives no parent.
        if (auto parent = live::infer_parent_dir_from_entry(out.entries.front().path)) {
          out.path = std::move(*parent);
        }
      }
      co_return out;
    }
  }
  co_return std::unexpected(ipc(kUnexpectedFileReply, live::describe_message(**reply)));
}

base::Task<DaemonResult<std::vector<protocol::FileEntry>>> LiveRemoteEngine::remote_list_dir(
    base::Uuid session_id, std::string path) {
  // Needs no executor check of its own: remote_list_dir_info makes it.
  TW_CO_TRY_ASSIGN(RemoteDirListing listing,
                   co_await remote_list_dir_info(session_id, std::move(path)));
  co_return std::move(listing.entries);
}

base::Task<DaemonResult<TransferredFile>> LiveRemoteEngine::remote_download_file(
    base::Uuid session_id, std::string remote_path, fs::path local_path,
    ExistingLocalFile existing) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(
        remote_download_file(session_id, std::move(remote_path), std::move(local_path), existing));
  // Left empty; receive_download tests the callback before it calls it.
  WrittenCallback none;
  // Nothing listed a size for this file, so nothing bounds it but the host's own complete.
  co_return co_await download_one(*this, session_id, std::move(remote_path), std::move(local_path),
                                  existing, std::nullopt, std::move(none));
}

// Works in two phases with different rules for errors. While planning, an error ends the whole
// batch with no file copied, though folders made so far remain. Once copying starts, a failed file
// is only recorded in the summary and the rest go on.
base::Task<DaemonResult<BatchTransferSummary>> LiveRemoteEngine::download_remote_items(
    base::Uuid session_id, std::vector<RemoteDownloadSpec> items, fs::path local_dir,
    FileProgressCallback progress) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(download_remote_items(session_id, std::move(items),
                                                   std::move(local_dir), std::move(progress)));
  if (items.empty()) co_return std::unexpected(DaemonError::ipc(std::string(kNothingSelected)));
  auto make_top = [local_dir] { return make_dirs(local_dir); };
  TW_CO_TRY(co_await base::spawn_blocking(std::move(make_top)));

  // Planning: every file is known, and every local folder made, before anything is copied.
  std::vector<DownloadJob> jobs;
  // Counted over all the chosen items together, not per tree.
  std::size_t directories = 0;
  for (const RemoteDownloadSpec& item : items) {
    TW_CO_TRY_ASSIGN(std::string name, live::extract_remote_basename(item.path));
    if (!item.is_dir) {
      TW_CO_TRY_ASSIGN(fs::path local, live::safe_local_join(local_dir, {name}));
      jobs.push_back({item.path, std::move(local), name, item.size});
      continue;
    }
    // A remote folder still to be listed. `segments` is its path below local_dir, from which both
    // local paths and display names are built; `depth` is 1 for the folder the caller chose.
    struct Pending {
      std::string remote;
      std::vector<std::string> segments;
      std::uint32_t depth;
    };
    // A stack instead of recursion, as the depth of the tree is the host's to decide. The folder
    // pushed last is listed first.
    std::vector<Pending> stack{{item.path, {name}, 1}};
    while (!stack.empty()) {
      // Moved out rather than referenced: the pushes below can reallocate the stack.
      Pending dir = std::move(stack.back());
      stack.pop_back();
      // A folder at exactly kMaxTreeDepth is still listed; one level further ends the batch. This
      // also stops a remote tree that leads back into itself.
      if (dir.depth > live::kMaxTreeDepth) {
        co_return std::unexpected(
            DaemonError::ipc(fmt::format(kRemoteTooDeep, live::kMaxTreeDepth, dir.remote)));
      }
      // Raised before the test, so exactly kMaxBatchDirectories folders pass. It comes ahead of
      // the mkdir and the listing, so both are bounded by it.
      if (++directories > live::kMaxBatchDirectories) {
        co_return std::unexpected(
            DaemonError::ipc(fmt::format(kTooManyDirectories, live::kMaxBatchDirectories)));
      }
      TW_CO_TRY_ASSIGN(fs::path local, live::safe_local_join(local_dir, dir.segments));
      // Made before the folder is listed, so an empty remote folder appears locally as well.
      auto make_dir = [local] { return make_dirs(local); };
      TW_CO_TRY(co_await base::spawn_blocking(std::move(make_dir)));
      TW_CO_TRY_ASSIGN(auto entries, co_await remote_list_dir(session_id, dir.remote));
      for (protocol::FileEntry& entry : entries) {
        // The names come from the host and become part of a local path, so they are checked first.
        // A bad one costs its own entry, with all below it if it is a folder, and not the batch.
        if (!live::validate_path_segment(entry.name) || entry.name.find(':') != std::string::npos) {
          continue;  // a name no local file may take
        }
        if (entry.transferable == false) continue;  // a name no request can give back
        // Copied, because the other entries of this folder extend the same segments.
        std::vector<std::string> segments = dir.segments;
        segments.push_back(entry.name);
        if (entry.is_dir) {
          // The next listing asks for the path exactly as the host gave it; only the local side is
          // built from segments.
          stack.push_back({std::move(entry.path), std::move(segments), dir.depth + 1});
          continue;
        }
        // Tested before the push, and files picked directly count too. Going over the limit ends
        // the batch while nothing has been copied.
        if (jobs.size() >= live::kMaxBatchFiles) {
          co_return std::unexpected(
              DaemonError::ipc(fmt::format(kTooManyDownloads, live::kMaxBatchFiles)));
        }
        TW_CO_TRY_ASSIGN(fs::path file_local, live::safe_local_join(local_dir, segments));
        jobs.push_back(
            {std::move(entry.path), std::move(file_local), join_segments(segments), entry.size});
      }
    }
  }

  std::vector<FileTransferProgressEvent> queued;
  for (const DownloadJob& job : jobs) {
    // Pushed in the order of `jobs`: run_batch passes an index into `queued`, and the transfer
    // uses it for `jobs`. A size that is not known shows as 0.
    queued.push_back(event_for(base::Uuid::random_v4(), TransferDirection::Download,
                               job.display_name, job.remote_path, lossy_path(job.local_path),
                               job.size.value_or(0)));
  }
  // The lambda is a coroutine, and its captures live in the lambda object and not in the
  // coroutine's frame. run_batch holds that object for as long as it awaits the transfers, and
  // `jobs` outlives both because this function awaits run_batch.
  auto transfer = [this, session_id, &jobs](std::size_t i, UploadProgressCallback on_progress)
      -> base::Task<DaemonResult<TransferredFile>> {
    const std::optional<std::uint64_t> size = jobs[i].size;
    // The listed size is the total until the file is complete; then it is what arrived (a file
    // may have shrunk since it was listed, never grown).
    WrittenCallback on_written = [on_progress, size](std::uint64_t written, bool complete) {
      // Keeps the total from falling behind what was written. Listed as 1000 with 300 written
      // gives 300 of 1000; listed as 0 with 4096 written gives 4096 of 4096; complete at 800 gives
      // 800 of 800.
      on_progress(written, complete ? written : std::max(size.value_or(0), written));
    };
    // With `keep`, a local file that already has the name stays, and the download takes a free
    // name instead.
    co_return co_await download_one(*this, session_id, jobs[i].remote_path, jobs[i].local_path,
                                    ExistingLocalFile::keep, size, std::move(on_written));
  };
  co_return co_await run_batch(std::move(queued), progress, std::move(transfer));
}

// Hashes, announces, sends, and then waits for the host's verdict, all on one stream. The hash
// comes before the stream is opened because the header needs the digest; a large file would
// otherwise leave an open stream idle and the session counted as busy meanwhile.
base::Task<DaemonResult<TransferredFile>> LiveRemoteEngine::remote_upload_file_with_progress(
    base::Uuid session_id, fs::path local_path, std::string remote_path,
    UploadProgressCallback progress) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(remote_upload_file_with_progress(
        session_id, std::move(local_path), std::move(remote_path), std::move(progress)));
  TW_CO_TRY_ASSIGN(auto session, find_session(*this, session_id));
  // A stand-by value, since the result is assigned inside the try block; it is replaced, or the
  // function is left, before anyone reads it.
  DaemonResult<HashedFile> hashed = std::unexpected(DaemonError::ipc(""));
  // Turns an exception from the job, such as memory running out, into an ordinary error for this
  // one file, so a batch can go on with the next.
  try {
    auto hash = [local_path] { return hash_local_file(local_path); };
    hashed = co_await base::spawn_blocking(std::move(hash));
  } catch (const std::exception& e) {
    co_return std::unexpected(ipc(kHashTaskFailed, e.what()));
  }
  if (!hashed) co_return std::unexpected(hashed.error());

  CounterGuard in_flight(session->in_flight_streams);
  TW_CO_TRY_ASSIGN(auto stream, co_await open_file_stream(*session, kOpenUploadFailed));
  const base::Uuid wire_id = base::Uuid::random_v4();
  // The offset 0 says that nothing is resumed, matching UploadReader, which reads from the first
  // byte.
  protocol::StartUpload start{wire_id, remote_path, hashed->size, 0, hashed->digest, true};
  WireMessage header{FileTransferMsg{std::move(start)}};
  auto sent = co_await live::send_message_off_reactor(stream.send, std::move(header), kFirstSeq);
  if (!sent) co_return std::unexpected(ipc(kUploadHeaderFailed, sent.error().message()));
  auto open = [local_path] { return UploadReader::open(local_path); };
  auto reader = co_await base::spawn_blocking(std::move(open));
  // The host has been told of the upload by now. Leaving drops the stream, and the host's handler
  // aborts its upload when receiving fails.
  if (!reader) co_return std::unexpected(reader.error());
  TW_CO_TRY(co_await send_file(stream, *reader, wire_id, *hashed, progress));
  auto verdict = co_await await_verdict(stream, env.file_timing.upload_verdict);
  // The full size is reported again only after the host has confirmed the file. For an empty file,
  // which has no chunks, this is the only progress call.
  if (verdict && progress) progress(hashed->size, hashed->size);
  co_return verdict;
}

base::Task<DaemonResult<TransferredFile>> LiveRemoteEngine::remote_upload_file(
    base::Uuid session_id, fs::path local_path, std::string remote_path) {
  UploadProgressCallback none;
  // No executor check here, as the function called makes it.
  co_return co_await remote_upload_file_with_progress(session_id, std::move(local_path),
                                                      std::move(remote_path), std::move(none));
}

// Collects the files and works out every remote path before the first upload, so a name that
// cannot be joined ends the batch with nothing sent. After that, failures are recorded file by
// file.
base::Task<DaemonResult<BatchTransferSummary>> LiveRemoteEngine::remote_upload_paths(
    base::Uuid session_id, std::vector<fs::path> local_paths, std::string remote_dir,
    FileProgressCallback progress) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(remote_upload_paths(session_id, std::move(local_paths),
                                                 std::move(remote_dir), std::move(progress)));
  // Runs on the pool because finding the files in dropped folders means disk work.
  auto collect = [local_paths] { return live::collect_local_upload_files(local_paths); };
  TW_CO_TRY_ASSIGN(std::vector<LocalUploadFile> files,
                   co_await base::spawn_blocking(std::move(collect)));
  if (files.empty()) co_return std::unexpected(DaemonError::ipc(std::string(kNothingToUpload)));
  // Kept parallel to `files`, as `queued` is: one index serves all three.
  std::vector<std::string> remote_paths;
  for (const LocalUploadFile& f : files) {
    TW_CO_TRY_ASSIGN(std::string remote, live::join_remote_path(remote_dir, f.segments));
    remote_paths.push_back(std::move(remote));
  }
  std::vector<FileTransferProgressEvent> queued;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The size is the one found while collecting; the upload measures the file again when it
    // hashes it, and its progress uses that newer figure.
    queued.push_back(event_for(base::Uuid::random_v4(), TransferDirection::Upload,
                               join_segments(files[i].segments), lossy_path(files[i].local_path),
                               remote_paths[i], files[i].size));
  }
  auto transfer =
      [this, session_id, &files, &remote_paths](
          std::size_t i,
          UploadProgressCallback on_progress) -> base::Task<DaemonResult<TransferredFile>> {
    // The local path is copied for each call, so `files` stays whole for the transfers after it.
    // `files` and `remote_paths` are captured by reference and live until run_batch has been
    // awaited.
    co_return co_await remote_upload_file_with_progress(session_id, files[i].local_path,
                                                        remote_paths[i], std::move(on_progress));
  };
  co_return co_await run_batch(std::move(queued), progress, std::move(transfer));
}

}  // namespace tarnwick::engine
