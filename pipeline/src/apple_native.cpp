// The Apple Native helper: lookup, "write" and "inspect".

#include "glintrove/pipeline/apple_native.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "glintrove/common/files.h"
#include "glintrove/common/json_writer.h"
#include "glintrove/common/process.h"
#include "glintrove/pipeline/errors.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;

namespace {

// Python-style truthiness of the "ok" member: missing, false, null, zero and empty count as failure.
bool is_truthy(const nlohmann::json& value) {
  // The kinds are tested one by one because get<T>() throws when the stored kind does not fit, so
  // each conversion below runs under its own check.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // An unsigned value above the signed 64-bit range turns negative in this conversion but never
  // becomes 0, so the comparison still gives the right answer.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // The content of the string is not interpreted: "false" and "0" are non-empty and therefore
  // count as true.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Builds the reason shown when an answer is not ok. An "error" that is missing or falsy, such as
// "" or null, gives "unknown error". A string is shown without quotes, and another kind goes
// through sorted_json_text, so {"b": 1, "a": 2} reads {"a": 2, "b": 1}.
std::string error_text(const nlohmann::json& answer) {
  const auto it = answer.find("error");
  if (it == answer.end() || !is_truthy(*it)) return "unknown error";
  return it->is_string() ? it->get<std::string>() : sorted_json_text(*it);
}

// `what` is "writer" or "inspect".
nlohmann::json run_helper(const std::vector<std::string>& argv, std::string_view what) {
  auto run = common::run_process(argv);
  // No process result exists here, so this is a plain runtime_error; the failures after this point
  // are PipelineError.
  if (!run) throw std::runtime_error(run.error());
  const common::ProcessResult& result = *run;
  // The exit status is checked before the output is parsed, so a failed run is reported with its
  // tool details and not as invalid JSON.
  if (!result.succeeded()) {
    throw PipelineError(fmt::format("Apple Native {} failed: {}", what, common::tool_details_text(argv, result)));
  }
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(result.stdout_text);
  } catch (const nlohmann::json::parse_error& e) {
    throw PipelineError(
        fmt::format("Apple Native {} returned invalid JSON: {}\nstdout:\n{}", what, e.what(), result.stdout_text));
  }
  // Valid JSON such as [] or 3 still has no members. Without this check find would return end() on
  // it, and the message would wrongly say that the helper reported failure with "unknown error".
  if (!answer.is_object()) {
    throw PipelineError(fmt::format("Apple Native {} returned invalid JSON: expected a JSON object\nstdout:\n{}", what,
                                    result.stdout_text));
  }
  // A successful exit is not enough: the answer must also carry a truthy "ok".
  const auto ok = answer.find("ok");
  if (ok == answer.end() || !is_truthy(*ok)) {
    throw PipelineError(fmt::format("Apple Native {} reported failure: {}", what, error_text(answer)));
  }
  return answer;
}

}  // namespace

std::optional<fs::path> find_apple_native_helper(const std::optional<std::string>& explicit_path,
                                                 const ToolLocations& locations) {
  return find_helper_program(APPLE_NATIVE_HELPER_NAME, explicit_path, locations);
}

// The throwing form of find_apple_native_helper, for callers that cannot go on without the helper.
fs::path resolve_apple_native_helper(const std::optional<std::string>& explicit_path, const ToolLocations& locations) {
  if (auto helper = find_apple_native_helper(explicit_path, locations)) return *helper;
  throw PipelineError("Apple Native export requires glintrove_apple_native_helper, but it was not found.");
}

nlohmann::json write_apple_native_output(const fs::path& helper, const fs::path& base_jpeg,
                                         const fs::path& aux_source_jpeg, const fs::path& output_jpeg) {
  return run_helper({helper.string(), "write", "--base", base_jpeg.string(), "--aux-source", aux_source_jpeg.string(),
                     "--output", output_jpeg.string()},
                    "writer");
}

nlohmann::json inspect_apple_native_output(const fs::path& helper, const fs::path& jpeg) {
  return run_helper({helper.string(), "inspect", "--input", jpeg.string()}, "inspect");
}

// Writes the value recursively with ", " and ": " as separators, where dump() without arguments
// puts no spaces. For example, {"b":[1,2],"a":null} becomes {"a": null, "b": [1, 2]}, and an empty
// object or array gives {} or [].
std::string sorted_json_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps object members sorted by key.
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += common::json_string_literal(key);
        out += ": ";
        out += sorted_json_text(member);
      }
      return out + "}";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += sorted_json_text(element);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::string:
      return common::json_string_literal(value.get<std::string>());
    case nlohmann::json::value_t::number_float:
      return common::json_number_literal(value.get<double>());
    default:
      return value.dump();  // integers, booleans, null
  }
}

}  // namespace glintrove::pipeline
