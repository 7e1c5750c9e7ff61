// Path rules of file transfers: what a name from a host may be before it becomes part of a local
// path, where an upload lands in the host's path style, and what a drop of local files and
// folders holds.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/services/files.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"
#include "protocol/url.hpp"

namespace tarnwick::engine::live {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadSegment = "非法路径名称段: {}";
constexpr std::string_view kRootOrBadName = "无法直接下载根目录或非法名称: {}";
constexpr std::string_view kEmptyTarget = "下载目标路径为空";
constexpr std::string_view kDriveSeparator = "安全拦截：远端文件名包含非法驱动器分隔符: {}";
constexpr std::string_view kTraversal = "安全拦截：远端文件名存在目录穿越风险: {}";
constexpr std::string_view kEmptyRemoteName = "远端目标文件名为空";
// Taken when the remote folder is blank. It begins with "~/", so join_remote_path uses forward
// slashes for it.
constexpr std::string_view kDefaultRemoteDir = "~/Desktop";
constexpr std::string_view kCannotAccess = "无法访问本地路径 {}: {}";
constexpr std::string_view kUnreadableName = "无法读取文件名: {}";
constexpr std::string_view kTooManyFiles = "单次拖拽传输文件数超过上限 ({})";
constexpr std::string_view kTooDeep = "目录嵌套超过最大深度 ({}): {}";

// Both kinds count on every system, because a remote path may come from a host of either style.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// A path made only of separators becomes empty, so callers must handle an empty result. The view
// points into the caller's text.
std::string_view strip_trailing_separators(std::string_view s) {
  while (!s.empty() && is_separator(s.back())) s.remove_suffix(1);
  return s;
}

// Plain ranges, because isalpha depends on the locale and is undefined for negative char values.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lossy(const fs::path& p) { return protocol::url::to_utf8_lossy(p.native()); }

// The lossy conversion changes only what is not valid UTF-8, so text that comes through unchanged
// was valid.
bool is_utf8(std::string_view s) { return protocol::url::to_utf8_lossy(s) == s; }

// Gathers the files of one drop. One collector serves all dropped paths, so the file limit covers
// the whole batch and not each folder.
class Collector {
 public:
  DaemonResult<void> add_file(const fs::path& path, std::vector<std::string> segments,
                              std::uint64_t size) {
    // Checked before adding, so a batch of exactly kMaxBatchFiles passes and the next file fails
    // the whole drop.
    if (files_.size() >= kMaxBatchFiles) {
      return std::unexpected(DaemonError::ipc(fmt::format(kTooManyFiles, kMaxBatchFiles)));
    }
    files_.push_back({path, std::move(segments), size});
    return {};
  }

  // Walks depth first, with segments holding the names from the dropped folder down to dir.
  // Dropping a folder "a" that holds b/c.txt records the segments a, b, c.txt. Only files are
  // recorded, so an empty folder leaves no trace.
  DaemonResult<void> walk_dir(const fs::path& dir, const std::vector<std::string>& segments,
                              std::uint32_t depth) {
    // The dropped folder itself counts as depth 1. A deeper tree is an error, not a silent cut, so
    // the user never gets a partial upload because of depth.
    if (depth > kMaxTreeDepth) {
      return std::unexpected(DaemonError::ipc(fmt::format(kTooDeep, kMaxTreeDepth, lossy(dir))));
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(DaemonError::io(ec, lossy(dir)));
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;  // what was read so far is kept; an unreadable rest is dropped
      entries.push_back(it->path());
    }
    // The file system returns entries in no fixed order; sorting by the raw bytes of the name
    // gives the same tree the same upload order each time.
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().native() < b.filename().native();
    });
    for (const fs::path& entry : entries) {
      struct stat st {};
      // lstat looks at the entry itself, so links are skipped: following them could bring in files
      // from outside the dropped folder or lead back to a parent. An entry that vanished since the
      // listing is skipped too.
      if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      // The sent name may differ from the one on disk when that is not UTF-8; entry keeps the real
      // path for opening the file.
      std::string name = lossy(entry.filename());
      // An unfit name, such as a Linux file name with a backslash in it, drops only that entry, or
      // that whole subfolder, and not the upload.
      if (!validate_path_segment(name)) continue;
      // Copied for each entry, so that one entry's name does not end up in the path of the next.
      std::vector<std::string> below = segments;
      below.push_back(std::move(name));
      if (S_ISDIR(st.st_mode)) {
        TW_TRY(walk_dir(entry, below, depth + 1));
      } else if (S_ISREG(st.st_mode)) {
        TW_TRY(add_file(entry, std::move(below), static_cast<std::uint64_t>(st.st_size)));
      }
    }
    return {};
  }

  // Moves the list out, so this is the last call on a collector.
  std::vector<LocalUploadFile> take() { return std::move(files_); }

 private:
  std::vector<LocalUploadFile> files_;
};

}  // namespace

