/*
 * Moves a cursor over borrowed text: each reader starts at pos_ and, on success, leaves it just
 * past what it consumed. Failures come back as a ScanError with a byte offset, which position_of
 * turns into a line and column. Both string readers share one routine that decodes or merely
 * validates, and skip_value combines the token readers with next_or_close to walk a nested value
 * in a loop. Callers choose a reader from peek_kind first, since the string routine steps over the
 * opening quote without checking it.
 */
#include "protocol/json_scanner.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <limits>
#include <string>

#include "util/utf8.h"

namespace tavo::protocol::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

TextPosition position_of(std::string_view text, std::size_t offset) {
  TextPosition p;
  const bool past_end = offset >= text.size();
  if (past_end) offset = text.size();
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start + (past_end ? 0 : 1);
  return p;
}

namespace {

// Whether the magnitude of a well-formed JSON number is below 1: the decimal
// exponent of its first significant digit (from the digits and the written
// exponent, saturated) is negative. Only asked for numbers out of double range,
// so their first significant digit exists.
bool is_below_one(std::string_view text) {
  std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  std::int64_t lead = -1;  // exponent of the first significant digit, before the written one
  std::size_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    ++int_digits;
    ++i;
  }
  // A well-formed number has no leading zeros, so an integer part worth zero is exactly one "0".
  const bool int_zero = int_digits == 1 && text[i - 1] == '0';
  if (!int_zero) {
    lead = static_cast<std::int64_t>(int_digits) - 1;
  } else if (i < text.size() && text[i] == '.') {
    // Each zero after the point pushes the first significant digit one place down: 0.001 starts at
    // -1 and ends at -3.
    for (++i; i < text.size() && text[i] == '0'; ++i) --lead;
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  std::int64_t written = 0;
  if (i < text.size()) {
    ++i;
    const bool minus = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // Capping keeps a very long exponent from overflowing the sum, yet leaves it large enough to
    // settle the sign for real input.
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      written = std::min<std::int64_t>(kCap, written * 10 + (text[i] - '0'));
    }
    if (minus) written = -written;
  }
  // 123e400 gives 2 + 400, so it is not below one; 0.001e-400 gives -3 - 400, so it is.
  return lead + written < 0;
}

}  // namespace

double NumberToken::as_double() const {
  double value = 0;
  // from_chars reports too large and too small with the same code and leaves value unchanged, so
  // the text itself has to tell the two apart.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small a zero, with the number's sign.
    value = is_below_one(text) ? 0.0 : std::numeric_limits<double>::infinity();
    if (negative) value = -value;
  }
  return value;
}

// Judges by the first byte alone and does not move. A misspelt word such as "trux" still counts as
// True here and is refused by read_literal.
std::expected<ValueKind, ScanError> Scanner::peek_kind() const {
  if (at_end()) return std::unexpected(ScanError{"EOF while parsing a value", pos_});
  switch (text_[pos_]) {
    case '{':
      return ValueKind::Object;
    case '[':
      return ValueKind::Array;
    case '"':
      return ValueKind::String;
    case 't':
      return ValueKind::True;
    case 'f':
      return ValueKind::False;
    case 'n':
      return ValueKind::Null;
    case '-':
      return ValueKind::Number;
    default:
      if (is_digit(text_[pos_])) return ValueKind::Number;
      return std::unexpected(ScanError{"expected value", pos_});
  }
}

// Stops on the first byte that differs, so "trux" fails at offset 3. Whatever follows the word is
// left for the caller's next step, and a kind other than True or False is read as null.
std::expected<void, ScanError> Scanner::read_literal(ValueKind kind) {
  const std::string_view word = kind == ValueKind::True    ? "true"
                                : kind == ValueKind::False ? "false"
                                                           : "null";
  for (char expected : word) {
    if (at_end()) return std::unexpected(ScanError{"EOF while parsing a value", pos_});
    if (text_[pos_] != expected) return std::unexpected(ScanError{"expected ident", pos_});
    ++pos_;
  }
  return {};
}

