/*
 * Turns a sheet's cells into prepared writes and later makes those writes on the data handler. One
 * reader works on parsed JSON and the other straight on the text; both pass their cells to
 * AddPreparedCell, so bounds, the area test and the text conversion are the same for both.
 * Formulas may be compiled between reading and applying, and a formula without a compiled form is
 * applied from its text. A conversion error travels inside the prepared sheet and is thrown only
 * after the cells read before it have been written.
 */
#include "app/sheet_cells.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/cell_text.h"
#include "base/ovm_string.h"

namespace sheet::app {

using base::CellAddress;
using base::OVMString;
using data_handler::IDataHandler;
using data_handler::IPreparedFormula;

PreparedCell PrepareCellText(const std::string& text) {
  PreparedCell cell;
  // The default kind is Empty, which is still applied as a write of an empty value rather than
  // skipped.
  if (text.empty()) return cell;
  cell.text = OVMString::FromUtf8(text).ToWString();
  if (const auto number = ParseNumberText(cell.text)) {
    cell.kind = PreparedCell::Kind::Number;
    cell.number = *number;
    cell.text.clear();
  } else if (cell.text.size() > 1 && cell.text[0] == u'=') {
    cell.kind = PreparedCell::Kind::Formula;
  } else {
    // A lone "=" ends up here too, since a formula needs at least one character after the sign.
    cell.kind = PreparedCell::Kind::Text;
  }
  return cell;
}

namespace {

// Counts the cell into the sheet's bounds and keeps it when it lies within the sheet area.
void AddPreparedCell(PreparedSheet& sheet, std::int32_t column, std::int32_t row,
                     const std::string& text) {
  SheetBounds& b = sheet.bounds;
  // Counted before the area test, so a cell outside still raises the count and can raise the
  // highest row and column.
  ++b.cellCount;
  b.highestRow = std::max(b.highestRow, row);
  b.highestColumn = std::max(b.highestColumn, column);
  // The casts let one comparison catch both ends: column -1 becomes 4294967295 and is outside just
  // as column 26 is. Row 99 is kept and row 100 is not.
  if (static_cast<std::uint32_t>(row) >= kSheetRows ||
      static_cast<std::uint32_t>(column) >= kSheetColumns) {
    sheet.outside = true;
    return;
  }
  PreparedCell& cell = sheet.cells.emplace_back(PrepareCellText(text));
  cell.column = column;
  cell.row = row;
}

}  // namespace

PreparedSheet PrepareSheetCells(const Json::Value& cells) {
  PreparedSheet sheet;
  try {
    sheet.cells.reserve(cells.size());
    for (const Json::Value& input : cells) {
      // The value is const, so a missing "col" or "row" reads as null, which jsoncpp converts to
      // 0. The three members are converted before AddPreparedCell is entered, so a cell whose
      // conversion throws is neither counted nor kept.
      const std::int32_t column = input["col"].asInt();
      const std::int32_t row = input["row"].asInt();
      AddPreparedCell(sheet, column, row, JsonValueText(input["val"]));
    }
  } catch (...) {
    // The cells read so far stay in the sheet; ApplyPreparedSheet writes them before it rethrows
    // this.
    sheet.error = std::current_exception();
  }
  return sheet;
}

namespace {

// A strict reader of the usual sheet form; every method answers false where the text leaves it.
class CSheetTextReader {
 public:
  explicit CSheetTextReader(std::string_view text) : text_(text) {}

  // Succeeds only when the closing brace is the last character of the text. On false the sheet may
  // already hold some cells and must be dropped by the caller.
  bool Read(PreparedSheet& sheet) {
    std::string key;
    if (!Take('{') || !ReadString(key) || key != "cells" || !Take(':') || !Take('[')) return false;
    SkipSpace();
    if (Peek() != ']') {
      for (;;) {
        if (!ReadCell(sheet)) return false;
        // After a comma ReadCell must find another '{', which is how a trailing comma gets
        // refused.
        if (Take(',')) continue;
        break;
      }
    }
    if (!Take(']') || !Take('}')) return false;
    return at_ == text_.size();
  }

 private:
  static constexpr std::uint8_t kColumn = 1;
  static constexpr std::uint8_t kRow = 2;
  static constexpr std::uint8_t kValue = 4;

  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // The end of the text reads as '\0', which no caller looks for, so it matches no token.
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  // Skips white space before the token, so the callers need no skipping of their own between
  // tokens. On a mismatch the character itself is not consumed.
  bool Take(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    ++at_;
    return true;
  }

  bool ReadString(std::string& out) {
    if (!Take('"')) return false;
    out.clear();
    while (at_ < text_.size()) {
      // Taken as unsigned, since a byte from 0x80 up could otherwise be negative and pass for a
      // control character in the test below.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (at_ >= text_.size()) return false;
      switch (text_[at_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          return false;  // Unicode escapes and anything else: the general way
      }
    }
    return false;
  }

  bool ReadInteger(std::int32_t& out) {
    SkipSpace();
    const bool negative = Peek() == '-';
    if (negative) ++at_;
    const std::size_t first = at_;
    std::int64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      // Digits past the tenth are only counted: such a number goes the general way, and the
      // value must not overflow on the way there.
      if (at_ - first < 10) value = value * 10 + (text_[at_] - '0');
      ++at_;
    }
    const std::size_t digits = at_ - first;
    // Nine digits reach at most 999,999,999, which fits 32 bits with either sign, so the cast
    // below loses nothing. "0" passes, while "01" is left to the general way.
    if (digits == 0 || digits > 9 || (digits > 1 && text_[first] == '0')) return false;
    // A fraction or an exponent makes it a real: the general way.
    if (Peek() == '.' || Peek() == 'e' || Peek() == 'E') return false;
    out = static_cast<std::int32_t>(negative ? -value : value);
    return true;
  }

