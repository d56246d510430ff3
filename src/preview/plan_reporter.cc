// Printing a preview's plan, as text for people or JSON Lines for scripts.
#include "preview/plan_reporter.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "rules/shown.h"

namespace {

// Paths, reasons and notes hold names read from the disk: their control
// bytes are shown escaped, as the run shows them.
class TextPrinter : public PlanPrinter {
 public:
  // The heading is printed when the printer is made. PlanReporter makes it only when the first
  // step is printed, so no heading appears before that.
  TextPrinter() { std::cout << "Preview: what tuvo_2 would do in this collection. Nothing is changed.\n\n"; }
  void note(std::string_view text, std::string_view) override { std::cout << "note: " << shown(text) << '\n'; }
  void move(std::string_view from, std::string_view to) override {
    std::cout << "renamed '" << shown(from) << "' -> '" << shown(to) << "'\n";
  }
  void skip_move(std::string_view from, std::string_view reason, std::string_view) override {
    std::cout << "not moved: " << shown(from) << ": " << shown(reason) << '\n';
  }
  void convert(std::string_view from, std::string_view to) override {
    std::cout << "convert: " << shown(from) << " -> " << shown(to) << '\n';
  }
  void refuse(std::string_view path, std::string_view reason, std::string_view) override {
    std::cout << "refused: " << shown(path) << ": " << shown(reason) << '\n';
  }
  void document(std::string_view path, std::string_view before, std::string_view after) override {
    std::cout << "document: " << shown(path) << ", line 5:\n  before: " << shown(before) << "\n  after:  " << after
              << '\n';
  }
  void document_stays(std::string_view path, std::string_view reason, std::string_view) override {
    std::cout << "document stays: " << shown(path) << ": " << shown(reason) << '\n';
  }
  void summary(const PlanCounts& c) override {
    std::cout << "\nSummary: " << c.moves << " directory moves, " << c.converted << " tunes converted, " << c.refused
              << " tunes refused; " << c.other_files << " files are not tunes and stay.\n"
              << "The run would report " << c.errors << " errors.\n"
              << "Nothing was changed.\n";
  }
};

// The length of the UTF-8 sequence at |i| of |bytes|, or 0 when no valid
// one starts there (overlong forms and surrogates are not valid either).
std::size_t utf8_length(std::string_view bytes, std::size_t i) {
  const auto b = static_cast<unsigned char>(bytes[i]);
  // The length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte or 0xf8 and above gives 0. For example, 0xc3 >> 5 is 6,
  // so 0xc3 starts a 2-byte sequence.
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  // A sequence cut short by the end of |bytes| is not valid.
  if (len == 0 || i + len > bytes.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    // Each following byte must be a continuation byte, 10xxxxxx.
    if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 0x2) return 0;
  }
  const unsigned b1 = len > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
  // 0xc0 and 0xc1 can only start overlong forms of ASCII.
  if (len == 2 && b < 0xc2) return 0;
  // 0xe0 followed by a byte below 0xa0 is an overlong form below U+0800. 0xed followed by 0xa0 or
  // more encodes a surrogate, U+D800 to U+DFFF.
  if (len == 3 && ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 >= 0xa0))) return 0;
  // 0xf0 followed by a byte below 0x90 is overlong, below U+10000. 0xf4 followed by 0x90 or more,
  // or any lead byte above 0xf4, lies past U+10FFFF.
  if (len == 4 && (b > 0xf4 || (b == 0xf0 && b1 < 0x90) || (b == 0xf4 && b1 >= 0x90))) return 0;
  return len;
}

// |bytes| as text: valid UTF-8 as it is, each other byte as U+FFFD. Sets
// |exact| to false when any byte was replaced.
std::string as_text(std::string_view bytes, bool& exact) {
  static constexpr char kReplacement[] = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  exact = true;
  // A bad byte is replaced alone and the scan resumes at the next byte. For example, "\xc3("
  // becomes U+FFFD followed by "(", since '(' is not a continuation byte.
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t len = utf8_length(bytes, i)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      exact = false;
      ++i;
    }
  }
  return out;
}

// Used for reasons and notes, which get no hex companion, so whether the text is exact is dropped.
std::string as_text(std::string_view bytes) {
  bool exact;
  return as_text(bytes, exact);
}

// Sets |key| of |step| to |bytes| as text and, where that text is not
// exactly the bytes (they are not UTF-8), |key|_hex to the bytes in hex.
void put(nlohmann::ordered_json& step, const char* key, std::string_view bytes) {
  bool exact;
  step[key] = as_text(bytes, exact);
  // The hex key is added only when bytes were replaced, so a script can still recover the name
  // exactly.
  if (exact) return;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Each byte becomes two lowercase digits, high nibble first: 0xe9 becomes "e9".
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  step[std::string(key) + "_hex"] = hex;
}

