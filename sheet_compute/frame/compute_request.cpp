/*
 * Turns a JSON request into engine writes and the computed cells back into JSON text. Both compute
 * paths build a fresh engine, parse the input, queue its cells through ReadSheetCells, free the
 * parsed input, take the consistency guard and only then read results with WriteSheetCells. The
 * guard has to come after the last write and stay held through the last read. The SheetBounds
 * filled while reading set the area that is scanned while writing.
 */
#include "frame/compute_request.h"

#include <fmt/format.h>
#include <json/reader.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include "frame/cell_text.h"
#include "frame/json_output.h"
#include "frame/ovm_string.h"

namespace sheet::frame {

namespace {

constexpr std::int32_t kKindText = 1;
constexpr std::int32_t kKindInteger = 2;
constexpr const char* kNonFiniteText = "#DIV/0!";

std::u16string ToWide(const std::string& utf8) { return OVMString::FromUtf8(utf8).ToWString(); }

// The UTF-8 conversion drops a high surrogate that ends a text; the output keeps it (in its
// 3-byte form, which the JSON writer escapes) so a cell text is never cut short.
std::string ToUtf8(const std::u16string& wide) {
  std::string utf8 = OVMString::FromWString(wide).ToUtf8();
  // Example: a final 0xD83D is written as the bytes ED A0 BD.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
    const char16_t unit = wide.back();
    utf8.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    utf8.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    utf8.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }
  return utf8;
}

// The engine with its two heap wrappers; destroyed data handler first, then B, then A.
struct Engine {
  explicit Engine(const ComputeEnvironment& env)
      : heapA(ProcessHeap()), heapB(ProcessHeap()), handler(env.createEngine(heapA, heapB)) {}
  // Members are built in this order and destroyed in reverse. The handler must stay last, because
  // createEngine receives both heaps and they have to outlive it.
  CSpreadsheetHeapImpl heapA;
  CSpreadsheetHeapImpl heapB;
  DataHandlerOwner handler;
};

}  // namespace

// Reads the whole stream first, since the reader parses from a memory range. Text after the first
// JSON value is ignored, and when a key is repeated its last value counts.
bool ParseInput(std::istream& input, Json::Value& root) {
  const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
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
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::RuntimeError&) {
    return false;  // nested deeper than the reader allows: the document does not parse
  }
}

void HandleRequest(const ComputeRequest& request, ComputeResponse& response,
                   const ComputeEnvironment& env) {
  // Any command other than the single-sheet one takes the multi-sheet path.
  if (request.command == ComputeSingleSheetCommand) {
    ComputeSingleSheet(request, response.body, env);
  } else {
    ComputeSheets(request, response.body, env);
  }
}

