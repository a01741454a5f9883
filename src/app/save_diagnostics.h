// The diagnostics export: every regular file under the log and cache folders in
// one ZIP archive, chosen through the Save As dialog and shown in the file
// manager afterwards. Runs on the UI thread and holds the loop up meanwhile.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "protocol/bridge_error.h"

namespace tavo::app::save_diagnostics {

// "ky_sampling_<%Y%m%d_%H%M%S>.zip" in local time.
std::string proposed_name(std::chrono::system_clock::time_point now);

// The entry name of a file: its absolute path without the leading '/'
// ("/home/ann/x.log" -> "home/ann/x.log"); none for a path with ".." or "." parts.
std::optional<std::string> entry_name(const std::filesystem::path& file);

// Writes the archive: per regular file found (symbolic links not followed, in
// directory order) one Deflate entry (level 6) with the file's modification
// time and mode 0644; folders that do not exist add nothing; the archive itself
// and private-key files are left out. Each file is streamed as it was when it
// was opened. Stops at the first failure: SystemIoError for file failures,
// UnknownOrOther with the ZIP writer's text for archive failures. An archive
// with no entries is still a valid ZIP file. Returns the number of entries.
std::expected<std::size_t, protocol::BridgeError> write_archive(
    const std::filesystem::path& archive, const std::vector<std::filesystem::path>& folders);

// The whole export of the tray's "Save Diagnostics..." item. `folders`: the log
// and cache folders, those that could be named, in this order.
void launch(platform::Desktop& desktop, const std::vector<std::filesystem::path>& folders);

}  // namespace tavo::app::save_diagnostics
