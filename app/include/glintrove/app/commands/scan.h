#pragma once
// scan_folder: finds the RAW + JPEG pairs in a folder and below it, matched by file stem.

#include <expected>
#include <string>

#include "glintrove/app/lib/command_table.h"
#include "glintrove/app/models/pair.h"

namespace glintrove::app {

// Walks `path` (no symbolic links followed, unreadable entries skipped) and pairs RAW (.dng, .raf) and
// JPEG (.jpg, .jpeg) files by their lower-cased stem. Fails only with "Folder not found: {path}".
// Reads directory entries only; no file is opened.
[[nodiscard]] std::expected<ScanFolderResponse, std::string> scan_folder(const std::string& path);

}  // namespace glintrove::app