// Returns false on null input or a failed parse, with the body left untouched.
bool ComputeSheets(const ComputeRequest& request, std::string& body,
                   const ComputeEnvironment& env) {
  Engine engine(env);
  IDataHandler& handler = *engine.handler;
  Json::Value parsed;
  if (request.input == nullptr || !ParseInput(*request.input, parsed)) return false;
  // Reads go through a const view, because jsoncpp's const lookup yields a null value for a
  // missing member and inserts nothing: an object without "sheets" gives n = 0.
  const Json::Value& root = parsed;

  const Json::Value& sheets = root["sheets"];
  const auto n = static_cast<std::int32_t>(sheets.size());
  if (n > 0) handler.InsertSheets(0, 0, n, nullptr);
  // Member names come in sorted order, and a name's position here is also its sheet index in the
  // engine and in bounds. All sheets are named before any cell is queued, so a formula may refer
  // to a sheet that comes later.
  const std::vector<std::string> names =
      n > 0 ? sheets.getMemberNames() : std::vector<std::string>{};
  for (std::int32_t i = 0; i < n; ++i) {
    handler.SetSheetName(2, i, ToWide(names[static_cast<std::size_t>(i)]), nullptr);
  }

  std::vector<SheetBounds> bounds(static_cast<std::size_t>(n));
  std::int64_t total = 0;
  std::int32_t highestRow = -1;
  std::int32_t highestColumn = -1;
  std::int32_t most = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const std::string& name = names[static_cast<std::size_t>(i)];
    SheetBounds& b = bounds[static_cast<std::size_t>(i)];
    ReadSheetCells(sheets[name]["cells"], i, handler, b, *env.log);
    // Its cells are queued: the sheet's input goes now, while the worker is busy with them.
    parsed["sheets"][name] = Json::Value();
    total += b.cellCount;
    highestRow = std::max(highestRow, b.highestRow);
    highestColumn = std::max(highestColumn, b.highestColumn);
    most = std::max(most, b.cellCount);
  }
  // Positions are logged counting from 1, so a request without sheets logs 0 from the starting -1.
  // Bounds were already cut to the sheet size by ReadSheetCells.
  env.log->Write(fmt::format(
      "compute-sheets summary: {} sheets with {} cells total; highest single row {}, column {}, "
      "cells {}",
      n, total, std::int64_t{highestRow} + 1, std::int64_t{highestColumn} + 1, most));

  // The names asked for, as texts; the rest of the input goes before the wait.
  std::vector<std::string> wanted;
  const Json::Value& returnSheets = root["returnSheets"];
  if (returnSheets.isArray()) {
    for (const Json::Value& element : returnSheets) wanted.push_back(JsonValueText(element));
  }
  // This destroys the values that sheets and returnSheets refer to; the code below may use only
  // the copies in wanted and bounds.
  parsed = Json::Value();

  RefPtr<IConsistentAccessGuard> guard = handler.GetConsistentAccessGuard();
  // Output members by name, in the JSON writer's order (ascending bytes); each holds the text of
  // the member's value. A name asked for twice is written twice, the last one kept.
  std::map<std::string, std::string> output;
  const auto writeSheet = [&](std::string name, std::int32_t index) {
    std::string& text = output[std::move(name)];
    text.assign("{\"cells\":");
    WriteSheetCells(handler, index, bounds[static_cast<std::size_t>(index)], text);
    text.push_back('}');
  };
  // An empty or absent list means every sheet of the request.
  if (!wanted.empty()) {
    for (std::string& name : wanted) {
      std::int32_t index = -1;
      handler.GetSheetIndex(0, ToWide(name), &index);
      // Unknown names are left out of the output. The upper check protects bounds, which has
      // entries only for the n sheets inserted here.
      if (index < 0 || index >= n) continue;
      // The member keeps the spelling asked for. As lookup ignores letter case, asking for both
      // "a" and "A" writes the same sheet under two members.
      writeSheet(std::move(name), index);
    }
  } else {
    for (std::int32_t i = 0; i < n; ++i) {
      std::u16string name;
      handler.GetSheetName(0, i, &name);
      writeSheet(ToUtf8(name), i);
    }
  }
  // Three characters cover the outer braces and the newline; four per member cover two quotes, a
  // colon and a comma. Escapes in a name can exceed this estimate, in which case the string simply
  // grows.
  std::size_t size = 3;
  for (const auto& [name, text] : output) size += name.size() + text.size() + 4;
  body.clear();
  body.reserve(size);
  body.push_back('{');
  for (const auto& [name, text] : output) {
    if (body.size() > 1) body.push_back(',');
    AppendJsonString(body, name);
    body.push_back(':');
    body += text;
  }
  body += "}\n";
  guard.reset();
  return true;
}

// Cells go straight to sheet 0 of the new engine, with no sheet inserted or named. Failure behaves
// as in ComputeSheets.
bool ComputeSingleSheet(const ComputeRequest& request, std::string& body,
                        const ComputeEnvironment& env) {
  Engine engine(env);
  IDataHandler& handler = *engine.handler;
  Json::Value parsed;
  if (request.input == nullptr || !ParseInput(*request.input, parsed)) return false;
  const Json::Value& root = parsed;
  SheetBounds bounds;
  ReadSheetCells(root["cells"], 0, handler, bounds, *env.log);
  parsed = Json::Value();
  RefPtr<IConsistentAccessGuard> guard = handler.GetConsistentAccessGuard();
  body.assign("{\"cells\":");
  WriteSheetCells(handler, 0, bounds, body);
  body += "}\n";
  guard.reset();
  return true;
}