std::expected<NumberToken, ScanError> Scanner::read_number() {
  NumberToken token;
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* p = begin + pos_;
  // The scan runs on the local pointer p; pos_ moves only here, onto the offending byte, or once
  // the whole token has been accepted.
  auto fail = [&](const char* at, const char* message) {
    pos_ = static_cast<std::size_t>(at - begin);
    return std::unexpected(ScanError{message, pos_});
  };
  auto digits_from = [&](const char* q) {
    while (q < end && is_digit(*q)) ++q;
    return q;
  };

  if (p < end && *p == '-') {
    token.negative = true;
    ++p;
  }
  if (p == end) return fail(p, "EOF while parsing a value");
  if (!is_digit(*p)) return fail(p, "invalid number");
  const char* const int_begin = p;
  if (*p == '0') {
    ++p;
    // A leading zero must stand alone: "01" fails on the 1.
    if (p < end && is_digit(*p)) return fail(p, "invalid number");
  } else {
    p = digits_from(p);
  }
  const char* const int_end = p;
  bool integral = true;
  if (p < end && *p == '.') {
    integral = false;
    ++p;
    if (p == end) return fail(p, "EOF while parsing a value");
    if (!is_digit(*p)) return fail(p, "invalid number");
    p = digits_from(p);
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end) return fail(p, "EOF while parsing a value");
    if (!is_digit(*p)) return fail(p, "invalid number");
    p = digits_from(p);
  }
  const std::size_t start = pos_;
  pos_ = static_cast<std::size_t>(p - begin);
  // The text includes the minus sign and is a view into the scanned text, so it must not outlive
  // that text.
  token.text = text_.substr(start, pos_ - start);
  // Classification goes by spelling, not value: 1.0 and 1e2 leave here with is_integer false.
  if (!integral) return token;

  // Up to 19 digits always fit; longer ones are checked digit by digit.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  const auto n_digits = static_cast<std::size_t>(int_end - int_begin);
  for (const char* q = int_begin; q < int_end; ++q) {
    const auto digit = static_cast<std::uint64_t>(*q - '0');
    // Tested before multiplying, so the sum never wraps. For 18446744073709551615 the last step
    // compares 1844674407370955161 with the same limit and passes; with a final 6 the limit drops
    // by one and the number overflows.
    if (n_digits > 19 && magnitude > (UINT64_MAX - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t kMinI64Magnitude = std::uint64_t{1} << 63;
  // Negative integers reach down to -9223372036854775808, positive ones up to the full unsigned
  // range. "-0" stays an integer with magnitude 0 and negative set.
  token.is_integer = !overflow && (!token.negative || magnitude <= kMinI64Magnitude);
  token.magnitude = token.is_integer ? magnitude : 0;
  return token;
}

// The buffer is not cleared first, and after a failure it keeps what was decoded before the bad
// byte.
std::expected<void, ScanError> Scanner::read_string(std::string& out) {
  return scan_string(&out, nullptr);
}

std::expected<std::string_view, ScanError> Scanner::skip_string(bool* has_escapes) {
  const std::size_t start = pos_ + 1;
  if (auto r = scan_string(nullptr, has_escapes); !r) return std::unexpected(std::move(r.error()));
  // pos_ is now one past the closing quote, hence the extra -1: for "ab" in quotes at offset 0,
  // start is 1 and pos_ is 4, giving two bytes.
  return text_.substr(start, pos_ - 1 - start);
}

// Each pass copies a run of plain ASCII and then deals with the one byte that stopped it. Either
// pointer may be null: without out the same checks run but nothing is stored.
std::expected<void, ScanError> Scanner::scan_string(std::string* out, bool* has_escapes) {
  if (has_escapes) *has_escapes = false;
  ++pos_;  // opening quote
  auto eof = [&] { return std::unexpected(ScanError{"EOF while parsing a string", pos_}); };
  for (;;) {
    const std::size_t run_start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(text_.data() + run_start, pos_ - run_start);
    if (at_end()) return eof();
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      return std::unexpected(
          ScanError{"control character (\\u0000-\\u001F) found while parsing a string", pos_});
    }
    if (c >= 0x80) {
      // Non-ASCII sequences are copied unchanged, but only after decoding proves them well-formed.
      const auto decoded = util::utf8::decode(text_.substr(pos_));
      if (!decoded) return std::unexpected(ScanError{"invalid unicode code point", pos_});
      const std::size_t n = decoded->length;
      if (out) out->append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // Escape sequence.
    if (has_escapes) *has_escapes = true;
    ++pos_;
    if (at_end()) return eof();
    const char e = text_[pos_];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return std::unexpected(ScanError{"invalid escape", pos_});
    }
    if (simple != 0) {
      if (out) out->push_back(simple);
      ++pos_;
      continue;
    }
    // Leaves pos_ just past the fourth digit on success, or on the byte that is not a hex digit.
    auto read_hex4 = [&]() -> std::expected<std::uint32_t, ScanError> {
      // pos_ is on the 'u'
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        ++pos_;
        if (at_end()) return std::unexpected(ScanError{"EOF while parsing a string", pos_});
        const int h = hex_value(text_[pos_]);
        if (h < 0) return std::unexpected(ScanError{"invalid escape", pos_});
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      ++pos_;
      return v;
    };
    // pos_ is on the 'u', so this is the offset of the backslash.
    const std::size_t escape_start = pos_ - 1;
    auto first = read_hex4();
    if (!first) return std::unexpected(std::move(first.error()));
    std::uint32_t cp = *first;
    if (util::utf8::is_low_surrogate(cp)) {
      return std::unexpected(ScanError{"lone trailing surrogate in hex escape", escape_start});
    }
    if (util::utf8::is_high_surrogate(cp)) {
      if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        // Text that stops right after the first half, or after the next backslash, is reported as
        // cut short; anything else there means the second half is absent.
        if (pos_ + 1 >= text_.size() && (pos_ >= text_.size() || text_[pos_] == '\\')) return eof();
        return std::unexpected(ScanError{"lone leading surrogate in hex escape", pos_});
      }
      ++pos_;  // onto the 'u'
      auto second = read_hex4();
      if (!second) return std::unexpected(std::move(second.error()));
      if (!util::utf8::is_low_surrogate(*second)) {
        return std::unexpected(ScanError{"lone leading surrogate in hex escape", pos_ - 1});
      }
      cp = util::utf8::from_surrogates(cp, *second);
    }
    if (out) util::utf8::append(*out, cp);
  }
}

