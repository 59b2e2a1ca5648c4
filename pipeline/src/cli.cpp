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

namespace glintrove::pipeline {

namespace {

// Turns the argument words into a PipelineOptions or the text of the first error found, and builds
// the matching usage message. parse_args walks the words from left to right and looks each name up
// in option_table, where a name is paired with a Setter that parses the value and stores it in the
// options. The parsers report bad text as nullopt, and the setter turns that into a message naming
// its option. Rules that span several options, such as --raw against --dng, are checked after the
// last word. Only the table, built on first use, outlives a call.
std::optional<double> parse_number(std::string_view text) {
  text = common::trim(text);
  if (text.empty()) return std::nullopt;
  const std::string lowered = common::to_lower(text);
  // body is a view into lowered, so lowered has to stay alive and unchanged until parsing ends.
  std::string_view body = lowered;
  double sign = 1.0;
  // std::from_chars takes no leading '+', so the sign is stripped here and multiplied back in at
  // the end: "-2.5" becomes -1.0 and "2.5".
  if (body.front() == '+' || body.front() == '-') {
    sign = body.front() == '-' ? -1.0 : 1.0;
    body.remove_prefix(1);
  }
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
  // from_chars would itself accept a minus sign, so requiring a digit or a point here rejects
  // doubled signs such as "+-5". The empty test comes first because a lone "-" leaves nothing for
  // front() to read.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // The whole text must be consumed: "1.5x" stops at the 'x' and is refused, and so is "0x10"
  // after its zero. A value beyond the range of double, such as "1e999", fails through ec.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return sign * value;
}

// Accepts base-10 whole numbers that fit an int. "3.5" is refused because reading stops at the
// point, and "3000000000" because it overflows a 32-bit int.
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

// One row of the option table. parse_args decides from metavar alone whether an option takes a
// value, so a value option with an empty metavar would be treated as a flag.
struct OptionSpec {
  std::string_view name;
  std::string metavar;  // empty for a flag
  // Returns nullopt on success and the complete error message on failure, which parse_args passes
  // on unchanged.
  Setter set;
};

// Any text is accepted, even none: "--raw=" stores an empty string, and the field then counts as
// given in the checks at the end of parse_args.
Setter text_into(std::optional<std::string> PipelineOptions::*field) {
  return [field](PipelineOptions& options, const std::string& value) -> std::optional<std::string> {
    options.*field = value;
    return std::nullopt;
  };
}

// A choice option's value: one of the words of E's table; `Field` is E or std::optional<E>.
template <typename E, typename Field>
Setter choice_into(Field PipelineOptions::*field, std::string_view option) {
  // option is captured as a view, not a copy, so its characters must outlive the setter; the table
  // passes string literals, which do.
  return [field, option](PipelineOptions& options, const std::string& value) -> std::optional<std::string> {
    const std::optional<E> choice = parse_choice<E>(value);
    if (!choice) {
      std::vector<std::string> quoted;
      for (const auto& entry : choice_names<E>) quoted.push_back(fmt::format("'{}'", entry.name));
      return fmt::format("argument {}: invalid choice: '{}' (choose from {})", option, value,
                         common::join(quoted, ", "));
    }
    options.*field = *choice;
    return std::nullopt;
  };
}

// Field can be any type assignable from double. Only the form of the number is checked here, not
// its range, so "nan" and "inf" are stored as well.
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

// Adapts an action that needs no value to the Setter signature; the value text is ignored and no
// error is ever reported.
Setter flag(std::function<void(PipelineOptions&)> apply) {
  return [apply = std::move(apply)](PipelineOptions& options, const std::string&) -> std::optional<std::string> {
    apply(options);
    return std::nullopt;
  };
}

// The table is built once, on the first call, and the returned reference stays valid until the
// program ends. Lookup takes the first row whose name matches, so names must be unique.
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
    t.push_back({"--stage", choice_list<Stage>(), choice_into<Stage>(&O::stage, "--stage")});
    t.push_back({"--output-flavor", choice_list<OutputFlavor>(),
                 choice_into<OutputFlavor>(&O::output_flavor, "--output-flavor")});
    t.push_back({"--apple-mpf-layout", choice_list<AppleMpfLayout>(),
                 choice_into<AppleMpfLayout>(&O::apple_mpf_layout, "--apple-mpf-layout")});
    t.push_back({"--apple-gcontainer-mode", choice_list<GContainerMode>(),
                 choice_into<GContainerMode>(&O::apple_gcontainer_mode, "--apple-gcontainer-mode")});
    t.push_back({"--output-dir", "PATH", text_into(&O::output_dir)});
    t.push_back({"--output-raw", "PATH", text_into(&O::output_raw)});
    t.push_back({"--output-jpg", "PATH", text_into(&O::output_jpg)});
    t.push_back({"--profile", choice_list<Profile>(), choice_into<Profile>(&O::profile, "--profile")});
    t.push_back({"--strength", "NUMBER", number_into(&O::strength, "--strength")});
    t.push_back({"--gainmap-scale", "INTEGER", integer_into(&O::gainmap_scale, "--gainmap-scale")});
    t.push_back({"--gainmap-quality", "INTEGER", integer_into(&O::gainmap_quality, "--gainmap-quality")});
    t.push_back({"--min-content-boost", "NUMBER", number_into(&O::min_content_boost, "--min-content-boost")});
    t.push_back({"--max-content-boost", "NUMBER", number_into(&O::max_content_boost, "--max-content-boost")});
    t.push_back({"--target-display-nits", "NUMBER", number_into(&O::target_display_nits, "--target-display-nits")});
    t.push_back({"--hdr-ev-offset", "NUMBER", number_into(&O::hdr_ev_offset, "--hdr-ev-offset")});
    t.push_back({"--apple-gain-boost-ev", "NUMBER", number_into(&O::apple_gain_boost_ev, "--apple-gain-boost-ev")});
    t.push_back({"--apple-native-helper", "PATH", text_into(&O::apple_native_helper)});
    t.push_back({"--raw-source", choice_list<RawSource>(), choice_into<RawSource>(&O::raw_source, "--raw-source")});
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

// The placeholders are filled by position, so the choice_list arguments must keep the order in
// which their options appear in the text. A new option has to be added both here and in
// option_table, as nothing ties the two together.
std::string usage_text() {
  // The words of each choice come from its table; the layout is fixed.
  return fmt::format(
      "usage: glintrove-hdr-pipeline (--raw PATH | --dng PATH) --jpg PATH [--stage {}]\n"
      "                              [--output-flavor {}]\n"
      "                              [--apple-mpf-layout {}]\n"
      "                              [--apple-gcontainer-mode {}] [--output-dir PATH]\n"
      "                              [--output-raw PATH] [--output-jpg PATH]\n"
      "                              [--profile {}] [--strength NUMBER]\n"
      "                              [--gainmap-scale INTEGER] [--gainmap-quality INTEGER]\n"
      "                              [--min-content-boost NUMBER] [--max-content-boost NUMBER]\n"
      "                              [--target-display-nits NUMBER] [--hdr-ev-offset NUMBER]\n"
      "                              [--apple-gain-boost-ev NUMBER] [--apple-native-helper PATH]\n"
      "                              [--raw-source {}] [--apple-raw-helper PATH]\n"
      "                              [--single-channel-gainmap | --multi-channel-gainmap]\n"
      "                              [--json] [--verbose] [--progress]\n",
      choice_list<Stage>(), choice_list<OutputFlavor>(), choice_list<AppleMpfLayout>(), choice_list<GContainerMode>(),
      choice_list<Profile>(), choice_list<RawSource>());
}

// Expects the words without the program name, since a bare word is an error. A repeated value
// option keeps its last value, because each setter overwrites the field.
std::expected<PipelineOptions, std::string> parse_args(const std::vector<std::string>& args) {
  PipelineOptions options;
  bool single_flag = false;
  bool multi_flag = false;
  bool jpg_given = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!word.starts_with("--") || word == "--") {
      return std::unexpected(fmt::format("unrecognized arguments: {}", word));
    }
    const std::size_t equals = word.find('=');
    // Without an '=' equals is npos and substr returns the whole word. Only the first '=' splits,
    // so "--raw=a=b" gives the name "--raw" and the value "a=b".
    const std::string name = word.substr(0, equals);
    const auto& table = option_table();
    const auto option_spec =
        std::find_if(table.begin(), table.end(), [&](const OptionSpec& s) { return s.name == name; });
    if (option_spec == table.end()) return std::unexpected(fmt::format("unrecognized arguments: {}", word));

