/*
 * Writes file pairs and folder scan results as JSON objects. A scan result nests its pairs through
 * the single-pair overload, and the status names defined here also serve other models' JSON.
 */
#include "glintrove/app/models/pair.h"

namespace glintrove::app {

std::string_view pair_status_name(PairStatus status) {
  switch (status) {
    case PairStatus::pending:
      return "Pending";
    case PairStatus::processing:
      return "Processing";
    case PairStatus::done:
      return "Done";
    case PairStatus::info:
      return "Info";
    case PairStatus::warning:
      return "Warning";
    case PairStatus::error:
      return "Error";
    case PairStatus::canceled:
      return "Canceled";
  }
  // Reached when the value matches no enumerator, such as one cast from an integer; the switch has
  // no default, so compilers can warn about an unhandled status.
  return "Pending";
}

Json to_json(const FilePair& pair) {
  Json out = Json::object();
  out["stem"] = pair.stem;
  out["dng"] = pair.dng;
  out["jpeg"] = pair.jpeg;
  out["status"] = pair_status_name(pair.status);
  return out;
}

Json to_json(const ScanFolderResponse& response) {
  // An explicit array keeps a scan without pairs as [] rather than null.
  Json pairs = Json::array();
  for (const auto& pair : response.pairs) pairs.push_back(to_json(pair));
  Json out = Json::object();
  out["folderPath"] = response.folder_path;
  out["pairs"] = std::move(pairs);
  out["unmatchedDngs"] = string_array(response.unmatched_dngs);
  out["unmatchedJpegs"] = string_array(response.unmatched_jpegs);
  return out;
}

}  // namespace glintrove::app
