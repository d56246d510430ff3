// Parsing the command line, and the texts that describe it.
#include "options/options.h"

#include <getopt.h>

#ifndef TUVO_VERSION
#error "TUVO_VERSION is set by the build"
#endif

namespace {

// Values getopt_long returns for options without a short form.
enum LongOnly : int { kVersionOption = 256, kPreviewOption, kJsonOption, kUndoOption };

// The table getopt_long reads: -h and -y give their short letters as values, so the long and short
// forms reach the same case; long-only options return their LongOnly value, since the flag pointer
// is null. The all-null entry ends the table.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {"preview", no_argument, nullptr, kPreviewOption},
    {"json", no_argument, nullptr, kJsonOption},
    {"undo", no_argument, nullptr, kUndoOption},
    {"yes", no_argument, nullptr, 'y'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// main prints this to standard error after the one-line message of a failed parse_options, then
// exits with kExitUsage.
const char kUsageText[] =
    "Usage: tuvo_2 [-y | --preview [--json] | --undo [-y | --preview]]\n"
    "       tuvo_2 --help | --version\n"
    "Run it in the main directory of a release 1.6 collection; 'tuvo_2 --help' tells more.\n";

const char kHelpText[] =
    "Usage: tuvo_2 [-y | --preview [--json] | --undo [-y | --preview]]\n"
    "       tuvo_2 --help | --version\n"
    "\n"
    "Converts a collection of C64 SID tunes from its release 1.6 layout (8.3 names)\n"
    "to the release 2.0 layout: directories get their long names, every tune (a PSID\n"
    "file whose path holds \".dat\") is replaced by a copy named after the title in\n"
    "its header, and line 5 of DOCUMENTS/QM_SIDS.TXT names release 2.0.\n"
    "\n"
    "Run it in the collection's main directory (normally c64music); it asks before\n"
    "it starts and changes the collection in place. No answer (end of input) is no.\n"
    "\n"
    "  -y, --yes      answer yes without asking, for scripts; never answers a warning\n"
    "      --preview  print what a run would do, in order, and change nothing\n"
    "      --json     with --preview: the plan as JSON Lines, for scripts\n"
    "      --undo     restore the collection as it was before every run\n"
    "  -h, --help     print this help        --version  print the version\n"
    "\n"
    "tuvo_2.err lists what could not be converted; tuvo_2.undo records every change,\n"
    "for --undo. Delete it to make the conversion final.\n"
    "\n"
    "Exit status: 0 when the conversion ran (its summary counts the errors), you\n"
    "declined, or nothing was left to do; 1 when another run holds the collection,\n"
    "--yes met a warning (which stops it), or an undo left something; 2 on a usage\n"
    "error, or --undo without a record. See tuvo_2(1).\n";

// TUVO_VERSION must expand to a string literal; the #error above stops a build that does not
// define it.
std::string version_text() { return std::string("tuvo_2 ") + TUVO_VERSION + "\n"; }

bool parse_options(int argc, char** argv, Options& options, std::string& error) {
  // Each call starts from all-false options, so flags from an earlier call never carry over.
  options = Options{};
  // Messages are ours, one line each; getopt keeps quiet. '+' stops at the
  // first argument that is not an option instead of reordering argv.
  opterr = 0;
  optind = 0;  // restarts the scan, also for a second call
  for (;;) {
    // The leading '+' stops the scan at the first argument that is not an option; the ':' after it
    // makes getopt_long return ':' rather than '?' for an option whose value is missing.
    const int c = getopt_long(argc, argv, "+:hy", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        options.help = true;
        break;
      case kVersionOption:
        options.version = true;
        break;
      case kPreviewOption:
        options.preview = true;
        break;
      case kJsonOption:
        options.json = true;
        break;
      case kUndoOption:
        options.undo = true;
        break;
      case 'y':
        options.yes = true;
        break;
      case ':':
        error = std::string("option '") + argv[optind - 1] + "' needs a value";
        return false;
      default: {
        // A long option is named by its whole argument; a short one by
        // optopt, as it may stand in a group such as -hx.
        const std::string arg = argv[optind - 1];
        if (!arg.starts_with("--")) {
          error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
        } else if (const std::size_t eq = arg.find('='); eq != std::string::npos && optopt != 0) {
          error = "option '" + arg.substr(0, eq) + "' takes no value";
        } else {
          error = "unknown option '" + arg + "'";
        }
        return false;
      }
    }
  }
  // Because of '+', optind stops at the first non-option, so "tuvo_2 foo -y" fails here as
  // "unexpected argument 'foo'".
  if (optind < argc) {
    error = std::string("unexpected argument '") + argv[optind] + "'";
    return false;
  }
  // --json fits only a plain preview: "--undo --preview --json" is rejected here even though
  // --preview is given.
  if (options.json && (!options.preview || options.undo)) {
    error = "option '--json' goes with '--preview' alone";
    return false;
  }
  // This also rejects "--undo --preview -y", since an undo preview asks no question either.
  if (options.yes && options.preview) {
    error = "option '--yes' answers the questions of a run or an undo; a preview asks none";
    return false;
  }
  return true;
}