DaemonResult<void> validate_path_segment(std::string_view segment) {
  // The explicit length 3 keeps the NUL in the searched set; without it the view would end before
  // that character. Dots are refused only as a whole segment, so "a..b" passes.
  const bool bad = segment.empty() || segment == "." || segment == ".." ||
                   segment.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad)
    return std::unexpected(
        DaemonError::ipc(fmt::format(kBadSegment, protocol::json::debug_quote(segment))));
  return {};
}

DaemonResult<std::string> extract_remote_basename(std::string_view remote_path) {
  const std::string_view trimmed =
      strip_trailing_separators(protocol::trim_unicode_whitespace(remote_path));
  const auto cut = trimmed.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  // A path such as "/" has nothing left after stripping, and the empty name is refused here.
  TW_TRY(validate_path_segment(name));
  // "C:\" is stripped to "C:", which names a drive and not an entry, so a colon anywhere in the
  // name is refused.
  if (name.find(':') != std::string_view::npos) {
    return std::unexpected(DaemonError::ipc(fmt::format(kRootOrBadName, remote_path)));
  }
  return std::string(name);
}

std::optional<std::string> infer_parent_dir_from_entry(std::string_view remote_path) {
  const std::string_view trimmed =
      strip_trailing_separators(protocol::trim_unicode_whitespace(remote_path));
  const auto cut = trimmed.find_last_of("/\\");
  // A bare name has no known parent, and neither has "/", which is empty after stripping.
  if (cut == std::string_view::npos) return std::nullopt;
  // For "/etc" the text before the separator is empty, so the root is returned by name.
  if (cut == 0) return std::string("/");
  std::string parent(trimmed.substr(0, cut));
  // "C:\file" is cut to "C:", which on Windows means the drive's current folder; the added
  // backslash makes it the drive's root.
  if (parent.size() == 2 && is_ascii_letter(parent[0]) && parent[1] == ':') parent += '\\';
  return parent;
}

DaemonResult<fs::path> safe_local_join(const fs::path& base,
                                       const std::vector<std::string>& segments) {
  // Without this check an empty list would return the base folder itself as the target.
  if (segments.empty()) return std::unexpected(DaemonError::ipc(std::string(kEmptyTarget)));
  fs::path out = base;
  for (const std::string& segment : segments) {
    TW_TRY(validate_path_segment(segment));
    if (segment.find(':') != std::string::npos) {
      return std::unexpected(
          DaemonError::ipc(fmt::format(kDriveSeparator, protocol::json::debug_quote(segment))));
    }
    const fs::path part(segment);
    // Checks the segment again as the platform's own path type parses it: it must be exactly one
    // component with no root.
    const bool one_plain = std::distance(part.begin(), part.end()) == 1 && !part.has_root_path() &&
                           part != "." && part != "..";
    if (!one_plain) {
      return std::unexpected(
          DaemonError::ipc(fmt::format(kTraversal, protocol::json::debug_quote(segment))));
    }
    // Appending an absolute path would replace the base altogether, so each segment must have
    // passed the checks above first.
    out /= part;
  }
  return out;
}

