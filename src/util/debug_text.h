// Debug texts: the one text form in which log lines show values.
//
// Every type that log lines print has a member
//     void fmt_debug(std::string& out) const;
// (or, for an enumeration, a free `void fmt_debug(std::string& out, E value)` in
// the enumeration's namespace, found by argument-dependent lookup) that APPENDS
// its debug text to `out`. Write it with the helpers below:
//
//   out ...................................... value
//   append_debug(out, v) ..................... any supported value (table below)
//   debug_text(v) ............................ the same, as a new string
//   DebugRecord(out, "Name").field("a", 1).field("b", s).finish()
//                                              Name { a: 1, b: "s" }   (no fields: Name)
//   DebugTuple(out, "Name").field(x).field(y).finish()
//                                              Name(x, y)              (no fields: Name)
//   DebugList(out).entry(a).entry(b).finish() / append_debug_list(out, range)
//                                              [a, b]
//   DebugMap(out).entry(k, v).finish() / append_debug(out, std::map...)
//                                              {k: v, k2: v2}          (map's own order)
//
// What append_debug writes for the built-in kinds:
//   bool                          true / false
//   integers (incl. (u)int8_t)    decimal; so a byte list is [1, 2, 255]
//   double / float                shortest text that reads back to the same double /
//                                 float: 1.0, 0.1, 1e16, 1.5e-5, NaN, inf, -inf
//                                 (exponent form when |v| >= 1e16 or 0 < |v| < 1e-4)
//   std::string, string_view,     quoted and escaped: "a\"b\\c\t\r\n\0", other
//   const char*                   non-printable code points as \u{7f}; bytes that
//                                 are not UTF-8 as \x{ff}
//   std::optional<T>              None / Some(<T>)
//   std::vector, std::array,      [a, b] (empty: [])
//   std::span, std::deque, list
//   std::map, unordered_map ...   {k: v, k2: v2}
//   std::pair / std::tuple        (a, b)
//   std::chrono::duration         time span: 1.5s, 250ms, 1.000001ms, 12.5µs, 7ns, 0ns
//   steady_clock::time_point      Instant { t: <time since the clock's origin> }
//   std::shared_ptr / unique_ptr  the pointee's text (null: "null")
//   SetOnce<T> (util/set_once.h)  SetOnce(<T>) once set, SetOnce(<unset>) before
//   std::monostate                ()
// Types with a member or ADL `fmt_debug` are written through it, wherever they
// are nested. Plain `char` is not supported (say whether it is a number or text).
//
// `DebugFormatter` makes `fmt::format("{}", v)` give the debug text:
//   template <> struct fmt::formatter<MyType> : tavo::util::DebugFormatter {};
//
// All functions are pure and thread-safe; they only append to the caller's string.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavo::util {

// ---------------------------------------------------------------- scalars

// Appends `text` between double quotes with the debug escapes.
void append_quoted(std::string& out, std::string_view text);
// Appends the debug escape of one code point that is not shown as itself:
// \t, \r, \n, \0, or \u{<hex>} (\u{1b}).
void append_escape(std::string& out, char32_t code_point);
void append_bool(std::string& out, bool value);
void append_float(std::string& out, double value);
// Shortest text that reads back to the same float (not the same double).
void append_float(std::string& out, float value);

template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) void append_int(std::string& out,
                                                                           I value) {
  out += fmt::format_int(value).str();
}

// A time span of `seconds` + `nanoseconds` (below 10^9) with its unit.
void append_duration(std::string& out, std::uint64_t seconds, std::uint32_t nanoseconds);
// A negative span is written with a leading "-".
void append_duration(std::string& out, std::chrono::nanoseconds span);

template <typename Rep, typename Period>
void append_duration(std::string& out, std::chrono::duration<Rep, Period> span) {
  append_duration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(span));
}

// Monotonic time point: "Instant { t: <span since the steady clock's origin> }".
void append_time_point(std::string& out, std::chrono::steady_clock::time_point point);

// ---------------------------------------------------------------- generic dispatch

namespace debug_detail {

template <typename T>
concept HasMemberDebug = requires(const T& v, std::string& out) {
  v.fmt_debug(out);
};

template <typename T>
concept HasAdlDebug = requires(const T& v, std::string& out) {
  fmt_debug(out, v);
};

template <typename T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <typename T>
concept ListLike = std::ranges::input_range<const T> && !StringLike<T> && !MapLike<T>;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
concept TupleLike = requires {
  std::tuple_size<T>::value;
}
&&!std::ranges::range<T>;

template <typename T>
struct AlwaysFalse : std::false_type {};

}  // namespace debug_detail

template <typename T>
void append_debug(std::string& out, const T& value);

// ---------------------------------------------------------------- builders

// "Name { a: 1, b: 2 }"; a record without fields is its bare name.
// finish() is idempotent and runs at destruction if not called.
class DebugRecord {
 public:
  DebugRecord(std::string& out, std::string_view name) : out_(&out) { out.append(name); }
  DebugRecord(const DebugRecord&) = delete;
  DebugRecord& operator=(const DebugRecord&) = delete;
  ~DebugRecord() { finish(); }

