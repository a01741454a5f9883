// Compact JSON output for the events that go to clients.
//
// Everything appends to a caller's std::string: no white space, texts escaped
// (quotation mark, reverse solidus, \b \f \n \r \t, other control characters as
// \u00xx) and made valid UTF-8 (each ill-formed part becomes U+FFFD), non-ASCII
// written as its bytes. Member order is the caller's. Pure functions.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::protocol::json {

// A JSON string.
void append_string(std::string& out, std::string_view text);

// A 64-bit float: shortest text that reads back to the same value; plain
// decimal with at least one fractional digit when zero or 1e-5 <= |v| < 1e16
// (0.0, 2.0, 0.00001), otherwise exponent form without "+" (1e16, 1.5e-7);
// NaN and infinities as null.
void append_double(std::string& out, double value);

template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) inline void append_int(std::string& out,
                                                                                  I value) {
  const fmt::format_int text(value);
  out.append(text.data(), text.size());
}

inline void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

inline void append_null(std::string& out) { out.append("null"); }

// Bytes as an array of numbers 0 to 255: [49,50].
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes);

// Writes the members of one object: "{" on construction, then key:value pairs
// separated by ",", "}" on finish(). Keys are the program's own ASCII names and
// are written as given.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member and returns the buffer for its value.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
    return out_;
  }
  void string(std::string_view name, std::string_view value) { append_string(key(name), value); }
  template <std::integral I>
  void integer(std::string_view name, I value) {
    append_int(key(name), value);
  }
  void boolean(std::string_view name, bool value) { append_bool(key(name), value); }
  void number(std::string_view name, double value) { append_double(key(name), value); }
  void optional_string(std::string_view name, const std::optional<std::string>& value) {
    if (value)
      string(name, *value);
    else
      append_null(key(name));
  }
  template <std::integral I>
  void optional_integer(std::string_view name, const std::optional<I>& value) {
    if (value)
      integer(name, *value);
    else
      append_null(key(name));
  }
  void finish() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes an array whose elements `write(out, element)` appends.
template <typename Range, typename Write>
void append_array(std::string& out, const Range& range, Write&& write) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : range) {
    if (!first) out.push_back(',');
    first = false;
    write(out, element);
  }
  out.push_back(']');
}

// Writes an array of records, each as the object its `write_json` appends.
template <typename Record>
void append_records(std::string& out, const std::vector<Record>& records) {
  append_array(out, records, [](std::string& o, const Record& r) { r.write_json(o); });
}

}  // namespace tavo::protocol::json
