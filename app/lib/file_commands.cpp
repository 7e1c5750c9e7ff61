/*
 * Implements the file browser's command bodies and the choice of default folders behind them. Each
 * body decodes its arguments, settles the paths, calls a local file service or the engine, and
 * turns the outcome into one Reply, with failures as text for the user. Listing and creating local
 * folders are synchronous; the rest are coroutines that own their context and arguments by value,
 * so references into the arguments stay valid across a co_await. Batch transfers also send
 * progress events to the page through the application handle while they run. The registration
 * function at the end ties the bodies to their command names.
 */
#include "app/lib/file_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/lib/system_commands.hpp"
#include "app/lib/command_support.hpp"
#include "app/lib/user_text.hpp"
#include "engine/engine.hpp"
#include "protocol/types.hpp"
#include "protocol/url.hpp"
#include "services/file_transfer.hpp"

namespace tarnwick::app {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using engine::DaemonResult;

constexpr std::string_view kDefaultDownloadName = "tarnwick-download.bin";

// Paths are raw bytes here while replies are JSON and need UTF-8. Where bytes had to be replaced,
// the result no longer names the same file, so file access keeps using the original path.
std::string lossy(const fs::path& p) { return protocol::url::to_utf8_lossy(p.native()); }

std::string trimmed(std::string_view text) {
  return std::string(protocol::trim_unicode_whitespace(text));
}

// Copies the folders out of the callback. The result of the run is dropped on purpose: if the
// callback was not reached, the folders stay at their defaults and first_of goes on to its
// fallback.
services::UserFolders user_folders() {
  services::UserFolders folders;
  (void)services::process_file_identity()->run(
      [&](const services::UserFolders& f) { folders = f; });
  return folders;
}

// Takes pointers so the optionals are not copied into the list; they must outlive the call. A
// folder that is set but empty is skipped like an unset one. Whether the chosen folder exists is
// not checked.
fs::path first_of(std::initializer_list<const std::optional<fs::path>*> candidates) {
  for (const auto* c : candidates) {
    if (*c && !(*c)->empty()) return **c;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

// A service of its own per call, with no root: paths are taken as the user gives them.
std::unique_ptr<services::FileTransferService> local_file_service() {
  return std::make_unique<services::FileTransferService>(
      std::make_shared<services::BandwidthYieldPacer>(), services::process_file_identity());
}

FileTransferResult transfer_result(const engine::TransferredFile& f) {
  FileTransferResult r;
  r.bytes = f.bytes;
  r.blake3 = f.blake3;
  r.saved_path = lossy(f.saved_path);
  return r;
}

// The callback shares ownership of the handle, so the handle lives as long as the engine keeps the
// callback. Emission failures are swallowed further down and cannot break off a transfer.
engine::FileProgressCallback progress_to(const std::shared_ptr<AppHandle>& handle) {
  return [handle](const engine::FileTransferProgressEvent& event) {
    emit_file_transfer_event(*handle, event);
  };
}

// Blank text lists the root, and a path to a file lists the folder that holds it. The reply
// carries the folder really listed, which may therefore differ from the path that was asked for.
Reply local_list_dir(const CommandContext&, const Args& args) {
  const std::string path = trimmed(args.get<std::string>("path"));
  auto service = local_file_service();
  if (path.empty()) {
    // With no root the service resolves nothing for an empty text: the file-system root is meant.
    auto entries = service->list_dir("/");
    if (!entries) return Reply::error(format_user_error(entries.error()));
    return Reply::value(DirListingResponse{"/", std::move(*entries)});
  }
  auto resolved = service->resolve_and_validate_path(path);
  if (!resolved) return Reply::error(format_user_error(resolved.error()));
  fs::path folder = *resolved;
  std::error_code ec;
  // For example, "/home/u/a.txt" lists "/home/u". If the check itself fails it yields false, and
  // list_dir below reports the problem. The parent comparison stops a path that is its own parent
  // from being replaced.
  if (fs::is_regular_file(folder, ec) && folder.has_parent_path() &&
      folder.parent_path() != folder) {
    folder = folder.parent_path();
  }
  auto entries = service->list_dir(folder.native());
  if (!entries) return Reply::error(format_user_error(entries.error()));
  return Reply::value(DirListingResponse{lossy(folder), std::move(*entries)});
}

Reply local_create_dir(const CommandContext&, const Args& args) {
  const std::string parent_text = trimmed(args.get<std::string>("parentDir"));
  fs::path parent;
  if (parent_text.empty()) {
    parent = default_local_dir();
  } else {
    auto resolved = local_file_service()->resolve_and_validate_path(parent_text);
    if (!resolved) return Reply::error(format_user_error(resolved.error()));
    parent = std::move(*resolved);
  }
  // The name goes in as a single segment, so "a/b" is refused instead of creating two levels.
  auto target = engine::live::safe_local_join(parent, {trimmed(args.get<std::string>("name"))});
  if (!target) return Reply::error(format_user_error(target.error()));
  std::error_code ec;
  fs::create_directories(*target, ec);
  // create_directories reports no error for a folder that already exists, so asking twice
  // succeeds. The second test covers a target that exists as something else; `ec` is empty in that
  // case, so the file_exists message stands in.
  if (ec || !fs::is_directory(*target)) {
    const std::string why = ec ? ec.message() : std::make_error_code(std::errc::file_exists).message();
    return Reply::error(fmt::format("创建本地文件夹失败: {}", why));
  }
  return Reply::value(lossy(*target));
}

// The opener runs on the blocking pool: a window manager that takes its time must not hold the
// dispatcher. It gets an absolute path (never read as an option); a file is shown by opening its
// folder, there being no portable way to select one file.
base::Task<Reply> reveal_local_path(CommandContext ctx, Args args) {
  const std::string path = trimmed(args.get<std::string>("path"));
  if (path.empty()) co_return Reply::error("路径不能为空");
  std::error_code ec;
  const fs::path given(path);
  // The status is read once and follows symbolic links. The test for existence and the choice
  // between file and folder below both use this one reading.
  const auto status = fs::status(given, ec);
  if (ec || !fs::exists(status)) co_return Reply::error(fmt::format("路径不存在: {}", path));
  // Has to come before parent_path(): a relative "doc.txt" has an empty parent, whereas its
  // absolute form yields the current folder.
  fs::path target = fs::absolute(given, ec);
  if (ec) target = given;
  if (fs::is_regular_file(status)) target = target.parent_path();
  // A failed start and a thrown exception both end up here, so the page gets the same wording for
  // either.
  std::string failure;
  try {
    auto run = co_await run_system_opener(ctx.state->tools, target.native());
    if (run) co_return Reply::nothing();  // its exit status is not looked at
    failure = run.error().message();
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  co_return Reply::error(fmt::format("无法在文件管理器中显示: {}", failure));
}

base::Task<Reply> remote_list_dir(CommandContext ctx, Args args) {
  auto r = co_await ctx.state->engine->remote_list_dir(args.get<base::Uuid>("sessionId"),
                                                       args.get<std::string>("path"));
  if (!r) co_return Reply::error(format_user_error(r.error()));
  co_return Reply::value(*r);
}

// Besides the entries, this returns the path from the engine's answer; remote_list_dir returns the
// entries alone.
base::Task<Reply> remote_list_dir_info(CommandContext ctx, Args args) {
  auto r = co_await ctx.state->engine->remote_list_dir_info(args.get<base::Uuid>("sessionId"),
                                                            args.get<std::string>("path"));
  if (!r) co_return Reply::error(format_user_error(r.error()));
  co_return Reply::value(DirListingResponse{std::move(r->path), std::move(r->entries)});
}

base::Task<Reply> remote_download_file(CommandContext ctx, Args args) {
  const auto& remote_path = args.get<std::string>("remotePath");
  const auto& local_dest = args.get<std::optional<std::string>>("localDest");
  fs::path dest;
  // A destination the user named is replaced; one made from the host's name never replaces a file.
  engine::ExistingLocalFile existing = engine::ExistingLocalFile::replace;
  // A blank destination counts as none. The trimming is only for this test: a named destination is
  // used as given, including blanks at its ends.
  if (local_dest && !protocol::trim_unicode_whitespace(*local_dest).empty()) {
    dest = fs::path(*local_dest);
  } else {
    auto resolved = resolve_default_download_dest(default_downloads_dir(), remote_path);
    // This error is already text for the user, unlike the engine's errors, which go through
    // format_user_error.
    if (!resolved) co_return Reply::error(resolved.error());
    dest = std::move(*resolved);
    existing = engine::ExistingLocalFile::keep;
  }
  auto r = co_await ctx.state->engine->remote_download_file(args.get<base::Uuid>("sessionId"),
                                                            remote_path, std::move(dest), existing);
  if (!r) co_return Reply::error(format_user_error(r.error()));
  co_return Reply::value(transfer_result(*r));
}

// The file keeps its own name inside the remote folder.
base::Task<Reply> remote_upload_file(CommandContext ctx, Args args) {
  const fs::path local(args.get<std::string>("localSrc"));
  std::error_code ec;
  // Checked before the engine is involved. A folder fails here too and gets the same message as a
  // missing file.
  if (!fs::is_regular_file(local, ec)) {
    co_return Reply::error(fmt::format("本地文件不存在: {}", lossy(local)));
  }
  // The remote name must be UTF-8, so a local name with other bytes arrives slightly changed.
  // `local` keeps the original bytes and is what the engine opens.
  const std::string name = lossy(local.filename());
  if (name.empty()) co_return Reply::error("无法读取本地文件名");
  auto remote = engine::live::join_remote_path(args.get<std::string>("remoteDir"), {name});
  if (!remote) co_return Reply::error(format_user_error(remote.error()));
  auto r = co_await ctx.state->engine->remote_upload_file(args.get<base::Uuid>("sessionId"), local,
                                                          std::move(*remote));
  if (!r) co_return Reply::error(format_user_error(r.error()));
  co_return Reply::value(transfer_result(*r));
}

base::Task<Reply> remote_upload_paths(CommandContext ctx, Args args) {
  std::vector<fs::path> paths;
  // Each path is trimmed and blank ones are dropped, so ["", "  "] is answered like an empty list,
  // without calling the engine.
  for (const auto& text : args.get<std::vector<std::string>>("localPaths")) {
    const std::string t = trimmed(text);
    if (!t.empty()) paths.emplace_back(t);
  }
  if (paths.empty()) co_return Reply::error("请先选择或拖拽需要上传的文件或文件夹");
  auto r = co_await ctx.state->engine->remote_upload_paths(
      args.get<base::Uuid>("sessionId"), std::move(paths), args.get<std::string>("remoteDir"),
      progress_to(ctx.handle));
  if (!r) co_return Reply::error(format_user_error(r.error()));
  co_return Reply::value(*r);
}

base::Task<Reply> remote_download_items(CommandContext ctx, Args args) {
  const auto& local_dir = args.get<std::optional<std::string>>("localDir");
  const std::string dir_text = local_dir ? trimmed(*local_dir) : std::string();
  fs::path dir;
  if (dir_text.empty()) {
    dir = default_downloads_dir();
  } else {
    // The service resolves forms such as "~/Downloads" and refuses paths it does not accept,
    // before any transfer starts.
    auto resolved = local_file_service()->resolve_and_validate_path(dir_text);
    if (!resolved) co_return Reply::error(format_user_error(resolved.error()));
    dir = std::move(*resolved);
  }
  std::vector<engine::RemoteDownloadSpec> items;
  // Two types share this name: unqualified it is the record decoded from the arguments, while the
  // engine has its own. The fields are copied by position, so the order here must follow the
  // engine's declaration.
  for (const auto& i : args.get<std::vector<RemoteDownloadSpec>>("items")) {
    items.push_back({i.path, i.is_dir, i.size});
  }
  auto r = co_await ctx.state->engine->download_remote_items(
      args.get<base::Uuid>("sessionId"), std::move(items), std::move(dir), progress_to(ctx.handle));
  if (!r) co_return Reply::error(format_user_error(r.error()));
  co_return Reply::value(*r);
}

}  // namespace

// `f` has to be a named local, because first_of receives pointers into it.
fs::path default_downloads_dir() {
  const services::UserFolders f = user_folders();
  return first_of({&f.downloads, &f.home});
}

fs::path default_local_dir() {
  const services::UserFolders f = user_folders();
  return first_of({&f.desktop, &f.downloads, &f.home});
}

base::Result<fs::path, std::string> resolve_default_download_dest(const fs::path& downloads_dir,
                                                                  std::string_view remote_path) {
  const std::string_view path = protocol::trim_unicode_whitespace(remote_path);
  // In "C:\Users\me\report.pdf" the cut falls before "report.pdf". In "C:\dir\" it is the last
  // character, so the piece after it is empty and the default name is used. Without a separator
  // the whole text is the name.
  const auto cut = path.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.empty()) name = kDefaultDownloadName;
  // The name comes from the remote side, so a last piece such as ".." or "D:" is refused here.
  // Files that already exist are not considered; the caller leaves that to the engine by passing
  // `keep`.
  auto joined = engine::live::safe_local_join(downloads_dir, {name});
  if (!joined) return std::unexpected(format_user_error(joined.error()));
  return std::move(*joined);
}

void emit_file_transfer_event(AppHandle& handle, const engine::FileTransferProgressEvent& event) {
  try {
    handle.emit_record(kFileTransferEvent, event);
  } catch (...) {
    // The page may be gone; the transfer goes on.
  }
}

// The names and the sync or async form must agree with the registry, since add throws
// std::invalid_argument on a mismatch. The explicit SyncBody and AsyncBody select the overload.
// The two synchronous bodies touch the disk before dispatch returns, so the calling thread waits
// for them.
void register_file_commands(Dispatcher& d) {
  d.add("local_list_dir", SyncBody(local_list_dir));
  d.add("local_create_dir", SyncBody(local_create_dir));
  d.add("reveal_local_path", AsyncBody(reveal_local_path));
  d.add("remote_list_dir", AsyncBody(remote_list_dir));
  d.add("remote_list_dir_info", AsyncBody(remote_list_dir_info));
  d.add("remote_download_file", AsyncBody(remote_download_file));
  d.add("remote_upload_file", AsyncBody(remote_upload_file));
  d.add("remote_upload_paths", AsyncBody(remote_upload_paths));
  d.add("remote_download_items", AsyncBody(remote_download_items));
}

}  // namespace tarnwick::app
