#pragma once
// The command line of `glintrove`, written once: the options of `glintrove batch` as a table, from which
// the parser learns which options exist, and from which the help texts, the manual page and the bash
// completion are made, so that none of them can name an option the others lack.

#include <string>
#include <string_view>
#include <vector>

namespace glintrove::app::cli {

// What a shell completes as an option's value.
enum class ValueCompletion { none, choices, folder };

struct BatchOption {
  std::string_view name;    // "--flavor"
  std::string_view value;   // how the help names the value ("DIR", "ultrahdr|web"); empty for a switch
  std::string_view help;    // one line for the usage text
  std::string_view manual;  // more for the manual page (empty: the help line says it all)
  ValueCompletion completion = ValueCompletion::none;
  std::vector<std::string_view> choices;  // the values a shell offers (choices only)
};

// Every option of `glintrove batch`, in the order the help lists them.
[[nodiscard]] const std::vector<BatchOption>& batch_options();
// The option named `name`, or nullptr.
[[nodiscard]] const BatchOption* find_batch_option(std::string_view name);

// `glintrove --help`: the program's forms and every batch option.
[[nodiscard]] std::string usage_text();
// `glintrove batch --help`: the batch command in full, with what it prints and its exit statuses.
[[nodiscard]] std::string batch_usage_text();
// The manual page glintrove(1) in roff (man macros).
[[nodiscard]] std::string manual_page();
// A bash completion script for `glintrove` (options, their values, folders for FOLDER and --output-dir).
[[nodiscard]] std::string bash_completion_script();

}  // namespace glintrove::app::cli