DaemonResult<std::string> join_remote_path(std::string_view remote_dir,
                                           const std::vector<std::string>& segments) {
  if (segments.empty()) return std::unexpected(DaemonError::ipc(std::string(kEmptyRemoteName)));
  for (const std::string& s : segments) TW_TRY(validate_path_segment(s));
  std::string base(protocol::trim_unicode_whitespace(remote_dir));
  if (base.empty()) base = kDefaultRemoteDir;
  char sep = '/';
  // Tested before the search for backslashes, which would otherwise pick the wrong separator:
  // "~\docs" with the segment a gives "~/docs/a".
  if (base == "~" || base.starts_with("~/") || base.starts_with("~\\")) {
    std::replace(base.begin(), base.end(), '\\', '/');
  } else if (base.find('\\') != std::string::npos) {
    sep = '\\';
  } else if (base.size() > 1 && is_ascii_letter(base[0]) && base[1] == ':') {
    sep = '\\';  // a drive: "C:"
  }
  std::string joined;
  for (const std::string& s : segments) {
    if (!joined.empty()) joined += sep;
    joined += s;
  }
  if (base == "/") return "/" + joined;
  const std::string_view stem = strip_trailing_separators(base);
  // A base made only of separators leaves nothing, so one is put back: "\" with the segment a
  // gives "\a".
  if (stem.empty()) return std::string(1, sep) + joined;
  // Stripping first avoids a doubled separator: "C:\" with a and b gives "C:\a\b".
  return fmt::format("{}{}{}", stem, sep, joined);
}

DaemonResult<std::vector<LocalUploadFile>> collect_local_upload_files(
    const std::vector<fs::path>& paths) {
  Collector collector;
  for (const fs::path& path : paths) {
    struct stat st {};
    // stat follows links, so a link the user dropped directly is taken as its target, unlike links
    // met inside a folder.
    if (::stat(path.c_str(), &st) != 0) {
      const std::error_code ec(errno, std::generic_category());
      return std::unexpected(
          DaemonError::ipc(fmt::format(kCannotAccess, lossy(path), ec.message())));
    }
    // "dir/" names the folder "dir".
    const fs::path named = path.has_filename() ? path : path.parent_path();
    const std::string name = named.filename().native();
    // A dropped path with an unusable name fails the whole drop, where walk_dir would skip such an
    // entry. The root folder ends here too, as it has no name.
    if (name.empty() || name == "." || name == ".." || !is_utf8(name)) {
      return std::unexpected(DaemonError::ipc(fmt::format(kUnreadableName, lossy(path))));
    }
    TW_TRY(validate_path_segment(name));
    // Anything that is neither a regular file nor a folder adds nothing and raises no error.
    if (S_ISREG(st.st_mode)) {
      TW_TRY(collector.add_file(path, {name}, static_cast<std::uint64_t>(st.st_size)));
    } else if (S_ISDIR(st.st_mode)) {
      TW_TRY(collector.walk_dir(path, {name}, 1));
    }
  }
  return collector.take();
}

// Returns the path itself if it is free, or the first free numbered name beside it. The name is
// looked up, not reserved.
fs::path free_local_name(const fs::path& path) {
  std::error_code ec;
  // Looks at the link and not its target, so a link that points nowhere still counts as a taken
  // name.
  if (!fs::exists(fs::symlink_status(path, ec))) return path;
  const std::string stem = path.stem().native();
  const std::string ext = path.extension().native();
  for (std::uint64_t n = 1;; ++n) {
    // Only the last extension is split off: "report.txt" becomes "report (1).txt", and "a.tar.gz"
    // becomes "a.tar (1).gz".
    fs::path candidate = path.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace tarnwick::engine::live
