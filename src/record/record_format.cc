// The undo record's lines: how each entry is written and read back.
#include "record/record_format.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>


namespace {

using nlohmann::json;

// Largest permission bits a mode holds (set-id, sticky, rwx for all).
constexpr std::uint64_t kMaxMode = 07777;
// Bound on the nanoseconds of an mtime read back: Fields::mtime accepts 0 to 999,999,999 and
// rejects 1,000,000,000 or more.
constexpr long kNanosecondsPerSecond = 1'000'000'000;

// ---- Writing ----

// |bytes| as a JSON string whose letters are the bytes' Latin-1 letters.
void append_string(std::string& out, std::string_view bytes) {
  // Nearly every name needs no escaping and is written as it is; the JSON
  // library writes the others.
  const bool plain = std::all_of(bytes.begin(), bytes.end(), [](char c) {
    // Tested on the unsigned byte, so only printable ASCII other than quote and backslash counts
    // as plain; control bytes and bytes from 0x7f up take the library path below.
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && c != '"' && c != '\\';
  });
  // With no quote, backslash or control byte in it, the bytes need no escaping and are copied
  // straight between quotes.
  if (plain) {
    out += '"';
    out += bytes;
    out += '"';
    return;
  }
  // Each byte becomes the Latin-1 letter of its value in UTF-8, which the JSON library requires:
  // 0xe9 gives 0xc0|(0xe9>>6) = 0xc3 and 0x80|(0xe9&0x3f) = 0xa9. Bytes below 0x80 stay one byte;
  // latin1_bytes reverses this on reading.
  std::string utf8;
  utf8.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xc0 | (b >> 6));
      utf8 += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  // dump() adds the quotes and escapes the quote, backslash and control letters the plain test
  // turned away.
  out += json(utf8).dump();
}