class JsonPrinter : public PlanPrinter {
 public:
  void note(std::string_view text, std::string_view directory) override {
    nlohmann::ordered_json step{{"action", "note"}, {"reason", as_text(text)}};
    if (!directory.empty()) put(step, "directory", directory);
    print(step);
  }
  void move(std::string_view from, std::string_view to) override { step_to("move", from, to); }
  void skip_move(std::string_view from, std::string_view reason, std::string_view log_line) override {
    step_left("skip-move", from, reason, log_line);
  }
  void convert(std::string_view from, std::string_view to) override { step_to("convert", from, to); }
  void refuse(std::string_view path, std::string_view reason, std::string_view log_line) override {
    step_left("refuse", path, reason, log_line);
  }
  void document(std::string_view path, std::string_view before, std::string_view after) override {
    nlohmann::ordered_json step{{"action", "document"}};
    put(step, "from", path);
    put(step, "before", before);
    put(step, "after", after);
    print(step);
  }
  void document_stays(std::string_view path, std::string_view reason, std::string_view log_line) override {
    // This step uses the same action, "document", as a rewrite. It is told apart by its "reason"
    // and "log" keys, where a rewrite has "before" and "after".
    step_left("document", path, reason, log_line);
  }
  void summary(const PlanCounts& c) override {
    print({{"action", "summary"},
           {"moves", c.moves},
           {"converted", c.converted},
           {"refused", c.refused},
           {"errors", c.errors},
           {"other_files", c.other_files}});
  }

 private:
  // A step from one path to another.
  static void step_to(const char* action, std::string_view from, std::string_view to) {
    nlohmann::ordered_json step{{"action", action}};
    put(step, "from", from);
    put(step, "to", to);
    print(step);
  }
  // A step that leaves |path| as it is, for |reason|, with its log line.
  static void step_left(const char* action, std::string_view path, std::string_view reason, std::string_view log_line) {
    nlohmann::ordered_json step{{"action", action}};
    put(step, "from", path);
    step["reason"] = as_text(reason);
    put(step, "log", log_line);
    print(step);
  }
  // ASCII only: every letter beyond it is written \uXXXX.
  static void print(const nlohmann::ordered_json& step) { std::cout << step.dump(-1, ' ', true) << '\n'; }
};

std::unique_ptr<PlanPrinter> make_plan_printer(PlanFormat format) {
  // Any format other than Json falls back to text.
  if (format == PlanFormat::Json) return std::make_unique<JsonPrinter>();
  return std::make_unique<TextPrinter>();
}

}  // namespace

PlanReporter::PlanReporter(PlanFormat format, OverlayFileSystem& overlay) : format_(format), overlay_(overlay) {}

PlanReporter::~PlanReporter() = default;

PlanPrinter& PlanReporter::printer() {
  // The printer is made lazily on first use, which is when the text heading is printed.
  if (printer_ == nullptr) printer_ = make_plan_printer(format_);
  return *printer_;
}

void PlanReporter::print_notes() {
  // Notes the overlay has gathered are printed before the next step, in the order take_notes
  // returns them, and are emptied from it. Every reporting method calls this first.
  for (const OverlayNote& n : overlay_.take_notes()) printer().note(n.text, n.directory);
}

void PlanReporter::note(std::string_view text) {
  print_notes();
  printer().note(text, {});
}

void PlanReporter::moved(std::string_view from, std::string_view to) {
  print_notes();
  printer().move(from, to);
  ++counts_.moves;
}

void PlanReporter::written(std::string_view) {}

void PlanReporter::converted(std::string_view old_path, std::string_view new_path) {
  print_notes();
  printer().convert(old_path, new_path);
  ++counts_.converted;
}

void PlanReporter::document_rewritten(std::string_view path, std::string_view before, std::string_view after) {
  print_notes();
  printer().document(path, before, after);
}

void PlanReporter::failed(Failure failure, std::string_view path, std::string_view why) {
  print_notes();
  // An empty reason is replaced, so every skipped or refused step carries a reason.
  const std::string reason = why.empty() ? std::string("the run would log it") : std::string(why);
  ++counts_.errors;
  // The line as the log would hold it, the path's control bytes escaped.
  const std::string line = std::string(message_of(failure)) + " : " + shown(path);
  // Every failure counts as an error, but only the default case counts as a refused tune. Unmoved
  // directories, unconverted documents and unreadable directories add to errors alone.
  switch (failure) {
    case Failure::UnmovedDirectory:
      printer().skip_move(path, reason, line);
      break;
    case Failure::UnconvertedDocument:
      printer().document_stays(path, reason, line);
      break;
    // A directory that cannot be listed is shown as refused but is not a tune, so it stays out of
    // the refused count.
    case Failure::UnreadableDirectory:
      printer().refuse(path, reason, line);
      break;
    default:
      ++counts_.refused;
      printer().refuse(path, reason, line);
      break;
  }
}

void PlanReporter::summary() {
  print_notes();
  // Other files are those met minus those converted and refused. For example, 10 files met, 6
  // converted and 1 refused leaves 3 that stay.
  counts_.other_files = files_met_ - counts_.converted - counts_.refused;
  printer().summary(counts_);
}
