#include "app/sheet_cells.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/cell_text.h"
#include "base/ovm_string.h"

namespace sheet::app {

using base::CellAddress;
using base::OVMString;
using data_handler::IDataHandler;

PreparedCell PrepareCellText(const std::string& text) {
  PreparedCell cell;
  if (text.empty()) return cell;
  cell.text = OVMString::FromUtf8(text).ToWString();
  if (const auto number = ParseNumberText(cell.text)) {
    cell.kind = PreparedCell::Kind::Number;
    cell.number = *number;
    cell.text.clear();
  } else if (cell.text.size() > 1 && cell.text[0] == u'=') {
    cell.kind = PreparedCell::Kind::Formula;
  } else {
    cell.kind = PreparedCell::Kind::Text;
  }
  return cell;
}

PreparedSheet PrepareSheetCells(const Json::Value& cells) {
  PreparedSheet sheet;
  try {
    sheet.cells.reserve(cells.size());
    for (const Json::Value& input : cells) {
      const std::int32_t column = input["col"].asInt();
      const std::int32_t row = input["row"].asInt();
      const std::string text = JsonValueText(input["val"]);
      SheetBounds& b = sheet.bounds;
      ++b.cellCount;
      b.highestRow = std::max(b.highestRow, row);
      b.highestColumn = std::max(b.highestColumn, column);
      if (static_cast<std::uint32_t>(row) >= kSheetRows ||
          static_cast<std::uint32_t>(column) >= kSheetColumns) {
        sheet.outside = true;
        continue;
      }
      PreparedCell& cell = sheet.cells.emplace_back(PrepareCellText(text));
      cell.column = column;
      cell.row = row;
    }
  } catch (...) {
    sheet.error = std::current_exception();
  }
  return sheet;
}

void PrepareSheetFormulas(IDataHandler& handler, PreparedSheet& prepared, std::int32_t sheet) {
  for (PreparedCell& cell : prepared.cells) {
    if (cell.kind != PreparedCell::Kind::Formula) continue;
    try {
      cell.formula = handler.PrepareFormula(CellAddress{sheet, cell.column, cell.row}, cell.text);
    } catch (...) {
      cell.formula.reset();  // compiled when it is applied, which reports what fails
    }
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
  if (prepared.error) std::rethrow_exception(prepared.error);
  bounds = prepared.bounds;
  if (!prepared.outside) return {};
  std::string line = fmt::format("Table has cells outside bounds [{}, {}], highest [{}, {}]",
                                 kSheetColumns, kSheetRows, std::int64_t{bounds.highestColumn} + 1,
                                 std::int64_t{bounds.highestRow} + 1);
  bounds.highestColumn = std::min(bounds.highestColumn, kSheetColumns - 1);
  bounds.highestRow = std::min(bounds.highestRow, kSheetRows - 1);
  return line;
}

}  // namespace sheet::app