template <typename Number>
void append_number(std::string& out, Number value) {
  // 24 characters hold the widest number written here: 20 digits for the largest uint64_t, or a
  // sign and 19 digits for the smallest long long.
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Always 16 lowercase hex digits, zero-padded, in quotes: 18 characters. Digits fill from position
// 16 back to 1, lowest nibble first, so 0x1f gives "000000000000001f". Fields::checksum accepts
// exactly this width and case.
void append_hex(std::string& out, std::uint64_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  char text[18] = {'"'};
  for (int i = 16; i >= 1; --i, value >>= 4) text[i] = kDigits[value & 0xf];
  text[17] = '"';
  out.append(text, sizeof text);
}

// Written as [seconds,nanoseconds]; Fields::mtime reads back only an array of exactly two
// integers.
void append_mtime(std::string& out, const timespec& t) {
  out += '[';
  append_number(out, static_cast<long long>(t.tv_sec));
  out += ',';
  append_number(out, static_cast<long long>(t.tv_nsec));
  out += ']';
}

// Only called when has_owner is set; the decoders set has_owner from whether the "owner" key is
// present.
void append_owner(std::string& out, std::uint32_t owner, std::uint32_t group) {
  out += ",\"owner\":[";
  append_number(out, owner);
  out += ',';
  append_number(out, group);
  out += ']';
}

// Opens a line, numbered when |number| is not 0; the kind follows.
void open_line(std::string& out, std::uint64_t number) {
  // Number 0 leaves a bare "{"; 5 gives {"n":5, so the kind's key follows either way, as in
  // {"n":5,"tune":{...}}.
  out += '{';
  if (number == 0) return;
  out += "\"n\":";
  append_number(out, number);
  out += ',';
}

// A tune's line, written without the JSON library: the run writes one per
// tune.
void encode_tune(const TuneEntry& e, std::string& out, std::uint64_t number) {
  open_line(out, number);
  out += "\"tune\":{\"from\":";
  append_string(out, e.from);
  out += ",\"to\":";
  append_string(out, e.to);
  out += ",\"mode\":";
  append_number(out, e.mode);
  out += ",\"mtime\":";
  append_mtime(out, e.mtime);
  out += ",\"size\":";
  append_number(out, e.size);
  out += ",\"xxh3\":";
  append_hex(out, e.xxh3);
  out += ",\"inode\":";
  append_number(out, e.inode);
  if (e.has_owner) append_owner(out, e.owner, e.group);
  // An empty link is left out, and the decoder's link_target refuses an empty one, so a link field
  // read back is never empty.
  if (!e.link.empty()) {
    out += ",\"link\":";
    append_string(out, e.link);
  }
  out += "}}\n";
}

// One overload per RecordEntry alternative, each appending one whole line ending in a newline and
// beginning with "{", which encode_entry relies on when it numbers a line.
struct Encoder {
  std::string& out;

  void operator()(const RecordHeader& e) {
    out += "{\"tuvo_2_undo\":";
    append_number(out, e.version);
    out += "}\n";
  }
  void operator()(const RunEntry& e) {
    out += "{\"run\":{\"started\":";
    append_number(out, e.started);
    out += "}}\n";
  }
  void operator()(const MoveEntry& e) {
    out += "{\"move\":{\"from\":";
    append_string(out, e.from);
    out += ",\"to\":";
    append_string(out, e.to);
    // "planned" is written only when true; Fields::yes fails on a written false, so a move line
    // with "planned":false is refused.
    out += e.planned ? ",\"planned\":true}}\n" : "}}\n";
  }
  void operator()(const BatchEntry& e) {
    out += "{\"batch\":";
    append_number(out, e.count);
    out += "}\n";
  }
  void operator()(const TuneEntry& e) { encode_tune(e, out, 0); }
  void operator()(const CancelEntry& e) {
    out += "{\"cancel\":{\"to\":";
    append_string(out, e.to);
    out += "}}\n";
  }
  void operator()(const ScratchEntry& e) {
    out += "{\"scratch\":{\"path\":";
    append_string(out, e.path);
    out += "}}\n";
  }
  void operator()(const TemporaryEntry& e) {
    out += "{\"temporary\":{\"path\":";
    append_string(out, e.path);
    out += ",\"size\":";
    append_number(out, e.size);
    out += ",\"xxh3\":";
    append_hex(out, e.xxh3);
    out += "}}\n";
  }
  void operator()(const DocumentEntry& e) {
    out += "{\"document\":{\"path\":";
    append_string(out, e.path);
    // The key chosen here is how the decoder tells the two kinds of kept text apart:
    // decode_document checks for "original" and otherwise requires "line5".
    out += e.whole ? ",\"original\":" : ",\"line5\":";
    append_string(out, e.kept);
    out += ",\"mode\":";
    append_number(out, e.mode);
    out += ",\"mtime\":";
    append_mtime(out, e.mtime);
    out += ",\"size\":";
    append_number(out, e.size);
    out += ",\"xxh3\":";
    append_hex(out, e.xxh3);
    out += ",\"new_size\":";
    append_number(out, e.new_size);
    out += ",\"new_xxh3\":";
    append_hex(out, e.new_xxh3);
    if (e.has_owner) append_owner(out, e.owner, e.group);
    out += "}}\n";
  }
  void operator()(const MovedBackEntry& e) {
    out += "{\"moved_back\":";
    append_number(out, e.line);
    out += "}\n";
  }
  void operator()(const EndEntry& e) {
    // Both share one shape: the flag picks the key, and decode_number_kind sets stopped from which
    // key it finds.
    out += e.stopped ? "{\"stopped\":" : "{\"end\":";
    append_number(out, e.entries);
    out += "}\n";
  }
};


// ---- Reading ----

// The bytes of a string read from the record (each letter's value); false
// when a letter is beyond Latin-1.
bool latin1_bytes(const std::string& utf8, std::string& bytes) {
  // ASCII bytes stay as they are; a two-byte sequence led by 0xc2 or 0xc3 (U+0080 to U+00FF)
  // becomes one byte: 0xc3 0xa9 gives ((0xc3&3)<<6)|(0xa9&0x3f) = 0xe9. Any other lead, a letter
  // beyond Latin-1, fails the string.
  bytes.clear();
  bytes.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      bytes += static_cast<char>(b);
    } else if ((b == 0xc2 || b == 0xc3) && i + 1 < utf8.size()) {
      bytes += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
    } else {
      return false;
    }
  }
  return true;
}

