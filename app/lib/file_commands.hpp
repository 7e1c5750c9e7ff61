#pragma once
// The file browser's commands: this machine's folders (list, create, reveal) and the files of an
// outbound session's host (listings, single transfers and batches with progress events).
#include <filesystem>
#include <string_view>

#include "app/lib/app_state.hpp"
#include "app/lib/dispatcher.hpp"
#include "base/result.hpp"
#include "engine/services/files.hpp"

namespace tarnwick::app {

// The user's Downloads folder, else the home folder, else the temporary folder.
std::filesystem::path default_downloads_dir();
// Desktop, else Downloads, else home, else the temporary folder.
std::filesystem::path default_local_dir();

// Where a download without a chosen destination goes: the remote path's last piece ('/' and '\'
// both separate; "tarnwick-download.bin" when it ends with a separator) in `downloads_dir`.
base::Result<std::filesystem::path, std::string> resolve_default_download_dest(
    const std::filesystem::path& downloads_dir, std::string_view remote_path);

// One "tarnwick://file-transfer-event"; a failed emission is ignored.
void emit_file_transfer_event(AppHandle& handle, const engine::FileTransferProgressEvent& event);

// local_list_dir, local_create_dir, reveal_local_path and the six remote_* file commands.
void register_file_commands(Dispatcher& dispatcher);

}  // namespace tarnwick::app