    if (option_spec->metavar.empty()) {
      // Even "--json=" is refused, because the presence of the '=' counts and not the text after
      // it.
      if (equals != std::string::npos) {
        return std::unexpected(
            fmt::format("argument {}: ignored explicit argument '{}'", name, word.substr(equals + 1)));
      }
      // The channel flags are only noted here, since their setters do nothing; this lets the
      // conflict be found in whichever order they appear.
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
      // This form also accepts a value that itself starts with "--", which the separate-word form
      // below refuses.
      value = word.substr(equals + 1);
    } else {
      // A following option word is not a value; a negative number is.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
        return std::unexpected(fmt::format("argument {}: expected one argument", name));
      }
      // Advancing i consumes the value, so the loop does not read it again as an option.
      value = args[++i];
    }
    if (auto error = option_spec->set(options, value)) return std::unexpected(*error);
    if (name == "--jpg") jpg_given = true;
  }

  if (single_flag && multi_flag) {
    return std::unexpected("argument --multi-channel-gainmap: not allowed with argument --single-channel-gainmap");
  }
  // With neither flag given, single_channel_gainmap keeps the default from PipelineOptions.
  if (single_flag) options.single_channel_gainmap = true;
  if (multi_flag) options.single_channel_gainmap = false;
  if (options.raw && options.dng) return std::unexpected("argument --dng: not allowed with argument --raw");
  // If --jpg is missing too, only this message is returned, as the checks stop at the first
  // failure.
  if (!options.raw && !options.dng) return std::unexpected("one of the arguments --raw --dng is required");
  if (!jpg_given) return std::unexpected("the following arguments are required: --jpg");
  return options;
}

}  // namespace glintrove::pipeline
