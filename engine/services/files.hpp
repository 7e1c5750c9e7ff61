#pragma once
// engine/services/: what runs over a session's service streams. Remote terminals, host TCP tunnels
// and their policy, the viewer's port forwards, and files both ways; service_streams.cpp hands each
// stream a host opens to its service.
//
// Files over a session. A viewer opens one service stream on channel 5 per request (a listing,
// one uploaded file, one downloaded file) and the host serves exactly that request on it:
//
//   listing   V list_dir (seq 1)                   H dir_listing or error (seq 2)
//   upload    V start_upload, chunk…, complete     H nothing while all goes well; error (seq 2
//                                                    for the start, 3 during chunks) or the
//                                                    verdict complete / error (seq 4)
//   download  V start_download                     H zstd chunks in file order, then complete
//                                                    (whole-file BLAKE3, bytes of this stream),
//                                                    or error; seq 2 and up
//
// Host side: host_files.cpp. Viewer side (LiveRemoteEngine's remote_* operations):
// remote_files.cpp. Names the host sends are never trusted: every local path of a download is
// built by safe_local_join below the folder the user chose.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/uuid.hpp"
#include "engine/error.hpp"
#include "protocol/file_transfer.hpp"
#include "protocol/json.hpp"
#include "protocol/message.hpp"
#include "protocol/types.hpp"
#include "transport/session/service_stream.hpp"

namespace tarnwick::services {
class FileTransferService;
class ReadBudget;
}
namespace tarnwick::storage {
class StorageDb;
}