  template <typename T>
  DebugRecord& field(std::string_view name, const T& value) {
    begin_field(name);
    append_debug(*out_, value);
    return *this;
  }
  // A field whose text `write(std::string&)` appends itself.
  template <typename F>
  requires std::invocable<F&, std::string&> DebugRecord& field_with(std::string_view name,
                                                                    F&& write) {
    begin_field(name);
    write(*out_);
    return *this;
  }
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (has_fields_) out_->append(" }");
  }

 private:
  void begin_field(std::string_view name) {
    out_->append(has_fields_ ? ", " : " { ");
    has_fields_ = true;
    out_->append(name);
    out_->append(": ");
  }

  std::string* out_;
  bool has_fields_ = false;
  bool finished_ = false;
};

// "Name(a, b)"; a tuple without fields is its bare name. An empty name gives "(a, b)".
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(&out) { out.append(name); }
  DebugTuple(const DebugTuple&) = delete;
  DebugTuple& operator=(const DebugTuple&) = delete;
  ~DebugTuple() { finish(); }

  template <typename T>
  DebugTuple& field(const T& value) {
    begin_field();
    append_debug(*out_, value);
    return *this;
  }
  template <typename F>
  requires std::invocable<F&, std::string&> DebugTuple& field_with(F&& write) {
    begin_field();
    write(*out_);
    return *this;
  }
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (has_fields_) out_->push_back(')');
  }

 private:
  void begin_field() {
    out_->append(has_fields_ ? ", " : "(");
    has_fields_ = true;
  }

  std::string* out_;
  bool has_fields_ = false;
  bool finished_ = false;
};

// "[a, b]"; "[]" when empty.
class DebugList {
 public:
  explicit DebugList(std::string& out) : out_(&out) { out.push_back('['); }
  DebugList(const DebugList&) = delete;
  DebugList& operator=(const DebugList&) = delete;
  ~DebugList() { finish(); }

  template <typename T>
  DebugList& entry(const T& value) {
    begin_entry();
    append_debug(*out_, value);
    return *this;
  }
  template <typename Range>
  DebugList& entries(const Range& range) {
    for (const auto& v : range) entry(v);
    return *this;
  }
  void finish() {
    if (finished_) return;
    finished_ = true;
    out_->push_back(']');
  }

 private:
  void begin_entry() {
    if (has_entries_) out_->append(", ");
    has_entries_ = true;
  }

  std::string* out_;
  bool has_entries_ = false;
  bool finished_ = false;
};

// "{k: v, k2: v2}"; "{}" when empty.
class DebugMap {
 public:
  explicit DebugMap(std::string& out) : out_(&out) { out.push_back('{'); }
  DebugMap(const DebugMap&) = delete;
  DebugMap& operator=(const DebugMap&) = delete;
  ~DebugMap() { finish(); }

  template <typename K, typename V>
  DebugMap& entry(const K& key, const V& value) {
    if (has_entries_) out_->append(", ");
    has_entries_ = true;
    append_debug(*out_, key);
    out_->append(": ");
    append_debug(*out_, value);
    return *this;
  }
  void finish() {
    if (finished_) return;
    finished_ = true;
    out_->push_back('}');
  }

 private:
  std::string* out_;
  bool has_entries_ = false;
  bool finished_ = false;
};

template <typename Range>
void append_debug_list(std::string& out, const Range& range) {
  DebugList(out).entries(range);
}

// "None" or "Some(<value>)".
template <typename T>
void append_debug_optional(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out.append("None");
    return;
  }
  out.append("Some(");
  append_debug(out, *value);
  out.push_back(')');
}

// ---------------------------------------------------------------- dispatch

template <typename T>
void append_debug(std::string& out, const T& value) {
  using namespace debug_detail;
  if constexpr (HasMemberDebug<T>) {
    value.fmt_debug(out);
  } else if constexpr (HasAdlDebug<T>) {
    fmt_debug(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    append_bool(out, value);
  } else if constexpr (std::same_as<T, char>) {
    static_assert(AlwaysFalse<T>::value, "char: write it as a number or as text");
  } else if constexpr (std::integral<T>) {
    append_int(out, value);
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    append_float(out, value);
  } else if constexpr (StringLike<T>) {
    append_quoted(out, std::string_view(value));
  } else if constexpr (IsOptional<T>::value) {
    append_debug_optional(out, value);
  } else if constexpr (IsDuration<T>::value) {
    append_duration(out, value);
  } else if constexpr (std::same_as<T, std::chrono::steady_clock::time_point>) {
    append_time_point(out, value);
  } else if constexpr (IsSmartPtr<T>::value) {
    if (value)
      append_debug(out, *value);
    else
      out.append("null");
  } else if constexpr (std::same_as<T, std::monostate>) {
    out.append("()");
  } else if constexpr (MapLike<T>) {
    DebugMap map(out);
    for (const auto& [k, v] : value) map.entry(k, v);
  } else if constexpr (ListLike<T>) {
    append_debug_list(out, value);
  } else if constexpr (TupleLike<T>) {
    DebugTuple tuple(out, "");
    std::apply([&](const auto&... parts) { (tuple.field(parts), ...); }, value);
    if constexpr (std::tuple_size_v<T> == 0) out.append("()");
  } else {
    static_assert(AlwaysFalse<T>::value, "no debug text for this type: give it fmt_debug");
  }
}

template <typename T>
std::string debug_text(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// Base of fmt::formatter specialisations that print a value's debug text.
struct DebugFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename T, typename Context>
  auto format(const T& value, Context& ctx) const {
    std::string text;
    append_debug(text, value);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace tavo::util
