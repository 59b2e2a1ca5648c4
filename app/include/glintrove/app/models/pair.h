#pragma once
// The records of a folder scan, and the state of one pair as the page shows it.

#include <string>
#include <string_view>
#include <vector>

#include "glintrove/app/models/json_fields.h"

namespace glintrove::app {

// The state of one pair. Written only; the backend never reads it back.
enum class PairStatus { pending, processing, done, info, warning, error, canceled };

// "Pending", "Processing", "Done", "Info", "Warning", "Error", "Canceled".
[[nodiscard]] std::string_view pair_status_name(PairStatus status);

// One matched RAW + JPEG pair.
struct FilePair {
  std::string stem;  // the RAW file's stem, in its own letter case
  std::string dng;   // full path of the RAW file (DNG or RAF)
  std::string jpeg;  // full path of the JPEG file
  PairStatus status = PairStatus::pending;
};

struct ScanFolderResponse {
  std::string folder_path;  // as the caller passed it
  std::vector<FilePair> pairs;
  std::vector<std::string> unmatched_dngs;
  std::vector<std::string> unmatched_jpegs;
};

[[nodiscard]] Json to_json(const FilePair& pair);
[[nodiscard]] Json to_json(const ScanFolderResponse& response);

}  // namespace glintrove::app
