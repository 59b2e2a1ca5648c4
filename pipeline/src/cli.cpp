// The pipeline program's command line.

#include "glintrove/pipeline/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string_view>

#include "glintrove/common/text.h"
#include "glintrove/pipeline/decode.h"

namespace glintrove::pipeline {

namespace {

std::optional<double> parse_number(std::string_view text) {
  text = common::trim(text);
  if (text.empty()) return std::nullopt;
  const std::string lowered = common::to_lower(text);
  std::string_view body = lowered;
  double sign = 1.0;
  if (body.front() == '+' || body.front() == '-') {
    sign = body.front() == '-' ? -1.0 : 1.0;
    body.remove_prefix(1);
  }
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return sign * value;
}

std::optional<int> parse_integer(std::string_view text) {
  text = common::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using Setter = std::function<std::optional<std::string>(PipelineOptions&, const std::string&)>;

struct OptionSpec {
  std::string_view name;
  std::string_view metavar;  // empty for a flag
  Setter set;
};

Setter text_into(std::optional<std::string> PipelineOptions::*field) {
  return [field](PipelineOptions& options, const std::string& value) -> std::optional<std::string> {
    options.*field = value;
    return std::nullopt;
  };
}

Setter choice_into(std::string PipelineOptions::*field, std::string_view option,
                   std::vector<std::string_view> choices) {
  return [field, option, choices](PipelineOptions& options, const std::string& value) -> std::optional<std::string> {
    if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
      std::vector<std::string> quoted;
      for (const auto choice : choices) quoted.push_back(fmt::format("'{}'", choice));
      return fmt::format("argument {}: invalid choice: '{}' (choose from {})", option, value,
                         common::join(quoted, ", "));
    }
    options.*field = value;
    return std::nullopt;
  };
}

Setter optional_choice_into(std::optional<std::string> PipelineOptions::*field, std::string_view option,
                            std::vector<std::string_view> choices) {
  return [field, option, choices](PipelineOptions& options, const std::string& value) -> std::optional<std::string> {
    if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
      std::vector<std::string> quoted;
      for (const auto choice : choices) quoted.push_back(fmt::format("'{}'", choice));
      return fmt::format("argument {}: invalid choice: '{}' (choose from {})", option, value,
                         common::join(quoted, ", "));
    }
    options.*field = value;
    return std::nullopt;
  };
}

template <typename Field>
Setter number_into(Field PipelineOptions::*field, std::string_view option) {
  return [field, option](PipelineOptions& options, const std::string& value) -> std::optional<std::string> {
    const auto number = parse_number(value);
    if (!number) return fmt::format("argument {}: invalid number value: '{}'", option, value);
    options.*field = *number;
    return std::nullopt;
  };
}

Setter integer_into(int PipelineOptions::*field, std::string_view option) {
  return [field, option](PipelineOptions& options, const std::string& value) -> std::optional<std::string> {
    const auto number = parse_integer(value);
    if (!number) return fmt::format("argument {}: invalid integer value: '{}'", option, value);
    options.*field = *number;
    return std::nullopt;
  };
}

Setter flag(std::function<void(PipelineOptions&)> apply) {
  return [apply = std::move(apply)](PipelineOptions& options, const std::string&) -> std::optional<std::string> {
    apply(options);
    return std::nullopt;
  };
}

const std::vector<OptionSpec>& option_table() {
  static const std::vector<OptionSpec> table = [] {
    using O = PipelineOptions;
    std::vector<OptionSpec> t;
    t.push_back({"--raw", "PATH", text_into(&O::raw)});
    t.push_back({"--dng", "PATH", text_into(&O::dng)});
    t.push_back({"--jpg", "PATH", [](O& o, const std::string& v) -> std::optional<std::string> {
                   o.jpg = v;
                   return std::nullopt;
                 }});
    t.push_back({"--stage", "{decode,full}", choice_into(&O::stage, "--stage", {"decode", "full"})});
    t.push_back({"--output-flavor", "{ultrahdr,web-hdr,apple-friendly,apple-native}",
                 choice_into(&O::output_flavor, "--output-flavor",
                             {DEFAULT_OUTPUT_FLAVOR, WEB_OUTPUT_FLAVOR, LEGACY_APPLE_FRIENDLY_OUTPUT_FLAVOR,
                              APPLE_NATIVE_OUTPUT_FLAVOR})});
    t.push_back({"--apple-mpf-layout", "{two-image,three-image}",
                 choice_into(&O::apple_mpf_layout, "--apple-mpf-layout", {"two-image", "three-image"})});
    t.push_back({"--apple-gcontainer-mode", "{strip,keep}",
                 choice_into(&O::apple_gcontainer_mode, "--apple-gcontainer-mode", {"strip", "keep"})});
    t.push_back({"--output-dir", "PATH", text_into(&O::output_dir)});
    t.push_back({"--output-raw", "PATH", text_into(&O::output_raw)});
    t.push_back({"--output-jpg", "PATH", text_into(&O::output_jpg)});
    t.push_back({"--profile", "{aggressive,balanced,punchy,subtle}",
                 optional_choice_into(&O::profile, "--profile", {"aggressive", "balanced", "punchy", "subtle"})});
    t.push_back({"--strength", "NUMBER", number_into(&O::strength, "--strength")});
    t.push_back({"--gainmap-scale", "INTEGER", integer_into(&O::gainmap_scale, "--gainmap-scale")});
    t.push_back({"--gainmap-quality", "INTEGER", integer_into(&O::gainmap_quality, "--gainmap-quality")});
    t.push_back({"--min-content-boost", "NUMBER", number_into(&O::min_content_boost, "--min-content-boost")});
    t.push_back({"--max-content-boost", "NUMBER", number_into(&O::max_content_boost, "--max-content-boost")});
    t.push_back({"--target-display-nits", "NUMBER", number_into(&O::target_display_nits, "--target-display-nits")});
    t.push_back({"--hdr-ev-offset", "NUMBER", number_into(&O::hdr_ev_offset, "--hdr-ev-offset")});
    t.push_back({"--apple-gain-boost-ev", "NUMBER", number_into(&O::apple_gain_boost_ev, "--apple-gain-boost-ev")});
    t.push_back({"--apple-native-helper", "PATH", text_into(&O::apple_native_helper)});
    t.push_back({"--raw-source", "{apple-raw,libraw}",
                 choice_into(&O::raw_source, "--raw-source", {RAW_SOURCE_APPLE_RAW, RAW_SOURCE_LIBRAW})});
    t.push_back({"--apple-raw-helper", "PATH", text_into(&O::apple_raw_helper)});
    // The two channel flags are settled after all words are read (they may not be combined).
    t.push_back({"--single-channel-gainmap", "", flag([](O&) {})});
    t.push_back({"--multi-channel-gainmap", "", flag([](O&) {})});
    t.push_back({"--json", "", flag([](O& o) { o.json = true; })});
    t.push_back({"--verbose", "", flag([](O& o) { o.verbose = true; })});
    t.push_back({"--progress", "", flag([](O& o) { o.progress = true; })});
    return t;
  }();
  return table;
}

}  // namespace