// The fields of one entry, each taken once; done() tells whether every
// field of the object was taken, so that no unknown one slips through.
class Fields {
 public:
  // Holds a reference, so the JSON object must outlive the Fields; taken_ counts the keys found by
  // take().
  explicit Fields(const json& object) : object_(object) {}

  bool text(const char* key, std::string& out) {
    const json* v = take(key);
    return v != nullptr && v->is_string() && latin1_bytes(v->get_ref<const std::string&>(), out);
  }
  bool path(const char* key, std::string& out) {
    return text(key, out) && !out.empty() && out.size() <= kMaxRecordedPathLength &&
           out.find('\0') == std::string::npos;
  }
  bool link_target(const char* key, std::string& out) {
    return text(key, out) && !out.empty() && out.size() <= kMaxLinkTargetLength && out.find('\0') == std::string::npos;
  }
  // Only integers the parser stored as unsigned pass; a negative number or a fraction such as 1.5
  // fails.
  bool unsigned_number(const char* key, std::uint64_t& out) {
    const json* v = take(key);
    if (v == nullptr || !v->is_number_unsigned()) return false;
    out = v->get<std::uint64_t>();
    return true;
  }
  bool signed_number(const char* key, std::int64_t& out) { return integer(take(key), out); }
  bool mode(const char* key, std::uint32_t& out) {
    std::uint64_t value = 0;
    // Anything above 07777, such as 0100644 with file-type bits, is refused.
    if (!unsigned_number(key, value) || value > kMaxMode) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  bool mtime(const char* key, timespec& out) {
    const json* v = take(key);
    std::int64_t sec = 0, nsec = 0;
    if (v == nullptr || !v->is_array() || v->size() != 2 || !integer(&(*v)[0], sec) || !integer(&(*v)[1], nsec) ||
        nsec < 0 || nsec >= kNanosecondsPerSecond) {
      return false;
    }
    out.tv_sec = static_cast<time_t>(sec);
    out.tv_nsec = static_cast<long>(nsec);
    return true;
  }
  bool checksum(const char* key, std::uint64_t& out) {
    const json* v = take(key);
    if (v == nullptr || !v->is_string()) return false;
    const std::string& s = v->get_ref<const std::string&>();
    // Exactly 16 lowercase hex digits, as append_hex writes; uppercase or shorter text is refused
    // though from_chars would take it, and 16 digits always fit in 64 bits.
    if (s.size() != 16 || !std::all_of(s.begin(), s.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
      return false;
    }
    return std::from_chars(s.data(), s.data() + s.size(), out, 16).ec == std::errc{};
  }
  // A field that, where it is written, is true.
  bool yes(const char* key, bool& out) {
    // The key is taken even when false, but the call then returns false, so a written false fails
    // the entry.
    const json* v = take(key);
    out = v != nullptr && v->is_boolean() && v->get<bool>();
    return out;
  }
  // An owner and group: two numbers of at most 32 bits.
  bool owner(const char* key, std::uint32_t& owner, std::uint32_t& group) {
    const json* v = take(key);
    // Both numbers must be unsigned and at most UINT32_MAX, or the entry fails.
    if (v == nullptr || !v->is_array() || v->size() != 2 || !(*v)[0].is_number_unsigned() ||
        !(*v)[1].is_number_unsigned() || (*v)[0].get<std::uint64_t>() > UINT32_MAX ||
        (*v)[1].get<std::uint64_t>() > UINT32_MAX) {
      return false;
    }
    owner = static_cast<std::uint32_t>((*v)[0].get<std::uint64_t>());
    group = static_cast<std::uint32_t>((*v)[1].get<std::uint64_t>());
    return true;
  }
  // has() takes nothing; a decoder that finds a key with has() must still take it, or done()
  // fails.
  bool has(const char* key) const { return object_.contains(key); }
  // Each decoder takes each key once, so an extra key, such as a misspelt one, leaves taken_ one
  // short and fails the entry.
  bool done() const { return taken_ == object_.size(); }

 private:
  const json* take(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end()) return nullptr;
    ++taken_;
    return &*it;
  }
  // Accepts a non-negative integer up to INT64_MAX or a negative integer; a fraction fails.
  static bool integer(const json* v, std::int64_t& out) {
    if (v == nullptr) return false;
    if (v->is_number_unsigned()) {
      const std::uint64_t u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = static_cast<std::int64_t>(u);
      return true;
    }
    if (!v->is_number_integer()) return false;
    out = v->get<std::int64_t>();
    return true;
  }

  const json& object_;
  std::size_t taken_ = 0;
};

// No entry nests deeper: the line's object, the entry's object, its mtime.
constexpr int kMaxEntryDepth = 3;

// True when |line| nests no deeper than an entry does, looked at before it
// is parsed: a line of a million brackets is junk, and would cost the
// parser time and memory to find so.
bool nests_like_an_entry(std::string_view line) {
  // Brackets inside strings are not counted; a backslash skips the next character so an escaped
  // quote does not end the string. {"tune":{"mtime":[1,2]}} reaches depth 3. Closing brackets only
  // lower the count; the parser catches lines that do not balance.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxEntryDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The kinds whose value is a number: the header and the batch, moved-back,
// end and stopped lines.
bool decode_number_kind(const std::string& kind, const json& value, RecordEntry& entry) {
  // Every number kind needs an unsigned value. The header's version must be 1 to kRecordVersion
  // and a batch's count 1 to kMaxBatchTunes; moved_back, end and stopped take any value.
  if (!value.is_number_unsigned()) return false;
  const std::uint64_t n = value.get<std::uint64_t>();
  if (kind == "tuvo_2_undo") {
    if (n < 1 || n > kRecordVersion) return false;
    entry = RecordHeader{n};
  } else if (kind == "moved_back") {
    entry = MovedBackEntry{n};
  } else if (kind == "end" || kind == "stopped") {
    entry = EndEntry{n, kind == "stopped"};
  } else {
    // decode_value calls this only for the five number kinds, so what is left here is "batch".
    if (n < 1 || n > kMaxBatchTunes) return false;
    entry = BatchEntry{n};
  }
  return true;
}

bool decode_tune(Fields& f, RecordEntry& entry) {
  // has_owner is set from the key's presence inside the condition; the owner is parsed only when
  // present. done() comes last so an unknown key fails the tune.
  TuneEntry e;
  if (!f.path("from", e.from) || !f.path("to", e.to) || !f.mode("mode", e.mode) || !f.mtime("mtime", e.mtime) ||
      !f.unsigned_number("size", e.size) || !f.checksum("xxh3", e.xxh3) || !f.unsigned_number("inode", e.inode) ||
      ((e.has_owner = f.has("owner")) && !f.owner("owner", e.owner, e.group)) ||
      (f.has("link") && !f.link_target("link", e.link)) || !f.done()) {
    return false;
  }
  entry = std::move(e);
  return true;
}

bool decode_document(Fields& f, RecordEntry& entry) {
  DocumentEntry e;
  // Whether "original" is present picks which key must hold the kept text; without it, "line5" is
  // required.
  e.whole = f.has("original");
  if (!f.path("path", e.path) || !f.text(e.whole ? "original" : "line5", e.kept) || !f.mode("mode", e.mode) ||
      !f.mtime("mtime", e.mtime) || !f.unsigned_number("size", e.size) || !f.checksum("xxh3", e.xxh3) ||
      !f.unsigned_number("new_size", e.new_size) || !f.checksum("new_xxh3", e.new_xxh3) ||
      ((e.has_owner = f.has("owner")) && !f.owner("owner", e.owner, e.group)) || !f.done()) {
    return false;
  }
  entry = std::move(e);
  return true;
}

// The kinds whose value is an object of fields.
bool decode_object_kind(const std::string& kind, Fields& f, RecordEntry& entry) {
  if (kind == "tune") return decode_tune(f, entry);
  if (kind == "document") return decode_document(f, entry);
  if (kind == "run") {
    RunEntry e;
    if (!f.signed_number("started", e.started) || !f.done()) return false;
    entry = e;
  } else if (kind == "move") {
    MoveEntry e;
    if (!f.path("from", e.from) || !f.path("to", e.to) || (f.has("planned") && !f.yes("planned", e.planned)) ||
        !f.done()) {
      return false;
    }
    entry = std::move(e);
  } else if (kind == "scratch") {
    ScratchEntry e;
    if (!f.path("path", e.path) || !f.done()) return false;
    entry = std::move(e);
  } else if (kind == "cancel") {
    CancelEntry e;
    if (!f.path("to", e.to) || !f.done()) return false;
    entry = std::move(e);
  } else if (kind == "temporary") {
    TemporaryEntry e;
    if (!f.path("path", e.path) || !f.unsigned_number("size", e.size) || !f.checksum("xxh3", e.xxh3) || !f.done()) {
      return false;
    }
    entry = std::move(e);
  } else {
    return false;  // a kind this program never writes
  }
  return true;
}

bool decode_value(const std::string& kind, const json& value, RecordEntry& entry) {
  // These five kinds carry a bare number; every other kind must carry an object of fields.
  if (kind == "tuvo_2_undo" || kind == "batch" || kind == "moved_back" || kind == "end" || kind == "stopped") {
    return decode_number_kind(kind, value, entry);
  }
  if (!value.is_object()) return false;
  Fields f(value);
  return decode_object_kind(kind, f, entry);
}

}  // namespace

void encode_entry(const RecordEntry& entry, std::string& out, std::uint64_t number) {
  // Number 0, or a kind that carries no number, gives the plain line.
  if (number == 0 || !is_numbered(entry)) {
    std::visit(Encoder{out}, entry);
    return;
  }
  if (const auto* t = std::get_if<TuneEntry>(&entry)) {
    encode_tune(*t, out, number);
    return;
  }
  // The entry's own line, its opening brace replaced by the numbered one.
  const std::size_t start = out.size();
  // The line is encoded as usual, then its first byte, always "{", is replaced: a cancel numbered
  // 7 becomes {"n":7,"cancel":{"to":...}}.
  std::visit(Encoder{out}, entry);
  std::string opening;
  open_line(opening, number);
  out.replace(start, 1, opening);
}

bool decode_entry(std::string_view line, RecordEntry& entry, std::uint64_t& number) {
  number = 0;
  if (line.size() > kMaxRecordLineLength || !nests_like_an_entry(line)) return false;
  // Without exceptions, invalid JSON yields a discarded value instead of throwing.
  const json j = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || j.size() < 1 || j.size() > 2) return false;
  auto kind = j.begin();
  if (j.size() == 2) {
    // A number, then the kind; the number only on the kinds that carry one.
    const auto n = j.find("n");
    // "n" must be a positive unsigned number; 0 stands for an unnumbered line throughout.
    if (n == j.end() || !n->is_number_unsigned() || n->get<std::uint64_t>() == 0) return false;
    number = n->get<std::uint64_t>();
    // The library's default object keeps its keys sorted, not in line order, so the kind may come
    // before "n" ("cancel") or after it ("tune"); this skips "n" when it comes first.
    if (kind.key() == "n") ++kind;
  }
  if (!decode_value(kind.key(), kind.value(), entry)) return false;
  // An unnumbered line is accepted for any kind; a numbered one only for the kinds is_numbered
  // allows.
  return number == 0 || is_numbered(entry);
}
