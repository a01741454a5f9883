#include "app/plain_input.h"

#include <json/reader.h>

#include <algorithm>
#include <array>
#include <memory>

namespace sheet::app {

namespace {

// Far inside the reader's own limit of 1000 nested values, so that a value read on its own
// never meets that limit where the whole document would not, and the other way round.
constexpr int kMaxNesting = 256;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes that matter inside a nested value: strings, brackets and comments.
constexpr auto kStructural = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {'"', '{', '}', '[', ']', '/'}) table[c] = true;
  return table;
}();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The characters that end a number or literal in the reader's tokens.
bool EndsScalar(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case ',':
    case ':':
    case '{':
    case '}':
    case '[':
    case ']':
    case '"':
    case '/':
      return true;
    default:
      return false;
  }
}

// Walks the document's structure as the reader tokenizes it: strings end at the first '"' not
// escaped by a backslash, brackets nest outside strings. It does not check what the reader
// checks (escapes, numbers, literals, bracket kinds); the values it delimits are read by the
// reader afterwards.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t Position() const { return pos_; }
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  void SkipBom() {
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
  }

  void SkipSpaces() {
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
  }

  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A member name without escapes: the bytes between its quotes.
  std::optional<std::string_view> PlainName() {
    if (!Take('"')) return std::nullopt;
    const std::size_t start = pos_;
    while (!AtEnd() && text_[pos_] != '"') {
      if (text_[pos_] == '\\') return std::nullopt;
      ++pos_;
    }
    if (AtEnd()) return std::nullopt;
    const std::string_view name = text_.substr(start, pos_ - start);
    ++pos_;
    if (name.size() >= (std::size_t{1} << 30)) return std::nullopt;  // the reader refuses it
    return name;
  }

  // From the opening quote past the closing one.
  bool SkipString() {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // From an opening bracket past its matching closing bracket. `depth` is the nesting of the
  // place where the value stands.
  bool SkipNested(int depth) {
    int open = 0;
    const std::size_t size = text_.size();
    while (pos_ < size) {
      // Most bytes are none of the structural ones: pass them in a tight loop.
      while (pos_ < size && !kStructural[static_cast<unsigned char>(text_[pos_])]) ++pos_;
      if (pos_ >= size) break;
      switch (text_[pos_]) {
        case '"':
          if (!SkipString()) return false;
          continue;
        case '{':
        case '[':
          if (++open + depth > kMaxNesting) return false;
          break;
        case '}':
        case ']':
          if (--open == 0) {
            ++pos_;
            return true;
          }
          break;
        default:
          return false;  // '/': a comment, left to the whole-document reader
      }
      ++pos_;
    }
    return false;
  }

  bool SkipValue(int depth) {
    const char c = Peek();
    if (c == '{' || c == '[') return SkipNested(depth);
    if (c == '"') return SkipString();
    const std::size_t start = pos_;
    while (!AtEnd() && !EndsScalar(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  // After a member's value: true with the scanner on the next member's name, false at the
  // object's end; nothing when neither ',' nor '}' follows.
  std::optional<bool> NextMember() {
    SkipSpaces();
    if (Take('}')) return false;
    if (!Take(',')) return std::nullopt;
    SkipSpaces();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The members of the "sheets" object, the scanner on its '{'.
bool ScanSheets(Scanner& scan, std::string_view text, std::vector<PlainSheet>& sheets) {
  scan.Take('{');
  scan.SkipSpaces();
  if (scan.Take('}')) return true;
  for (;;) {
    const std::optional<std::string_view> name = scan.PlainName();
    if (!name) return false;
    scan.SkipSpaces();
    if (!scan.Take(':')) return false;
    scan.SkipSpaces();
    if (scan.Peek() != '{') return false;
    const std::size_t start = scan.Position();
    if (!scan.SkipNested(2)) return false;
    sheets.push_back({*name, text.substr(start, scan.Position() - start)});
    const std::optional<bool> more = scan.NextMember();
    if (!more) return false;
    if (!*more) return true;
  }
}

std::unique_ptr<Json::CharReader> NewInputReader() {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["allowTrailingCommas"] = false;
  builder["strictRoot"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["failIfExtra"] = false;
  builder["rejectDupKeys"] = false;
  builder["allowSpecialFloats"] = false;
  builder["collectComments"] = false;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

std::optional<PlainSheetsDocument> FindPlainSheets(std::string_view text) {
  Scanner scan(text);
  scan.SkipBom();
  scan.SkipSpaces();
  if (!scan.Take('{')) return std::nullopt;
  scan.SkipSpaces();
  if (scan.Take('}')) return std::nullopt;  // no "sheets"

  PlainSheetsDocument document;
  bool found = false;
  std::size_t sheetsBegin = 0;
  std::size_t sheetsEnd = 0;
  for (;;) {
    const std::optional<std::string_view> name = scan.PlainName();
    if (!name) return std::nullopt;
    scan.SkipSpaces();
    if (!scan.Take(':')) return std::nullopt;
    scan.SkipSpaces();
    if (*name == "sheets") {
      if (found || scan.Peek() != '{') return std::nullopt;
      found = true;
      sheetsBegin = scan.Position();
      if (!ScanSheets(scan, text, document.sheets)) return std::nullopt;
      sheetsEnd = scan.Position();
    } else if (!scan.SkipValue(1)) {
      return std::nullopt;
    }
    const std::optional<bool> more = scan.NextMember();
    if (!more) return std::nullopt;
    if (!*more) break;
  }
  if (!found) return std::nullopt;

  std::sort(document.sheets.begin(), document.sheets.end(),
            [](const PlainSheet& a, const PlainSheet& b) { return a.name < b.name; });
  const auto twice =
      std::adjacent_find(document.sheets.begin(), document.sheets.end(),
                         [](const PlainSheet& a, const PlainSheet& b) { return a.name == b.name; });
  if (twice != document.sheets.end()) return std::nullopt;

  document.skeleton.reserve(text.size() - (sheetsEnd - sheetsBegin) + 2);
  document.skeleton.append(text.substr(0, sheetsBegin));
  document.skeleton.append("{}");
  document.skeleton.append(text.substr(sheetsEnd));
  return document;
}

bool ParseJsonText(std::string_view text, Json::Value& root) {
  const std::unique_ptr<Json::CharReader> reader = NewInputReader();
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::RuntimeError&) {
    return false;  // nested deeper than the reader allows: the document does not parse
  }
}

bool ParseJsonValueSpan(std::string_view text, Json::Value& value) {
  if (text.starts_with(kByteOrderMark)) return false;
  if (!ParseJsonText(text, value)) return false;
  return value.getOffsetLimit() == static_cast<std::ptrdiff_t>(text.size());
}

}  // namespace sheet::app
