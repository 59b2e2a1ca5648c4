// fixturegen: writes synthetic DNG + camera-JPEG pairs (with their truth as JSON) and the demo shoot.

#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/fixturegen/fixture.h"

namespace {

namespace fg = glintrove::fixturegen;

// The raw string starts right after the opening parenthesis and ends with a newline, so help
// output has no blank first line and an error message can follow it directly. The options and
// defaults are maintained by hand: a new branch in parse_pair or a changed initial value in
// FixturePlan must be copied here. A closing parenthesis followed by a double quote would end the
// literal early.
constexpr std::string_view USAGE = R"(usage:
  fixturegen pair --out DIR --stem NAME [options]
  fixturegen demo-shoot --out DIR

pair options:
  --width W --height H          upright RAW rendering size (default 320 x 240)
  --margin N                    the JPEG is the rendering without N pixels on every side
  --margins L,T,R,B             ... or without these margins (default 6,4,10,8)
  --raw-orientation N           DNG Orientation tag, 1 to 8 (default 1)
  --no-raw-orientation          write no Orientation tag into the DNG
  --jpeg-orientation N          JPEG EXIF Orientation, 1 to 8 (default 1)
  --ev X                        RAW midtones minus JPEG midtones in EV (default -3.5)
  --linear-raw                  LinearRaw DNG instead of a Bayer RGGB CFA
  --white-level N --black-level N
  --raw-peak at-white|below-threshold
  --sky-stops X                 sky peak above the JPEG's clip, in stops (default 2.5)
  --default-crop absent|exact|size-off-by-one|origin-off-by-one
  --active-area absent|exact|off-by-one
  --baseline-exposure X|none|undefined
  --baseline-exposure-offset X|none|undefined
  --tone clipped|tone-mapped    JPEG highlight rendering (default tone-mapped)
  --subsampling 420|422 --quality Q
  --black-jpeg | --flat-jpeg    JPEG content without the scene
  --no-exif --icc --xmp --app13 --maker-app --mpf-preview --com TEXT
  --jfif --adobe                JFIF APP0 first, Adobe APP14 after the other APPn segments
  --make TEXT --model TEXT
  --seed N
  --vignette STOPS              raw data darker by STOPS at the corners, undone by GainMaps in OpcodeList2
  --distortion KR1              barrel-distorted raw data (KR1 < 0), undone by a WarpRectilinear in OpcodeList3
  --no-lens-opcodes             keep those faults in the raw data without the opcodes that undo them
  --dng-ext EXT --jpeg-ext EXT  file extensions (default .dng and .jpg)
)";

// Marks mistakes in the command line, as opposed to failures while writing. main gives it a
// handler of its own, which prints the usage text and returns 2 instead of 1.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Accepts a value only if the whole text is one number. from_chars takes no leading space or plus
// sign, and reports empty or out-of-range text through ec. For "12x" it succeeds with 12 but stops
// at the x, so comparing end with the end of the text is what rejects it.
int parse_int(std::string_view option, std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError("invalid value for " + std::string(option) + ": " + std::string(text));
  }
  return value;
}

// Follows the same whole-text rule as parse_int. from_chars ignores the locale, so the decimal
// separator is a point on every machine: "-3.5" is accepted and "-3,5" stops at the comma and is
// refused.
double parse_double(std::string_view option, std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError("invalid value for " + std::string(option) + ": " + std::string(text));
  }
  return value;
}

// Packs three cases into one optional: "none" gives an empty optional, "undefined" gives a present
// NaN, and other text must parse as a number. Code that reads the result has to check for NaN with
// std::isnan, because NaN compares unequal even to itself.
std::optional<double> parse_optional_exposure(std::string_view option, std::string_view text) {
  if (text == "none") return std::nullopt;
  if (text == "undefined") return std::numeric_limits<double>::quiet_NaN();
  return parse_double(option, text);
}

// Looks the text up in a short list of names and returns the paired value; the match is exact and
// case-sensitive. Callers spell out E because it cannot be deduced from nested braces.
template <typename E>
E parse_choice(std::string_view option, std::string_view text,
               std::initializer_list<std::pair<std::string_view, E>> choices) {
  for (const auto& [name, value] : choices) {
    if (text == name) return value;
  }
  throw UsageError("invalid value for " + std::string(option) + ": " + std::string(text));
}