// Skips whitespace before the colon only; skip_value skips what follows it when it looks for the
// value.
std::expected<void, ScanError> Scanner::expect_colon() {
  skip_ws();
  if (at_end()) return std::unexpected(ScanError{"EOF while parsing an object", pos_});
  if (text_[pos_] != ':') return std::unexpected(ScanError{"expected `:`", pos_});
  ++pos_;
  return {};
}

// When this returns true, pos_ is on the first byte of the next entry, which for an object is the
// opening quote of its name.
std::expected<bool, ScanError> Scanner::next_or_close(char close) {
  const bool object = close == '}';
  skip_ws();
  if (at_end()) {
    return std::unexpected(
        ScanError{object ? "EOF while parsing an object" : "EOF while parsing a list", pos_});
  }
  const char c = text_[pos_];
  if (c == close) {
    ++pos_;
    return false;
  }
  if (c != ',') {
    return std::unexpected(ScanError{object ? "expected `,` or `}`" : "expected `,` or `]`", pos_});
  }
  ++pos_;
  skip_ws();
  if (at_end()) {
    return std::unexpected(
        ScanError{object ? "EOF while parsing an object" : "EOF while parsing a value", pos_});
  }
  // Checked only after a comma, so "[1,]" is refused at the bracket while "[1]" closes normally.
  if (text_[pos_] == close) return std::unexpected(ScanError{"trailing comma", pos_});
  if (object && text_[pos_] != '"') return std::unexpected(ScanError{"key must be a string", pos_});
  return true;
}

// For {"a":[1]} the object and its name are read, then the array is opened and 1 consumed; the
// inner loop then closes both containers and returns. Text after the value is not examined.
std::expected<void, ScanError> Scanner::skip_value(int depth) {
  // Open containers of this call, innermost last: true for an object.
  std::bitset<kMaxDepth + 1> is_object;
  int open = 0;
  auto read_key = [&]() -> std::expected<void, ScanError> {
    // On the opening quote of a member name.
    if (auto s = skip_string(nullptr); !s) return std::unexpected(std::move(s.error()));
    return expect_colon();
  };
  for (;;) {
    // A value is expected here.
    skip_ws();
    auto kind = peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    bool value_done = true;
    switch (*kind) {
      case ValueKind::Object:
      case ValueKind::Array: {
        // Counts the container about to open. With depth 0 the 127th level is accepted and the
        // 128th refused, which also keeps open within the bitset.
        if (depth + open + 1 > kMaxDepth) {
          return std::unexpected(ScanError{"recursion limit exceeded", pos_});
        }
        const bool object = *kind == ValueKind::Object;
        ++pos_;
        is_object[static_cast<std::size_t>(open++)] = object;
        skip_ws();
        if (at_end()) {
          return std::unexpected(
              ScanError{object ? "EOF while parsing an object" : "EOF while parsing a list", pos_});
        }
        // An empty container is closed here because next_or_close expects to follow an entry. It
        // then counts as a complete value.
        if (text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          --open;
        } else if (object) {
          if (text_[pos_] != '"') return std::unexpected(ScanError{"key must be a string", pos_});
          if (auto k = read_key(); !k) return k;
          value_done = false;
        } else {
          value_done = false;
        }
        break;
      }
      case ValueKind::String:
        if (auto s = skip_string(nullptr); !s) return std::unexpected(std::move(s.error()));
        break;
      case ValueKind::Number:
        if (auto n = read_number(); !n) return std::unexpected(std::move(n.error()));
        break;
      default:
        if (auto l = read_literal(*kind); !l) return l;
        break;
    }
    if (!value_done) continue;
    // After a complete value: close containers until one wants another entry.
    for (;;) {
      if (open == 0) return {};
      const bool object = is_object[static_cast<std::size_t>(open - 1)];
      auto more = next_or_close(object ? '}' : ']');
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) {
        if (object) {
          // The outer loop expects a value, so a member's name and colon must be consumed before
          // going back to it.
          if (auto k = read_key(); !k) return k;
        }
        break;
      }
      // The closed container is itself a complete value of its parent, so the loop asks the parent
      // next.
      --open;
    }
  }
}

}  // namespace tavo::protocol::json