  bool ReadCell(PreparedSheet& sheet) {
    if (!Take('{')) return false;
    std::uint8_t seen = 0;
    std::int32_t column = 0;
    std::int32_t row = 0;
    std::string key;
    for (;;) {
      if (!ReadString(key) || !Take(':')) return false;
      std::uint8_t member = 0;
      if (key == "col") {
        member = kColumn;
        if (!ReadInteger(column)) return false;
      } else if (key == "row") {
        member = kRow;
        if (!ReadInteger(row)) return false;
      } else if (key == "val") {
        member = kValue;
        if (!ReadString(value_)) return false;
      } else {
        return false;
      }
      // The members come in any order, each setting its bit. With "col" and "val" read, seen is 5,
      // and a second "val" (4) overlaps it and ends the reading; the check below wants 7, so a
      // missing member is refused too.
      if ((seen & member) != 0) return false;
      seen |= member;
      if (Take(',')) continue;
      break;
    }
    if (!Take('}') || seen != (kColumn | kRow | kValue)) return false;
    AddPreparedCell(sheet, column, row, value_);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  // One buffer serves the values of all cells; ReadString clears it before filling it.
  std::string value_;
};

}  // namespace

std::optional<PreparedSheet> PrepareSheetCellsFromText(std::string_view text) {
  PreparedSheet sheet;
  // About one cell per 40 bytes of the usual form; a sheet area holds at most 2,600.
  sheet.cells.reserve(std::min<std::size_t>(text.size() / 40, kSheetRows * kSheetColumns));
  CSheetTextReader reader(text);
  // Cells read before the refusal are thrown away with the local sheet, so the general way starts
  // from nothing.
  if (!reader.Read(sheet)) return std::nullopt;
  return sheet;
}

void PrepareSheetFormulas(IDataHandler& handler, PreparedSheet& prepared, std::int32_t sheet) {
  // Per column, the formula prepared last: a column often holds one formula copied down, whose
  // compile the handler can then share rather than repeat.
  std::array<IPreparedFormula*, kSheetColumns> above{};
  for (PreparedCell& cell : prepared.cells) {
    if (cell.kind != PreparedCell::Kind::Formula) continue;
    // Guards the array index. The readers keep no cell outside the area, but this function takes
    // any prepared sheet, and a formula outside is simply compiled without a neighbour.
    const bool inArea = cell.column >= 0 && cell.column < kSheetColumns;
    IPreparedFormula* like = inArea ? above[static_cast<std::size_t>(cell.column)] : nullptr;
    try {
      cell.formula =
          handler.PrepareFormulaLike(CellAddress{sheet, cell.column, cell.row}, cell.text, like);
    } catch (...) {
      cell.formula.reset();  // compiled when it is applied, which reports what fails
    }
    // The pointer is borrowed; the cell's own reference keeps the formula alive. After a failure
    // it is null, so the next formula in the column is prepared without one to share.
    if (inArea) above[static_cast<std::size_t>(cell.column)] = cell.formula.get();
  }
}

void ApplyPreparedCell(IDataHandler& handler, const PreparedCell& cell, std::int32_t sheet) {
  const CellAddress address{sheet, cell.column, cell.row};
  switch (cell.kind) {
    case PreparedCell::Kind::Empty: {
      platform::ScopedVariant empty;
      handler.SetValue(0, &address, *empty.get(), nullptr);
      break;
    }
    case PreparedCell::Kind::Number:
      handler.SetNumber(0, &address, cell.number, nullptr);
      break;
    case PreparedCell::Kind::Formula:
      // The text goes along with the compiled formula, which is null when the sheet was not
      // prepared ahead or its preparation threw.
      handler.SetPreparedFormula(static_cast<std::int32_t>(0x80000000u), &address, cell.text,
                                 cell.formula.get(), nullptr);
      break;
    case PreparedCell::Kind::Text:
      handler.SetString(0, &address, cell.text, nullptr);
      break;
  }
}

std::string ApplyPreparedSheet(IDataHandler& handler, const PreparedSheet& prepared,
                               std::int32_t sheet, SheetBounds& bounds) {
  for (const PreparedCell& cell : prepared.cells) ApplyPreparedCell(handler, cell, sheet);
  // Comes after the writes but before bounds is set, so on an error the caller's bounds keep their
  // old value.
  if (prepared.error) std::rethrow_exception(prepared.error);
  bounds = prepared.bounds;
  if (!prepared.outside) return {};
  // Reports sizes, not indexes, and before the clamping below: a single cell at column 26, row 0
  // gives "[26, 100], highest [27, 1]". The widening keeps the + 1 from overflowing at the largest
  // 32-bit index.
  std::string line = fmt::format("Table has cells outside bounds [{}, {}], highest [{}, {}]",
                                 kSheetColumns, kSheetRows, std::int64_t{bounds.highestColumn} + 1,
                                 std::int64_t{bounds.highestRow} + 1);
  // Only the upper end needs clamping, as both values start at -1 and never fall below it.
  bounds.highestColumn = std::min(bounds.highestColumn, kSheetColumns - 1);
  bounds.highestRow = std::min(bounds.highestRow, kSheetRows - 1);
  return line;
}

}  // namespace sheet::app