const char* default_raw_source() {
#if defined(__APPLE__)
  return RAW_SOURCE_APPLE_RAW;
#else
  return RAW_SOURCE_LIBRAW;
#endif
}

std::string usage_text() {
  return "usage: glintrove-hdr-pipeline (--raw PATH | --dng PATH) --jpg PATH [--stage {decode,full}]\n"
         "                              [--output-flavor {ultrahdr,web-hdr,apple-friendly,apple-native}]\n"
         "                              [--apple-mpf-layout {two-image,three-image}]\n"
         "                              [--apple-gcontainer-mode {strip,keep}] [--output-dir PATH]\n"
         "                              [--output-raw PATH] [--output-jpg PATH]\n"
         "                              [--profile {aggressive,balanced,punchy,subtle}] [--strength NUMBER]\n"
         "                              [--gainmap-scale INTEGER] [--gainmap-quality INTEGER]\n"
         "                              [--min-content-boost NUMBER] [--max-content-boost NUMBER]\n"
         "                              [--target-display-nits NUMBER] [--hdr-ev-offset NUMBER]\n"
         "                              [--apple-gain-boost-ev NUMBER] [--apple-native-helper PATH]\n"
         "                              [--raw-source {apple-raw,libraw}] [--apple-raw-helper PATH]\n"
         "                              [--single-channel-gainmap | --multi-channel-gainmap]\n"
         "                              [--json] [--verbose] [--progress]\n";
}

std::expected<PipelineOptions, std::string> parse_args(const std::vector<std::string>& args) {
  PipelineOptions options;
  options.raw_source = default_raw_source();
  bool single_flag = false;
  bool multi_flag = false;
  bool jpg_given = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!word.starts_with("--") || word == "--") {
      return std::unexpected(fmt::format("unrecognized arguments: {}", word));
    }
    const std::size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const auto& table = option_table();
    const auto option_spec =
        std::find_if(table.begin(), table.end(), [&](const OptionSpec& s) { return s.name == name; });
    if (option_spec == table.end()) return std::unexpected(fmt::format("unrecognized arguments: {}", word));

    if (option_spec->metavar.empty()) {
      if (equals != std::string::npos) {
        return std::unexpected(
            fmt::format("argument {}: ignored explicit argument '{}'", name, word.substr(equals + 1)));
      }
      if (name == "--single-channel-gainmap")
        single_flag = true;
      else if (name == "--multi-channel-gainmap")
        multi_flag = true;
      else
        (void)option_spec->set(options, {});
      continue;
    }

    std::string value;
    if (equals != std::string::npos) {
      value = word.substr(equals + 1);
    } else {
      // A following option word is not a value; a negative number is.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
        return std::unexpected(fmt::format("argument {}: expected one argument", name));
      }
      value = args[++i];
    }
    if (auto error = option_spec->set(options, value)) return std::unexpected(*error);
    if (name == "--jpg") jpg_given = true;
  }

  if (single_flag && multi_flag) {
    return std::unexpected("argument --multi-channel-gainmap: not allowed with argument --single-channel-gainmap");
  }
  if (single_flag) options.single_channel_gainmap = true;
  if (multi_flag) options.single_channel_gainmap = false;
  if (options.raw && options.dng) return std::unexpected("argument --dng: not allowed with argument --raw");
  if (!options.raw && !options.dng) return std::unexpected("one of the arguments --raw --dng is required");
  if (!jpg_given) return std::unexpected("the following arguments are required: --jpg");
  return options;
}

}  // namespace glintrove::pipeline