namespace tarnwick::engine {

struct LookupSlots;

// Time limits of file streams; tests shorten them through LiveEngineEnv.
struct FileTransferTiming {
  std::chrono::milliseconds list_reply{12'000};      // viewer: the listing's one reply
  std::chrono::milliseconds download_chunk{30'000};  // viewer: each message of a download
  std::chrono::milliseconds upload_verdict{60'000};  // viewer: the host's answer to complete
  // Host: each message of an upload. A viewer that goes quiet mid-upload would otherwise keep
  // the temporary file open for as long as its session lives.
  std::chrono::milliseconds host_upload_idle{120'000};
  // Host: a request's wait for one of its session's file threads (others of the session hold
  // them all, on a slow or stuck disk) before it is refused.
  std::chrono::milliseconds host_file_slot{30'000};
};

enum class TransferDirection : std::uint8_t { Download, Upload };
constexpr auto json_schema(protocol::json::Tag<TransferDirection>) {
  return protocol::json::enumeration<TransferDirection>(
      "TransferDirection",
      {{TransferDirection::Download, "download"}, {TransferDirection::Upload, "upload"}});
}

enum class TransferStatus : std::uint8_t { Queued, Active, Completed, Error };
constexpr auto json_schema(protocol::json::Tag<TransferStatus>) {
  return protocol::json::enumeration<TransferStatus>("TransferStatus",
                                                     {{TransferStatus::Queued, "queued"},
                                                      {TransferStatus::Active, "active"},
                                                      {TransferStatus::Completed, "completed"},
                                                      {TransferStatus::Error, "error"}});
}

// One item of a download selection, as the host listed it. A file never grows past its listed
// size; one without a size is bounded only by the host.
struct RemoteDownloadSpec {
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;

  bool operator==(const RemoteDownloadSpec&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<RemoteDownloadSpec>) {
    using protocol::json::field;
    using S = RemoteDownloadSpec;
    return protocol::json::record<S>("RemoteDownloadSpec", field("path", &S::path),
                                     field("is_dir", &S::is_dir),
                                     field("size", &S::size, protocol::json::Presence::omitted));
  }
};

struct FileTransferProgressEvent {
  base::Uuid transfer_id;
  TransferDirection direction = TransferDirection::Download;
  std::string file_name;
  std::string source_path;
  std::string target_path;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t total_bytes = 0;
  TransferStatus status = TransferStatus::Queued;
  std::optional<std::string> blake3;
  std::optional<std::string> error;

  bool operator==(const FileTransferProgressEvent&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<FileTransferProgressEvent>) {
    using protocol::json::field;
    using protocol::json::Presence;
    using E = FileTransferProgressEvent;
    return protocol::json::record<E>(
        "FileTransferProgressEvent", field("transfer_id", &E::transfer_id),
        field("direction", &E::direction), field("file_name", &E::file_name),
        field("source_path", &E::source_path), field("target_path", &E::target_path),
        field("bytes_transferred", &E::bytes_transferred), field("total_bytes", &E::total_bytes),
        field("status", &E::status), field("blake3", &E::blake3, Presence::omitted),
        field("error", &E::error, Presence::omitted));
  }
};

struct BatchTransferItemResult {
  base::Uuid transfer_id;
  std::string file_name;
  std::string source_path;
  std::string target_path;
  std::uint64_t bytes = 0;
  std::optional<std::string> blake3;
  std::optional<std::string> error;

  bool operator==(const BatchTransferItemResult&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<BatchTransferItemResult>) {
    using protocol::json::field;
    using protocol::json::Presence;
    using R = BatchTransferItemResult;
    return protocol::json::record<R>(
        "BatchTransferItemResult", field("transfer_id", &R::transfer_id),
        field("file_name", &R::file_name), field("source_path", &R::source_path),
        field("target_path", &R::target_path), field("bytes", &R::bytes),
        field("blake3", &R::blake3, Presence::omitted),
        field("error", &R::error, Presence::omitted));
  }
};

struct BatchTransferSummary {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t total_bytes = 0;
  std::vector<BatchTransferItemResult> items;

  bool operator==(const BatchTransferSummary&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<BatchTransferSummary>) {
    using protocol::json::field;
    using S = BatchTransferSummary;
    return protocol::json::record<S>(
        "BatchTransferSummary", field("succeeded", &S::succeeded), field("failed", &S::failed),
        field("total_bytes", &S::total_bytes), field("items", &S::items));
  }
};

using FileProgressCallback = std::function<void(const FileTransferProgressEvent&)>;
// Bytes sent so far and the file's size.
using UploadProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;

struct RemoteDirListing {
  std::string path;
  std::vector<protocol::FileEntry> entries;
};

// What a finished transfer of one file gives: the bytes the receiving side wrote and its digest.
struct TransferredFile {
  std::uint64_t bytes = 0;
  std::string blake3;
  std::filesystem::path saved_path;  // downloads: where the file now is
};

// A local file name that a download would find taken.
enum class ExistingLocalFile : std::uint8_t {
  replace,  // the user named this destination: it is replaced once the copy is verified
  keep,     // the name came from the host: the copy takes "name (n).ext" instead
};

// A file found in what the user dropped for an upload.
struct LocalUploadFile {
  std::filesystem::path local_path;
  std::vector<std::string> segments;  // the dropped folder's name first, the file's name last
  std::uint64_t size = 0;
};

namespace live {

inline constexpr std::size_t kMaxBatchFiles = 10'000;
// Directories a download may create and list; a host's listings are otherwise unbounded.
inline constexpr std::size_t kMaxBatchDirectories = 10'000;
inline constexpr std::uint32_t kMaxTreeDepth = 32;
inline constexpr std::size_t kUploadPieceSize = 131'072;

// ---- path functions (file_paths.cpp) ----
// Refuses "", ".", "..", and segments holding '/', '\' or NUL.
DaemonResult<void> validate_path_segment(std::string_view segment);
// The last segment of a remote path; drive roots and names with ':' are refused.
DaemonResult<std::string> extract_remote_basename(std::string_view remote_path);
// The parent of a remote entry ("/" at the top, "C:\" for a drive), if it can be told.
std::optional<std::string> infer_parent_dir_from_entry(std::string_view remote_path);
// `base` joined with checked segments; the result always lies below `base`.
DaemonResult<std::filesystem::path> safe_local_join(const std::filesystem::path& base,
                                                    const std::vector<std::string>& segments);
// The remote path of an uploaded file in the style of `remote_dir` ('/' or '\').
DaemonResult<std::string> join_remote_path(std::string_view remote_dir,
                                           const std::vector<std::string>& segments);
// Files of the given paths (folders walked, sorted by name, links inside skipped), in order.
DaemonResult<std::vector<LocalUploadFile>> collect_local_upload_files(
    const std::vector<std::filesystem::path>& paths);
// `path`, or "name (n).ext" beside it with the smallest free n.
std::filesystem::path free_local_name(const std::filesystem::path& path);

// ---- streams (host_files.cpp) ----
struct HostFileStreamContext {
  std::shared_ptr<services::FileTransferService> files;
  std::shared_ptr<storage::StorageDb> db;
  std::string peer_id;
  protocol::SessionMode mode = protocol::SessionMode::View;
  FileTransferTiming timing;
  // The session's share of the file threads, and of the memory that copies of files without a
  // length may hold; none: unbounded (tests of the stream logic alone).
  std::shared_ptr<LookupSlots> file_work;
  std::shared_ptr<services::ReadBudget> unsized_reads;
};

// File work of one session running at once: each request's disk work (open, read, write,
// listing) takes one of these threads for that step.
inline constexpr std::size_t kFileJobsPerSession = 2;
// Threads all sessions' file work runs on, apart from the engine's other blocking work.
inline constexpr std::size_t kFileThreads = 8;

// Serves the one file request whose first message was `first`.
base::Task<void> handle_host_file_stream(transport::ServiceStream& stream,
                                         protocol::FileTransferMsg first,
                                         HostFileStreamContext ctx);

// One message of a stream, its JSON read on the blocking pool (a chunk's text is up to 16 MiB).
base::Task<transport::TransportResult<protocol::WireMessage>> recv_message_off_reactor(
    transport::ServiceRecvStream& recv);
// One framed message, its JSON written on the blocking pool.
base::Task<transport::TransportResult<void>> send_message_off_reactor(
    transport::ServiceSendStream& send, protocol::WireMessage msg, std::uint64_t seq);
// A short rendering of a message for error texts (byte arrays left out).
std::string describe_message(const protocol::WireMessage& msg);

}  // namespace live

}  // namespace tarnwick::engine