void ReadSheetCells(const Json::Value& cells, std::int32_t sheet, IDataHandler& handler,
                    SheetBounds& bounds, LogWriter& log) {
  bool skipped = false;
  for (const Json::Value& cell : cells) {
    const std::int32_t column = cell["col"].asInt();
    const std::int32_t row = cell["row"].asInt();
    const std::string text = JsonValueText(cell["val"]);
    // Cells outside the sheet are counted and widen the bounds too, so that the log can report how
    // far the input reached.
    ++bounds.cellCount;
    bounds.highestRow = std::max(bounds.highestRow, row);
    bounds.highestColumn = std::max(bounds.highestColumn, column);
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295.
    if (static_cast<std::uint32_t>(row) >= kSheetRows ||
        static_cast<std::uint32_t>(column) >= kSheetColumns) {
      skipped = true;
      continue;
    }
    SetCellFromText(handler, text, CellAddress{sheet, column, row});
  }
  if (skipped) {
    log.Write(fmt::format("Table has cells outside bounds [{}, {}], highest [{}, {}]",
                          kSheetColumns, kSheetRows, std::int64_t{bounds.highestColumn} + 1,
                          std::int64_t{bounds.highestRow} + 1));
    // Cut only after logging, to keep WriteSheetCells from scanning outside the sheet. The log
    // adds 1 in 64 bits because a row may be as large as 2147483647.
    bounds.highestColumn = std::min(bounds.highestColumn, kSheetColumns - 1);
    bounds.highestRow = std::min(bounds.highestRow, kSheetRows - 1);
  }
}

// The order of the tests decides the cell's type: empty, number, formula, then plain string. A
// lone "=" is too short for a formula and is stored as a string.
void SetCellFromText(IDataHandler& handler, const std::string& text, const CellAddress& address) {
  if (text.empty()) {
    platform::ScopedVariant empty;
    handler.SetValue(0, &address, *empty.get(), nullptr);
    return;
  }
  const std::u16string w = ToWide(text);
  if (const auto number = ParseNumberText(w)) {
    handler.SetNumber(0, &address, *number, nullptr);
  } else if (w.size() > 1 && w[0] == u'=') {
    handler.SetFormula(static_cast<std::int32_t>(0x80000000u), &address, w, nullptr);
  } else {
    handler.SetString(0, &address, w, nullptr);
  }
}

// Visits every position up to the highest row and column, so the cost follows the area and not the
// number of cells: one cell at row 999, column 99 means 100000 positions. Bounds of -1 give an
// empty array.
void WriteSheetCells(IDataHandler& handler, std::int32_t sheet, const SheetBounds& bounds,
                     std::string& out) {
  out.push_back('[');
  bool first = true;
  std::u16string text;
  for (std::int32_t row = 0; row <= bounds.highestRow; ++row) {
    for (std::int32_t column = 0; column <= bounds.highestColumn; ++column) {
      const CellAddress address{sheet, column, row};
      bool empty = true;
      bool formula = false;
      handler.IsEmpty(0, &address, &empty);
      handler.HasFormula(0, &address, &formula);
      // A formula whose result is empty is still written, just without "val".
      if (empty && !formula) continue;

      // Members in the writer's key order: "col", "f", "row", "val".
      if (!first) out.push_back(',');
      first = false;
      out += "{\"col\":";
      AppendJsonInteger(out, column);
      std::string val;  // the JSON text of "val", empty when the cell has none
      std::int32_t kind = 0;
      const EErrorValue status = handler.GetValueType(0, &address, &kind);
      // The status of GetText is not tested here, since for an error cell it returns the error
      // text together with CellHoldsError.
      if (status == CellHoldsError) {
        text.clear();
        handler.GetText(0, &address, &text);
        AppendJsonString(val, ToUtf8(text));
      } else if (!empty) {
        if (kind == kKindText) {
          text.clear();
          if (handler.GetText(0, &address, &text) == NoError) AppendJsonString(val, ToUtf8(text));
        } else if (kind == kKindInteger) {
          std::int64_t value = 0;
          // The remaining kinds, dates and times included, are read as plain numbers below.
          if (handler.GetInteger64(0, &address, &value) == NoError) AppendJsonInteger(val, value);
        } else {
          double value = 0;
          if (handler.GetNumber(0, &address, &value) == NoError) {
            if (std::isfinite(value)) {
              AppendJsonReal(val, value);
            } else {
              // JSON has no form for infinity or NaN, so such a result goes out as a string.
              AppendJsonString(val, kNonFiniteText);
            }
          }
        }
      }
      if (formula) {
        text.clear();
        if (handler.GetFormula(0, &address, &text) == NoError) {
          out += ",\"f\":";
          AppendJsonString(out, ToUtf8(text));
        }
      }
      out += ",\"row\":";
      AppendJsonInteger(out, row);
      // An empty text still gets its "val", because its JSON form is two quotes and not an empty
      // string. An integer cell without a formula comes out as {"col":2,"row":0,"val":5}.
      if (!val.empty()) {
        out += ",\"val\":";
        out += val;
      }
      out.push_back('}');
    }
  }
  out.push_back(']');
}

}  // namespace sheet::frame
