// A strict, non-allocating JSON lexer over one frame of client text.
//
// The command reader walks the frame with it twice: once to validate the whole
// text and find the variant name, once to convert the members it knows. The
// scanner never recurses (nesting is tracked in a fixed bit stack), never
// allocates beyond the strings the caller asks it to decode, and reports every
// problem as a value with the byte offset where it was found.
//
// Not thread-safe; one scanner per frame on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavo::protocol::json {

// A problem found while scanning: a message without position and the byte
// offset it refers to (text size for the end of the text).
struct ScanError {
  std::string message;
  std::size_t offset = 0;
};

// Line (from 1) and column (from 1; 0 on an empty line at the end of the text)
// of a byte offset, counted in bytes.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_of(std::string_view text, std::size_t offset);

enum class ValueKind { Object, Array, String, Number, True, False, Null };

// A number token, classified as the reader needs it.
struct NumberToken {
  std::string_view text;
  bool is_integer = false;  // no fraction, no exponent, and within the 64-bit ranges
  bool negative = false;
  std::uint64_t magnitude = 0;  // valid when is_integer (|value|; up to 2^63 when negative)
  double as_double() const;
};

// Arrays and objects nest at most this many levels; one more is refused.
inline constexpr int kMaxDepth = 127;

class Scanner {
 public:
  explicit Scanner(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // Skips space, tab, line feed and carriage return.
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c > ' ' || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) return;
      ++pos_;
    }
  }

  // The kind of the value starting at the current position (after skip_ws),
  // or an error ("EOF while parsing a value", "expected value").
  std::expected<ValueKind, ScanError> peek_kind() const;

  // Validates one value at the current position and moves past it. `depth` is
  // the number of arrays and objects already open around it.
  std::expected<void, ScanError> skip_value(int depth);

  // Reads a string at the current position (on its opening quote) and appends
  // its decoded content to `out`.
  std::expected<void, ScanError> read_string(std::string& out);
  // Validates a string without decoding it; gives the raw text between the quotes
  // and whether it holds escapes.
  std::expected<std::string_view, ScanError> skip_string(bool* has_escapes);

  std::expected<NumberToken, ScanError> read_number();
  // Reads `true`, `false` or `null` as given by `kind`.
  std::expected<void, ScanError> read_literal(ValueKind kind);

  // After a member or element: consumes "," (true, another follows) or the
  // closing `close` (false). Errors name the expected characters.
  std::expected<bool, ScanError> next_or_close(char close);
  // Consumes ":" after a member name (with whitespace around it).
  std::expected<void, ScanError> expect_colon();

 private:
  std::expected<void, ScanError> scan_string(std::string* out, bool* has_escapes);

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads the value of an ASCII hexadecimal digit, or -1.
int hex_value(char c);

}  // namespace tavo::protocol::json
