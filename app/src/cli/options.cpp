/*
 * Keeps the options of `glintrove batch` in one table and builds from it the terminal help, the
 * roff manual page and the bash completion script. Each text walks the table in its order, so one
 * row changes all three; the argument parser also looks names up in it and refuses an option word
 * that it does not hold. Small helpers turn the rows' plain text into each format: wrapped columns
 * for the help, escaped roff for the manual, shell case branches for the completion. The table is
 * built on first use and not changed afterwards. The functions return strings and print nothing.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "glintrove/app/lib/config.h"

namespace glintrove::app::cli {

namespace {

// The column where the help lines' texts start, and the width of the help text.
constexpr std::size_t HELP_COLUMN = 26;
// Only text that goes through wrapped() is held to this width; the fixed paragraphs of the usage
// texts are broken by hand.
constexpr std::size_t HELP_WIDTH = 100;

// The help and the manual both show this form: `--jobs N` for an option with a value, plain
// `--list` for one without.
std::string option_synopsis(const BatchOption& option) {
  return option.value.empty() ? std::string(option.name) : fmt::format("{} {}", option.name, option.value);
}

// `text` broken between words into lines of at most HELP_WIDTH columns, the first starting at column `first`
// (where the caller's text already ends) and the others indented by `indent`; a word longer than a line
// stands alone. Ends with a newline.
std::string wrapped(std::string_view text, std::size_t first, std::size_t indent) {
  // Columns are counted in bytes, which equals what the terminal shows only while the help texts
  // stay ASCII.
  std::string out;
  std::size_t column = first;
  // Starts true even when the caller's text already fills the line up to `first`: the caller has
  // written its own padding, so the first word gets no space before it and does not move to a new
  // line.
  bool line_empty = true;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // After the last word the view becomes empty, which ends the loop; substr must not be reached
    // with npos + 1, which wraps to 0 and would start the same word again for ever.
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    // Two spaces in a row give an empty word; skipping it makes them count as one.
    if (word.empty()) continue;
    // The 1 is the space before the word. At column 95 a word of 4 letters ends at exactly 100 and
    // stays; one of 5 would reach 101 and starts the next line.
    if (!line_empty && column + 1 + word.size() > HELP_WIDTH) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out + "\n";
}

std::string option_lines() {
  std::string out;
  for (const BatchOption& option : batch_options()) {
    const std::string synopsis = "  " + option_synopsis(option);
    // A short synopsis is padded to the help column: `  --list` has 8 characters, so 18 spaces
    // follow. One that reaches the column gets two spaces and its text starts further right: `
    // --raw-source libraw|apple-raw` has 31, so its help starts at 33, while its continuation
    // lines still start at 26.
    const std::size_t pad = synopsis.size() < HELP_COLUMN ? HELP_COLUMN - synopsis.size() : 2;
    out += synopsis + std::string(pad, ' ');
    out += wrapped(option.help, synopsis.size() + pad, HELP_COLUMN);
  }
  return out;
}

// Text for roff: backslashes and hyphens escaped, and a line that would start with a control character
// made plain.
std::string roff(std::string_view text) {
  // Takes plain text only. Roff markup passed in here would be escaped and printed literally, so
  // manual_page() joins its requests and font changes outside these calls.
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // A dot or apostrophe at the start of a line makes roff read the line as a request and drop it
    // from the page. The zero-width \& before it prevents that, and the character itself is still
    // added below.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be set as a typographic hyphen; \- keeps option names as the minus signs
      // a reader can search for and copy into a shell.
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// The result goes between single quotes into `compgen -W`, which splits it at blanks. A choice
// must therefore contain neither a space nor a single quote.
std::string words(const std::vector<std::string_view>& list) {
  std::string out;
  for (const auto word : list) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Builds one table row. The defaults fit a plain flag: no extra manual text, no value completion,
// no choices. `help` is written without a final full stop because manual_page() adds one; `manual`
// brings its own punctuation.
BatchOption option(std::string_view name, std::string_view value, std::string_view help, std::string_view manual = {},
                   ValueCompletion completion = ValueCompletion::none, std::vector<std::string_view> choices = {}) {
  BatchOption made;
  made.name = name;
  made.value = value;
  made.help = help;
  made.manual = manual;
  made.completion = completion;
  made.choices = std::move(choices);
  return made;
}

// Put into the middle of a sentence by both the batch help and the manual, hence no capital and no
// full stop. The names must match the keys that list_pairs() writes in batch.cpp.
constexpr std::string_view LIST_FIELDS =
    "stem (the pair's name), raw and jpeg (the camera files), output (where a run writes the HDR JPEG) and "
    "outputExists (true when a file of the requested flavor is already there, which --skip-existing skips)";

// Must agree with what run_batch() returns. Both callers add the final full stop.
constexpr std::string_view EXIT_STATUSES =
    "0 nothing failed; 1 a pair or the batch failed (or the folder cannot be read); 2 bad arguments, nothing "
    "was processed; 130 cancelled with Ctrl-C and nothing failed";

}  // namespace

// A new option needs a row here and a branch in parse_args(): without the row the word is refused
// before the branches are tried, without the branch it ends in the same "unknown option" error.
// Limits quoted in the texts, such as 256 jobs and 150 pairs, are typed by hand and do not follow
// the constants used by the batch code.
const std::vector<BatchOption>& batch_options() {
  using enum ValueCompletion;
  // One static, constant vector, so its rows never move and pointers into it stay valid while the
  // program runs normally.
  static const std::vector<BatchOption> options = {
      option("--select", "STEM...", "only the pairs with these stems (default: all pairs)",
             "The stems follow the option up to the next option. A stem that names no pair of FOLDER stops the "
             "batch before anything is processed."),
      option("--flavor", "ultrahdr|web", "Ultra HDR master (default) or the smaller Web HDR file", "", choices,
             {"ultrahdr", "web"}),
      option("--strength", "X", "HDR strength, -0.25 to 1.0 (default: the pipeline's)",
             "The presets are -0.25 (subtle), 0 (balanced), 0.5 (punchy) and 1.0 (aggressive); values in between "
             "are interpolated. A value outside the range stops the batch before anything is processed.",
             choices, {"-0.25", "0", "0.5", "1.0"}),
      option("--output-dir", "DIR", "write outputs into DIR (default: \"UltraHDR Output\" beside each RAW file)",
             "DIR is created when it does not exist; a path that exists and is not a folder stops the batch "
             "before anything is processed.",
             folder),
      option("--alongside", "", "write outputs next to the camera JPEGs"),
      option("--skip-existing", "", "skip pairs whose output of this flavor already exists"),
      option("--raw-source", "libraw|apple-raw", "RAW decoder (default: libraw on this system)",
             "apple-raw needs macOS; elsewhere it stops the batch before anything is processed.", choices,
             {"libraw", "apple-raw"}),
      option("--chunk", "", "split more than 150 pairs into runs of 150"),
      option("--jobs", "N", "run up to N pairs at once (default 1; 0: as many as the cores and memory allow)",
             "With 1 the pairs run one after the other with a short pause between them; with more, the next pair "
             "starts as soon as one ends. 0 runs one pair per core, but only as many as the available memory "
             "(MemAvailable) holds at the memory a run of the largest camera JPEG's size is expected to need "
             "(about 192 MiB and 16 bytes per pixel). N is a whole number from 0 to 256; anything else stops the "
             "batch before anything is processed. Progress, results and outputs are the same as with one job."),
      option("--list", "", "print the pairs a run would process, and process nothing",
             "One line per pair: its stem, RAW file, JPEG file and whether a matching output exists. The other "
             "options choose the pairs (--select) and the output (--flavor, --output-dir, --alongside) as they "
             "would for a run."),
      option("--json", "",
             "print the batch result as JSON (one result per run); with --list, one object per pair and line",
             "Progress and the summary then go to standard error, so that standard output holds only JSON."),
      option("--verbose", "", "also list the files that have no partner (relative to FOLDER)"),
      option("--help", "", "print this help and exit"),
  };
  return options;
}

// The whole word must match: neither `--job` nor `--jobs=4` finds `--jobs`. The pointer belongs to
// the static table, and nullptr means there is no such option.
const BatchOption* find_batch_option(std::string_view name) {
  const auto& options = batch_options();
  const auto it = std::find_if(options.begin(), options.end(), [&](const BatchOption& o) { return o.name == name; });
  return it == options.end() ? nullptr : &*it;
}

std::string usage_text() {
  return "Usage:\n"
         "  glintrove [FOLDER]                 open the window (with FOLDER as the source folder)\n"
         "  glintrove batch FOLDER [options]   process the RAW + JPEG pairs in FOLDER and below it\n"
         "  glintrove batch FOLDER --list [--json]   list those pairs without processing them\n"
         "  glintrove --version\n"
         "\n"
         "Options of batch:\n" +
         option_lines() +
         "\n"
         "On a terminal the live line shows the running pair and the whole run: pairs done, time elapsed and,\n"
         "once two pairs are done, an estimate of the time left.\n"
         "Ctrl-C cancels the running pair and every pair still waiting.\n"
         "glintrove batch --help tells more; so does man glintrove.\n";
}

// run_batch() prints this whenever `--help` or `-h` stands anywhere among its arguments, before
// the others are checked.
std::string batch_usage_text() {
  return "Usage: glintrove batch FOLDER [options]\n"
         "       glintrove batch FOLDER --list [--json] [options]\n"
         "\n"
         "Finds the RAW + JPEG pairs in FOLDER and below it (a RAW file and a JPEG of the same name) and makes\n"
         "an HDR JPEG with a gain map of each pair, as the window does. Every option is checked before any\n"
         "pair is processed.\n"
         "\n"
         "Options:\n" +
         option_lines() +
         "\n"
         "The first line counts the pairs and the files without a partner; --verbose lists those files.\n"
         "On a terminal the live line shows the running pair and the whole run: pairs done of all, time\n"
         "elapsed and, once two pairs are done, an estimate of the time left. Elsewhere (a pipe, a file)\n"
         "every progress step is a line of its own.\n"
         "Ctrl-C cancels the running pair and every pair still waiting.\n"
         "\n" +
         wrapped("--list --json prints one JSON object per line with " + std::string(LIST_FIELDS) +
                     ", for GNU Parallel, a Slurm job array or any other scheduler that runs "
                     "glintrove-hdr-pipeline per pair.",
                 0, 0) +
         "\n" + wrapped("Exit status: " + std::string(EXIT_STATUSES) + ".", 0, 0);
}

std::string manual_page() {
  std::string out;
  // The third field of .TH, the date, is left empty, so the page does not change from one build
  // day to the next.
  out += fmt::format(".TH GLINTROVE 1 \"\" \"{} {}\" \"User Commands\"\n", config::PRODUCT_NAME, config::VERSION);
  out += ".nh\n.ad l\n";  // no hyphenation, no justification: option names stay whole and searchable
  // Literal pieces such as this one are already roff, with their hyphens escaped by hand; the
  // prose goes through roff().
  out +=
      ".SH NAME\n"
      "glintrove \\- make HDR JPEGs with a gain map from RAW + camera JPEG pairs\n"
      ".SH SYNOPSIS\n"
      ".B glintrove\n"
      "[\\fIFOLDER\\fR]\n"
      ".br\n"
      ".B glintrove batch\n"
      "\\fIFOLDER\\fR [\\fIoptions\\fR]\n"
      ".br\n"
      ".B glintrove batch\n"
      "\\fIFOLDER\\fR \\fB\\-\\-list\\fR [\\fB\\-\\-json\\fR] [\\fIoptions\\fR]\n"
      ".br\n"
      ".B glintrove \\-\\-version\n"
      ".br\n"
      ".B glintrove \\-\\-help\n"
      ".SH DESCRIPTION\n" +
      roff(
          "Glintrove turns the RAW + JPEG pairs a camera writes into HDR JPEGs with a gain map. Ordinary viewers "
          "keep showing the camera's own JPEG; HDR screens and browsers brighten it towards the dynamic range "
          "the RAW file holds.") +
      "\n.PP\n" +
      roff(
          "Without arguments, or with a FOLDER, glintrove opens its window. glintrove batch processes the pairs "
          "in FOLDER and below it in the terminal: a RAW file and a JPEG of the same name are a pair. Every "
          "option is checked before any pair is processed.") +
      "\n.SH OPTIONS OF BATCH\n";
  for (const BatchOption& option : batch_options()) {
    // .TP takes the next line as the tag and what follows as the indented text, so the synopsis
    // must stay on the one .B line.
    out += ".TP\n.B " + roff(option_synopsis(option)) + "\n" + roff(option.help) + ".";
    if (!option.manual.empty()) {
      out += '\n';
      out += roff(option.manual);
    }
    out += "\n";
  }
  // The examples stand between .nf and .fi, which keep their line breaks. In the last one the jq
  // fields raw, jpeg and output become {1}, {2} and {3} in that order, so the two lines must
  // change together.
  out += ".SH OUTPUT\n" +
         roff(
             "The first line counts the pairs and the files without a partner; --verbose lists those files, "
             "relative to FOLDER. On a terminal a live line shows the running pair and the whole run: pairs "
             "done of all, time elapsed and, once two pairs are done, an estimate of the time left. Without a "
             "terminal every progress step is a line of its own. A summary ends the run.") +
         "\n.PP\n" +
         roff("With --list --json, standard output holds one JSON object per line with " + std::string(LIST_FIELDS) +
              ". The paths are absolute.") +
         "\n.SH EXIT STATUS\n" + roff(std::string(EXIT_STATUSES) + ".") + "\n.SH ENVIRONMENT\n.TP\n.B XDG_DATA_HOME\n" +
         roff(
             "The program keeps its data (the unpacked pipeline, working files of running pairs) in "
             "$XDG_DATA_HOME/com.fernwaystudio.glintrove (default ~/.local/share/com.fernwaystudio.glintrove).") +
         "\n.SH EXAMPLES\n" + roff("Process a shoot, skipping pairs done before:") + "\n.PP\n.nf\n.RS\n" +
         roff("glintrove batch ~/Pictures/shoot --skip-existing") + "\n.RE\n.fi\n.PP\n" +
         roff(
             "Hand the pairs to GNU Parallel, one pipeline run per pair (glintrove-hdr-pipeline and its encoder "
             "are in resources/binaries/glintrove-hdr-pipeline.zip beside the installed program):") +
         "\n.PP\n.nf\n.RS\n" +
         roff(
             "glintrove batch ~/Pictures/shoot --list --json |\n"
             "  jq -r '[.raw, .jpeg, .output] | @tsv' |\n"
             "  parallel --colsep '\\t' glintrove-hdr-pipeline --stage full --raw {1} --jpg {2} --output-jpg {3} "
             "--output-dir /tmp/work-{#}") +
         "\n.RE\n.fi\n.SH SEE ALSO\n.BR exiftool (1),\n.BR parallel (1)\n";
  return out;
}

// The case branches test the word before the cursor, so they serve only the first word after an
// option. A second stem after `--select` gets the general rule at the end: options after a dash,
// folders otherwise.
std::string bash_completion_script() {
  std::string all_options;
  std::string value_cases;
  for (const BatchOption& option : batch_options()) {
    if (!all_options.empty()) all_options += ' ';
    all_options += option.name;
    // For `--flavor` this writes a branch offering `ultrahdr web`. The choices are suggestions
    // only: `--strength` offers its four presets, though the parser takes any number in the range.
    if (option.completion == ValueCompletion::choices) {
      value_cases += fmt::format("    {}) mapfile -t COMPREPLY < <(compgen -W '{}' -- \"$cur\"); return ;;\n",
                                 option.name, words(option.choices));
    } else if (option.completion == ValueCompletion::folder) {
      value_cases += fmt::format("    {}) mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"); return ;;\n", option.name);
    } else if (!option.value.empty()) {
      // A free value such as a job count or a stem gets an empty reply, since otherwise the
      // general rule would offer folder names for it. Flags get no branch, so the word after them
      // is completed by that rule.
      value_cases += fmt::format("    {}) COMPREPLY=(); return ;;\n", option.name);
    }
  }
  // These pieces do not pass through fmt::format, so the shell's braces stand single. mapfile
  // makes one entry of each line, which keeps a folder name with spaces whole.
  return "# bash completion for glintrove: options of `glintrove batch` and their values, folders for FOLDER\n"
         "# and --output-dir. Made from the program's option table when the program is built.\n"
         "_glintrove() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
         "  COMPREPLY=()\n"
         "  if ((COMP_CWORD == 1)); then\n"
         "    if [[ $cur == -* ]]; then\n"
         "      mapfile -t COMPREPLY < <(compgen -W '--help --version' -- \"$cur\")\n"
         "    else\n"
         "      mapfile -t COMPREPLY < <(compgen -W 'batch' -- \"$cur\"; compgen -d -- \"$cur\")\n"
         "    fi\n"
         "    return\n"
         "  fi\n"
         "  [[ ${COMP_WORDS[1]} == batch ]] || return\n"
         "  case $prev in\n" +
         value_cases +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W '" +
         all_options +
         "' -- \"$cur\")\n"
         "  else\n"
         "    mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _glintrove glintrove\n";
}

}  // namespace glintrove::app::cli