// Splits at commas and parses every piece as an integer. For "6,4,10,8" the pieces start at 0, 2,
// 4 and 7 and give 6, 4, 10 and 8. A trailing comma leaves an empty last piece, which parse_int
// rejects.
fg::Margins parse_margins(std::string_view option, std::string_view text) {
  std::vector<int> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    values.push_back(
        parse_int(option, text.substr(start, comma == std::string_view::npos ? text.npos : comma - start)));
    // The last piece has no comma after it, so the test comes after the push; testing first would
    // lose that value.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The count must be checked before the indexing below, since a shorter list would be read past
  // its end.
  if (values.size() != 4) throw UsageError("--margins needs four values L,T,R,B");
  return {values[0], values[1], values[2], values[3]};
}

// Result of parse_pair for both commands. For demo-shoot just the output directory is filled in;
// the stem stays empty and the plan keeps its initial values.
struct Parsed {
  std::string out;
  std::string stem;
  fg::FixturePlan pair_plan;
};

// Walks the arguments once and overwrites fields of a default plan, so an option that is not given
// leaves the plan's own default. If an option is repeated, the later value wins. Checks that
// concern several options wait until the loop is over, which makes the order of options irrelevant
// to them.
Parsed parse_pair(const std::vector<std::string_view>& args, bool demo) {
  Parsed p;
  // Both content options write the same jpeg_content field, which remembers just the last one.
  // These flags record that each was seen, so the conflict can be reported after the loop.
  bool black = false;
  bool flat = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view opt = args[i];
    // Fetches the argument after the current option and moves i onto it, so the loop's own
    // increment then steps past it. Call it exactly once per option that takes a value, and not at
    // all for a plain switch. The text is not checked for leading dashes, which is what lets "--ev
    // -3.5" work.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) throw UsageError("missing value for " + std::string(opt));
      return args[++i];
    };
    fg::FixturePlan& s = p.pair_plan;
    if (opt == "--out") {
      p.out = std::string(value());
    } else if (demo) {
      // This branch must stay ahead of the pair options: it stops demo-shoot from silently
      // accepting settings that run would not pass on.
      throw UsageError("unknown option for demo-shoot: " + std::string(opt));
    } else if (opt == "--stem") {
      p.stem = std::string(value());
    } else if (opt == "--width") {
      s.raw_width = parse_int(opt, value());
    } else if (opt == "--height") {
      s.raw_height = parse_int(opt, value());
    } else if (opt == "--margin") {
      const int m = parse_int(opt, value());
      // Shares its field with --margins, so whichever of the two comes later on the command line
      // replaces all four sides.
      s.margins = {m, m, m, m};
    } else if (opt == "--margins") {
      s.margins = parse_margins(opt, value());
    } else if (opt == "--raw-orientation") {
      s.raw_orientation = parse_int(opt, value());
    } else if (opt == "--no-raw-orientation") {
      s.write_raw_orientation = false;
    } else if (opt == "--jpeg-orientation") {
      s.jpeg_orientation = parse_int(opt, value());
    } else if (opt == "--ev") {
      s.exposure_difference_ev = parse_double(opt, value());
    } else if (opt == "--linear-raw") {
      s.dng_kind = fg::DngKind::linear_raw;
    } else if (opt == "--white-level") {
      s.white_level = parse_int(opt, value());
    } else if (opt == "--black-level") {
      s.black_level = parse_int(opt, value());
    } else if (opt == "--raw-peak") {
      s.raw_peak = parse_choice<fg::RawPeak>(
          opt, value(), {{"at-white", fg::RawPeak::at_white}, {"below-threshold", fg::RawPeak::below_threshold}});
    } else if (opt == "--sky-stops") {
      s.scene.sky_stops = parse_double(opt, value());
    } else if (opt == "--default-crop") {
      s.default_crop = parse_choice<fg::CropTagMode>(opt, value(),
                                                     {{"absent", fg::CropTagMode::absent},
                                                      {"exact", fg::CropTagMode::exact},
                                                      {"size-off-by-one", fg::CropTagMode::size_off_by_one},
                                                      {"origin-off-by-one", fg::CropTagMode::origin_off_by_one}});
    } else if (opt == "--active-area") {
      s.active_area = parse_choice<fg::ActiveAreaMode>(opt, value(),
                                                       {{"absent", fg::ActiveAreaMode::absent},
                                                        {"exact", fg::ActiveAreaMode::exact},
                                                        {"off-by-one", fg::ActiveAreaMode::off_by_one}});
    } else if (opt == "--baseline-exposure") {
      s.baseline_exposure = parse_optional_exposure(opt, value());
    } else if (opt == "--baseline-exposure-offset") {
      s.baseline_exposure_offset = parse_optional_exposure(opt, value());
    } else if (opt == "--tone") {
      s.jpeg_tone = parse_choice<fg::JpegTone>(
          opt, value(), {{"clipped", fg::JpegTone::clipped}, {"tone-mapped", fg::JpegTone::tone_mapped}});
    } else if (opt == "--subsampling") {
      s.subsampling = parse_choice<glintrove::imaging::ChromaSubsampling>(
          opt, value(),
          {{"420", glintrove::imaging::ChromaSubsampling::s420}, {"422", glintrove::imaging::ChromaSubsampling::s422}});
    } else if (opt == "--quality") {
      s.jpeg_quality = parse_int(opt, value());
    } else if (opt == "--black-jpeg") {
      black = true;
      s.jpeg_content = fg::JpegContent::black;
    } else if (opt == "--flat-jpeg") {
      flat = true;
      s.jpeg_content = fg::JpegContent::flat;
    } else if (opt == "--no-exif") {
      s.write_exif = false;
    } else if (opt == "--icc") {
      s.icc = true;
    } else if (opt == "--xmp") {
      s.xmp = true;
    } else if (opt == "--app13") {
      s.app13 = true;
    } else if (opt == "--jfif") {
      s.jfif = true;
    } else if (opt == "--adobe") {
      s.adobe = true;
    } else if (opt == "--maker-app") {
      s.maker_app = true;
    } else if (opt == "--mpf-preview") {
      s.mpf_preview = true;
    } else if (opt == "--com") {
      s.comment = std::string(value());
    } else if (opt == "--make") {
      s.exif.make = std::string(value());
    } else if (opt == "--model") {
      s.exif.model = std::string(value());
    } else if (opt == "--seed") {
      const int seed = parse_int(opt, value());
      // Checked before the cast, because converting -1 to an unsigned 64-bit value would wrap to a
      // huge seed. Going through parse_int also limits seeds to the range of int.
      if (seed < 0) throw UsageError("--seed must not be negative");
      s.scene.seed = static_cast<std::uint64_t>(seed);
    } else if (opt == "--vignette") {
      s.vignette_stops = parse_double(opt, value());
    } else if (opt == "--distortion") {
      s.distortion_kr1 = parse_double(opt, value());
    } else if (opt == "--no-lens-opcodes") {
      s.write_lens_opcodes = false;
    } else if (opt == "--dng-ext") {
      s.dng_extension = std::string(value());
    } else if (opt == "--jpeg-ext") {
      s.jpeg_extension = std::string(value());
    } else {
      throw UsageError("unknown option: " + std::string(opt));
    }
  }
  // An empty string stands for "not given", so an explicitly empty directory argument is refused
  // too.
  if (p.out.empty()) throw UsageError("--out is required");
  if (!demo && p.stem.empty()) throw UsageError("--stem is required");
  if (black && flat) throw UsageError("--black-jpeg and --flat-jpeg exclude each other");
  return p;
}

