#pragma once
// File service messages: directory listings, uploads and downloads.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/uuid.hpp"
#include "protocol/json.hpp"

namespace tarnwick::protocol {

// Receivers decompress one chunk into at most this many bytes; senders keep chunks within it.
inline constexpr std::size_t kMaxChunkDecompressedBytes = 4 * 1024 * 1024;

struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified_unix = 0;  // whole seconds; negative for times before 1970
  // false: the entry's path is not valid UTF-8 on the host, so `name` and `path` carry
  // replacement characters and no request can name it. Absent otherwise.
  std::optional<bool> transferable;

  bool operator==(const FileEntry&) const = default;
  friend constexpr auto json_schema(json::Tag<FileEntry>) {
    using json::field;
    using F = FileEntry;
    return json::record<F>("FileEntry", field("name", &F::name), field("path", &F::path),
                           field("is_dir", &F::is_dir), field("size", &F::size),
                           field("modified_unix", &F::modified_unix),
                           field("transferable", &F::transferable, json::Presence::omitted));
  }
};

struct ListDir {
  std::uint64_t req_id = 0;
  std::string path;

  bool operator==(const ListDir&) const = default;
  friend constexpr auto json_schema(json::Tag<ListDir>) {
    using json::field;
    return json::record<ListDir>("ListDir", field("req_id", &ListDir::req_id),
                                 field("path", &ListDir::path));
  }
};

struct DirListing {
  std::uint64_t req_id = 0;
  std::string path;
  std::vector<FileEntry> entries;

  bool operator==(const DirListing&) const = default;
  friend constexpr auto json_schema(json::Tag<DirListing>) {
    using json::field;
    return json::record<DirListing>("DirListing", field("req_id", &DirListing::req_id),
                                    field("path", &DirListing::path),
                                    field("entries", &DirListing::entries));
  }
};

struct StartUpload {
  base::Uuid transfer_id;
  std::string remote_path;
  std::uint64_t total_bytes = 0;
  std::uint64_t resume_offset = 0;
  std::string blake3_hex;
  bool compressed_zstd = false;

  bool operator==(const StartUpload&) const = default;
  friend constexpr auto json_schema(json::Tag<StartUpload>) {
    using json::field;
    using S = StartUpload;
    return json::record<S>(
        "StartUpload", field("transfer_id", &S::transfer_id), field("remote_path", &S::remote_path),
        field("total_bytes", &S::total_bytes), field("resume_offset", &S::resume_offset),
        field("blake3_hex", &S::blake3_hex), field("compressed_zstd", &S::compressed_zstd));
  }
};

struct StartDownload {
  base::Uuid transfer_id;
  std::string remote_path;
  std::uint64_t resume_offset = 0;

  bool operator==(const StartDownload&) const = default;
  friend constexpr auto json_schema(json::Tag<StartDownload>) {
    using json::field;
    using S = StartDownload;
    return json::record<S>("StartDownload", field("transfer_id", &S::transfer_id),
                           field("remote_path", &S::remote_path),
                           field("resume_offset", &S::resume_offset));
  }
};

struct FileChunk {
  base::Uuid transfer_id;
  std::uint64_t offset = 0;  // in the uncompressed file
  bool compressed = false;   // data is one Zstandard frame
  base::Bytes data;
  // On a download's first chunk: the length of the file as the host opened it, which the host
  // never sends past. A listing's size can be stale, and files under /proc and /sys list 0 bytes
  // yet hold data. Not written when absent, and ignored by receivers that do not know it.
  std::optional<std::uint64_t> total_bytes;

  bool operator==(const FileChunk&) const = default;
  friend constexpr auto json_schema(json::Tag<FileChunk>) {
    using json::field;
    return json::record<FileChunk>(
        "Chunk", field("transfer_id", &FileChunk::transfer_id), field("offset", &FileChunk::offset),
        field("compressed", &FileChunk::compressed), field("data", &FileChunk::data),
        field("total_bytes", &FileChunk::total_bytes, json::Presence::omitted));
  }
};

struct FileComplete {
  base::Uuid transfer_id;
  std::string verified_blake3;
  std::uint64_t bytes_transferred = 0;

  bool operator==(const FileComplete&) const = default;
  friend constexpr auto json_schema(json::Tag<FileComplete>) {
    using json::field;
    using C = FileComplete;
    return json::record<C>("Complete", field("transfer_id", &C::transfer_id),
                           field("verified_blake3", &C::verified_blake3),
                           field("bytes_transferred", &C::bytes_transferred));
  }
};

struct FileError {
  std::optional<std::uint64_t> req_id;    // set when answering a list_dir
  std::optional<base::Uuid> transfer_id;  // set when ending a transfer
  std::string message;

  bool operator==(const FileError&) const = default;
  friend constexpr auto json_schema(json::Tag<FileError>) {
    using json::field;
    return json::record<FileError>("Error", field("req_id", &FileError::req_id),
                                   field("transfer_id", &FileError::transfer_id),
                                   field("message", &FileError::message));
  }
};

struct FileTransferMsg : std::variant<ListDir, DirListing, StartUpload, StartDownload, FileChunk,
                                      FileComplete, FileError> {
  using variant::variant;

  friend constexpr auto json_schema(json::Tag<FileTransferMsg>) {
    using json::fields;
    return json::internal<FileTransferMsg>(
        "FileTransferMsg", "kind", fields<ListDir>("list_dir"), fields<DirListing>("dir_listing"),
        fields<StartUpload>("start_upload"), fields<StartDownload>("start_download"),
        fields<FileChunk>("chunk"), fields<FileComplete>("complete"), fields<FileError>("error"));
  }
};

}  // namespace tarnwick::protocol
