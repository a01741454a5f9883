/*
 * Converts cell references between numbers, the stored bracket text and A1 text, and turns them
 * into ranges. Parse cuts the bracket form at "]", ";" and ",", and ParseSpan reads each piece
 * through a TextReader. ParseA1 cuts its text at "!" and ":", gets 0-based indexes from
 * ParseA1Cell and subtracts the base cell to store relative parts as offsets; ToRange and
 * ToDisplayText add the base back. Sums with the base run in int64_t, so they cannot wrap before
 * the int32 limits are applied. The parsers write members as they go, so a failed parse can leave
 * a mixture of old and new values.
 */
#include "storage/references/cell_reference.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/saturate.h"

namespace sheet::storage {
namespace {

// Held as int64_t so that kInt32Max + 1 below is 2147483648 and not a signed overflow.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();


// Refuses instead of clamping, so ParseA1 fails on an offset that does not fit, whereas ToRange
// saturates.
std::optional<int32_t> Narrow(int64_t v) {
  if (v < kInt32Min || v > kInt32Max) return std::nullopt;
  return static_cast<int32_t>(v);
}

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// A reader over a text with the rules of a wide input string stream: `>> char` and `>> int`
// skip leading white space; an int is an optional sign and decimal digits within int32.
class TextReader {
 public:
  // Keeps a view, so the characters must outlive the reader.
  explicit TextReader(std::u16string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  size_t Position() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }

  std::optional<char16_t> ReadChar() {
    SkipSpace();
    if (AtEnd()) return std::nullopt;
    return text_[pos_++];
  }