int run(int argc, char** argv) {
  // The views point into argv, which outlives them, so no argument text is copied here.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) throw UsageError("missing command");
  const std::string_view command = args.front();
  // With the command removed, parse_pair sees nothing but options and can start at index 0.
  args.erase(args.begin());
  if (command == "pair") {
    const Parsed p = parse_pair(args, false);
    fg::FixtureTruth truth;
    // The plan's values are passed on without range checks in parse_pair. An std::invalid_argument
    // from the writer is therefore treated as a bad option and rethrown as UsageError; other
    // exceptions pass through to main as run-time failures.
    try {
      truth = fg::write_fixture_pair(p.out, p.stem, p.pair_plan);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
    // Printed once the writer has returned, so a failed run leaves stdout empty and a script can
    // parse the output as JSON.
    std::cout << fg::truth_to_json(truth) << '\n';
    return 0;
  }
  if (command == "demo-shoot") {
    const Parsed p = parse_pair(args, true);
    const fg::DemoShoot shoot = fg::write_demo_shoot(p.out);
    // One path per line: the DNG and then the JPEG of each pair, followed by the raw file and the
    // JPEG that have no partner. Scripts that read this listing depend on the order.
    for (const auto& pair : shoot.pairs) std::cout << pair.dng_path.string() << '\n' << pair.jpeg_path.string() << '\n';
    std::cout << shoot.unmatched_raw.string() << '\n' << shoot.unmatched_jpeg.string() << '\n';
    return 0;
  }
  // Help is recognised in the command position alone. After "pair" or "demo-shoot", --help is an
  // unknown option and ends with exit code 2.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << USAGE;
    return 0;
  }
  throw UsageError("unknown command: " + std::string(command));
}

}  // namespace

// Turns the outcome into an exit code: 0 for success, 1 for a run-time failure, 2 for a wrong
// command line. The UsageError handler has to come first, since the std::exception handler would
// also match it.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << USAGE << "fixturegen: error: " << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "fixturegen: error: " << e.what() << '\n';
    return 1;
  }
}