  // When there are no digits the position stays before any sign. A number out of range is consumed
  // and still gives nullopt.
  std::optional<int32_t> ReadInt() {
    SkipSpace();
    size_t p = pos_;
    bool negative = false;
    if (p < text_.size() && (text_[p] == u'+' || text_[p] == u'-')) negative = text_[p++] == u'-';
    const size_t digitsStart = p;
    int64_t value = 0;
    bool overflow = false;
    while (p < text_.size() && text_[p] >= u'0' && text_[p] <= u'9') {
      value = value * 10 + (text_[p] - u'0');
      // The clamp keeps a long run of digits from overflowing int64_t. The flag is needed because
      // the clamped 2147483648 negates to a valid int32: "-2147483648" passes, "-2147483649" must
      // not.
      if (value > kInt32Max + 1) overflow = true, value = kInt32Max + 1;
      ++p;
    }
    if (p == digitsStart) return std::nullopt;
    pos_ = p;
    if (negative) value = -value;
    if (overflow || value > kInt32Max || value < kInt32Min) return std::nullopt;
    return static_cast<int32_t>(value);
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  std::u16string_view text_;
  size_t pos_ = 0;
};

void AppendDecimal(std::u16string& out, int64_t v) {
  if (v < 0) {
    out += u'-';
    v = -v;  // |v| <= 2^32 for the sums written here
  }
  char16_t buf[24];
  int n = 0;
  // Digits come out lowest first, so the buffer is copied backwards. The body runs at least once,
  // which writes "0" for zero.
  do {
    buf[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// One "$" stands for both ends, as in "$4:6", because a span has a single flag. Equal ends are
// written as one number, which ParseSpan expands again.
void AppendSpan(std::u16string& out, const ReferenceSpan& s) {
  if (s.absolute) out += u'$';
  AppendDecimal(out, s.first);
  if (s.last != s.first) {
    out += u':';
    AppendDecimal(out, s.last);
  }
}

char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

// Offsets get the base added, absolute indexes do not. Rows are written 1-based: offset 1 from
// base row 3 gives 1 + 1 + 3 = 5.
void AppendA1Corner(std::u16string& out, const CellReference& r, const CellAddress& base,
                    int32_t column, int32_t row) {
  if (r.columns.absolute) out += u'$';
  out += ColumnLetters(int64_t{column} + (r.columns.absolute ? 0 : base.column));
  if (r.rows.absolute) out += u'$';
  AppendDecimal(out, int64_t{row} + 1 + (r.rows.absolute ? 0 : base.row));
}

}  // namespace

// The base moves the start, while the counts come from the spans alone: columns 1:2 from base
// column 5 start at 6 and count 2 - 1 + 1 = 2. Spans need first <= last for a positive count.
CellRange CellReference::ToRange(const CellAddress& base) const {
  CellRange range;
  range.sheet = base::SaturateToInt32(int64_t{sheet} + (sheetAbsolute ? 0 : base.sheet));
  range.column = base::SaturateToInt32(int64_t{columns.first} + (columns.absolute ? 0 : base.column));
  range.row = base::SaturateToInt32(int64_t{rows.first} + (rows.absolute ? 0 : base.row));
  range.columnCount = base::SaturateToInt32(int64_t{columns.last} - columns.first + 1);
  range.rowCount = base::SaturateToInt32(int64_t{rows.last} - rows.first + 1);
  return range;
}

// Needs no base because offsets are stored as they are. The sheet part is written even when it is
// 0, though Parse also accepts text without it.
std::u16string CellReference::ToText() const {
  std::u16string out = u"[";
  if (sheetAbsolute) out += u'$';
  AppendDecimal(out, sheet);
  out += u';';
  AppendSpan(out, columns);
  out += u',';
  AppendSpan(out, rows);
  out += u']';
  return out;
}

bool CellReference::ParseSpan(std::u16string_view text, ReferenceSpan& span) {
  TextReader in(text);
  span.absolute = false;
  // The first character is read on trial. Unless it is "$", Seek(0) puts it back, since it may be
  // a sign or digit of the number.
  const auto c = in.ReadChar();
  if (c && *c == u'$')
    span.absolute = true;
  else
    in.Seek(0);
  const auto first = in.ReadInt();
  if (!first) return false;
  span.first = *first;
  // Tested before any space is skipped, so "1 " goes on to look for ":" and fails.
  if (in.AtEnd()) {
    span.last = span.first;
  } else {
    const auto sep = in.ReadChar();
    if (!sep || *sep != u':') return false;
    const auto last = in.ReadInt();
    if (!last) return false;
    span.last = *last;
  }
  // Absolute values are indexes and cannot be negative; offsets may point left of or above the
  // base.
  if (span.absolute && (span.first < 0 || span.last < 0)) return false;
  return true;
}

bool CellReference::Parse(std::u16string_view text) {
  if (text.empty() || text.front() != u'[') return false;
  const size_t close = text.find(u']');
  if (close == std::u16string_view::npos) return false;
  std::u16string_view inner = text.substr(1, close - 1);
  const size_t semi = inner.find(u';');
  if (semi != std::u16string_view::npos) {
    ReferenceSpan s;
    // The span reader is reused for the "$" handling, but a sheet part names one sheet, so "0:1"
    // is refused.
    if (!ParseSpan(inner.substr(0, semi), s) || s.first != s.last) return false;
    sheet = s.first;
    sheetAbsolute = s.absolute;
    inner.remove_prefix(semi + 1);
  } else {
    // Without a sheet part the reference stays on the base cell's sheet, which is offset 0.
    sheet = 0;
    sheetAbsolute = false;
  }
  const size_t comma = inner.find(u',');
  if (comma == std::u16string_view::npos) return false;
  return ParseSpan(inner.substr(0, comma), columns) && ParseSpan(inner.substr(comma + 1), rows);
}

std::u16string CellReference::ToDisplayText(const CellAddress& base) const {
  std::u16string out;
  // The sheet is left out just for relative offset 0, the base's own sheet. An absolute sheet is
  // written even if it equals the base's.
  if (sheet != 0 || sheetAbsolute) {
    if (sheetAbsolute) {
      out += u'$';
      AppendDecimal(out, sheet);
    } else {
      AppendDecimal(out, int64_t{sheet} + base.sheet);
    }
    out += u'!';
  }
  AppendA1Corner(out, *this, base, columns.first, rows.first);
  if (columns.first != columns.last || rows.first != rows.last) {
    out += u':';
    AppendA1Corner(out, *this, base, columns.last, rows.last);
  }
  return out;
}

// The outputs for column and row are set on success alone, but the flags change earlier, so use
// the cell only after true.
bool CellReference::ParseA1Cell(std::u16string_view text, A1Cell& cell) {
  if (text.empty()) return false;
  size_t pos = 0;
  cell.columnAbsolute = false;
  if (text[0] == u'$') {
    cell.columnAbsolute = true;
    pos = 1;
    if (text.size() == 1) return false;
  }
  int32_t column = 0;
  while (true) {
    const char16_t c = LowerAscii(text[pos]);
    if (c < u'a' || c > u'z') break;
    // All letters are consumed, but just the first three positions count and "$" takes one of
    // them. "$ABCD5" uses A and B: 1 * 26 + 2 = 28, which becomes index 27 below.
    if (pos < 3) column = column * 26 + (c - u'a' + 1);
    if (++pos >= text.size()) return false;
  }
  // Without letters the column is still 0 and must not drop to -1, so "12" reads as column index
  // 0.
  if (column > 0) --column;
  cell.rowAbsolute = false;
  if (text[pos] == u'$') {
    cell.rowAbsolute = true;
    if (++pos >= text.size()) return false;
  }
  if (text[pos] < u'0' || text[pos] > u'9') return false;
  int64_t row = 0;
  for (; pos < text.size(); ++pos) {
    if (text[pos] < u'0' || text[pos] > u'9') return false;
    row = row * 10 + (text[pos] - u'0');
    // Checking at each digit keeps the sum small however long the text is. 2147483648 is allowed
    // because it becomes index 2147483647.
    if (row > kInt32Max + 1) return false;  // 1-based: one more than the last index
  }
  // Row 0 is accepted and gives the same index as row 1.
  if (row > 0) --row;
  cell.column = column;
  cell.row = static_cast<int32_t>(row);
  return true;
}

bool CellReference::ParseA1(const SheetIndexLookup& lookup, std::u16string_view text,
                            const CellAddress& base) {
  sheetAbsolute = false;
  sheet = 0;
  const size_t bang = text.find(u'!');
  if (bang != std::u16string_view::npos) {
    std::u16string_view sheetText = text.substr(0, bang);
    // An empty std::function would throw when called, so a missing lookup counts as no such name.
    const int32_t named = lookup ? lookup(sheetText) : -1;
    if (named >= 0) {
      sheet = named;
      sheetAbsolute = true;
    } else {
      if (!sheetText.empty() && sheetText.front() == u'$') {
        sheetAbsolute = true;
        sheetText.remove_prefix(1);
      }
      TextReader in(sheetText);
      const auto number = in.ReadInt();
      if (!number) return false;
      if (sheetAbsolute) {
        sheet = *number;
      } else {
        // The number written is a sheet index, while a relative sheet is stored as an offset: "3!"
        // from base sheet 1 is stored as 2.
        const auto offset = Narrow(int64_t{*number} - base.sheet);
        if (!offset) return false;
        sheet = *offset;
      }
    }
    text.remove_prefix(bang + 1);
  }

  A1Cell a, b;
  const size_t colon = text.find(u':');
  if (colon != std::u16string_view::npos) {
    if (!ParseA1Cell(text.substr(0, colon), a) || !ParseA1Cell(text.substr(colon + 1), b))
      return false;
    // A span has one flag for both ends, so mixed corners such as "A1:$B2" cannot be stored. The
    // shared dc and dr below also rely on this.
    if (a.columnAbsolute != b.columnAbsolute || a.rowAbsolute != b.rowAbsolute) return false;
  } else {
    if (!ParseA1Cell(text, a)) return false;
    b = a;
  }
  const int64_t dc = a.columnAbsolute ? 0 : base.column;
  const int64_t dr = a.rowAbsolute ? 0 : base.row;
  const auto c0 = Narrow(a.column - dc), c1 = Narrow(b.column - dc);
  const auto r0 = Narrow(a.row - dr), r1 = Narrow(b.row - dr);
  if (!c0 || !c1 || !r0 || !r1) return false;
  // Sorting each dimension by itself makes "B2:A1" equal to "A1:B2" and also handles corners given
  // as "B1:A2".
  columns = {std::min(*c0, *c1), std::max(*c0, *c1), a.columnAbsolute};
  rows = {std::min(*r0, *r1), std::max(*r0, *r1), a.rowAbsolute};
  return true;
}

// Compares stored numbers without a base, so both references must be meant for the same base cell.
// Ranges that overlap or leave a gap are refused; rows 0:1 and 2:2 with equal columns become 0:2.
bool CellReference::MergeAdjacent(const CellReference& q) {
  if (sheet != q.sheet || sheetAbsolute != q.sheetAbsolute) return false;
  const bool sameFlags = columns.absolute == q.columns.absolute && rows.absolute == q.rows.absolute;
  if (!sameFlags) return false;
  if (columns.first == q.columns.first && columns.last == q.columns.last) {
    // Widened before adding 1, since a bound may be the largest int32.
    if (int64_t{rows.first} == int64_t{q.rows.last} + 1) {
      rows.first = q.rows.first;
      return true;
    }
    if (int64_t{rows.last} + 1 == q.rows.first) {
      rows.last = q.rows.last;
      return true;
    }
  }
  if (rows.first == q.rows.first && rows.last == q.rows.last) {
    if (int64_t{columns.first} == int64_t{q.columns.last} + 1) {
      columns.first = q.columns.first;
      return true;
    }
    if (int64_t{columns.last} + 1 == q.columns.first) {
      columns.last = q.columns.last;
      return true;
    }
  }
  return false;
}

std::u16string ColumnLetters(int64_t n) {
  std::u16string out;
  if (n < 0) return out;
  while (true) {
    out.insert(out.begin(), static_cast<char16_t>(u'A' + n % 26));
    if (n / 26 == 0) break;
    // The -1 is there because "A" is 0 in each place and there is no blank digit. For 702: 702 %
    // 26 = 0 gives "A", 27 - 1 = 26 gives "A", 1 - 1 = 0 gives "A", so "AAA".
    n = n / 26 - 1;
  }
  return out;
}

}  // namespace sheet::storage
