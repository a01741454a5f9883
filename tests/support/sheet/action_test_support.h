// What the action tests share: a small document with every kind of content, and its state as
// the data handler's reads show it, for comparing before and after.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "data_handler/undo/actions.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler::testing {

inline std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

// The names of the document's sheets, in their order.
inline std::vector<std::u16string> SheetNames(CDataHandler& h) {
  // Held until the return, so that the count and the names belong to the same state of the
  // document.
  auto guard = h.GetConsistentAccessGuard();
  int32_t count = 0;
  h.GetSheetCount(0, &count);
  std::vector<std::u16string> names;
  for (int32_t s = 0; s < count; ++s) {
    std::u16string name;
    h.GetSheetName(0, s, &name);
    names.push_back(name);
  }
  return names;
}

// Writes " @name=" and the value for each attribute: a text "x" under "Note" gives " @Note=x", and
// data elements 1 and 2 give "1,2," after the equals sign.
inline std::string ShowAttributes(const AttributeList& list) {
  std::string out;
  for (const auto& [name, value] : list) {
    out += " @" + Narrow(name) + "=";
    // A null value still leaves its name in the output, which tells it apart from an attribute
    // that is not there.
    if (!value) continue;
    if (value->IsText()) {
      out += Narrow(value->GetText());
    } else {
      for (int32_t i = 0; i < value->GetDataSize(); ++i)
        out += std::to_string(value->GetData()[i]) + ",";
    }
  }
  return out;
}

// Sheet list and names, every cell of a grid per sheet (kind, value, formula, attributes),
// document attributes and flags, selections with their flags: one line each.
inline std::string DocumentState(CDataHandler& h, int32_t columns = 8, int32_t rows = 14) {
  // One guard covers all the reads below, so the text describes a single state even while changes
  // are queued.
  auto guard = h.GetConsistentAccessGuard();
  std::ostringstream out;
  int32_t sheets = 0;
  h.GetSheetCount(0, &sheets);
  out << "sheets " << sheets << "\n";
  for (int32_t s = 0; s < sheets; ++s) {
    std::u16string name;
    h.GetSheetName(0, s, &name);
    out << "sheet " << s << " " << Narrow(name) << "\n";
    for (int32_t c = 0; c < columns; ++c) {
      for (int32_t r = 0; r < rows; ++r) {
        const CellAddress cell{s, c, r};
        std::string line;
        int32_t kind = 0;
        const EErrorValue status = h.GetValueType(0, &cell, &kind);
        // CellHoldsError is a result to show, not a failed read: the error has a text. Other
        // statuses, such as that of an empty cell, add no value, but the formula and the
        // attributes are still read.
        if (status == base::NoError || status == base::CellHoldsError) {
          std::u16string text;
          // Kind 1 is read as text and kind 2 as a 64-bit integer; the rest are read as a double
          // together with the number's kind.
          if (status == base::CellHoldsError || kind == 1) {
            h.GetText(0, &cell, &text);
            line += " text " + Narrow(text);
          } else if (kind == 2) {
            int64_t v = 0;
            h.GetInteger64(0, &cell, &v);
            line += " int " + std::to_string(v);
          } else {
            double d = 0;
            int32_t k = 0;
            h.GetNumberAndKind(0, &cell, &k, &d);
            char buffer[64];
            // The kind is part of the text, so a change of kind alone shows up: k 4 with d 45000
            // gives " num4 45000". Fifteen digits hide rounding noise in the last bits, so 0.1 +
            // 0.2 shows as 0.3.
            std::snprintf(buffer, sizeof buffer, " num%d %.15g", k, d);
            line += buffer;
          }
        }
        std::u16string formula;
        if (h.GetFormula(0, &cell, &formula) == base::NoError) line += " f " + Narrow(formula);
        AttributeList attributes;
        h.GetCellAttributes(0, &cell, &attributes);
        line += ShowAttributes(attributes);
        // A cell with no value, formula or attribute gets no line. The others start with sheet,
        // column and row counted from zero, so B3 on the first sheet is "0:1:2".
        if (!line.empty()) out << s << ":" << c << ":" << r << line << "\n";
      }
    }
  }
  AttributeList document;
  h.GetDocumentAttributes(0, &document);
  out << "document" << ShowAttributes(document) << "\nflags";
  for (int32_t bit = 0; bit < 8; ++bit) {
    // Reset for each bit, so that one flag's value cannot carry over to the next.
    bool on = false;
    h.GetFlag(0, bit, &on);
    out << (on ? " 1" : " 0");
  }
  int32_t selections = 0;
  h.GetSelectionCount(0, &selections);
  // Selection ids count from 1, unlike sheets, columns and rows.
  for (int32_t id = 1; id <= selections; ++id) {
    RangeList ranges;
    int32_t flags = 0;
    if (h.GetSelectionRanges(0, id, &ranges) != base::NoError) continue;
    h.GetSelectionFlags(0, id, &flags);
    out << "\nselection " << id << " flags " << flags << ":";
    for (const CellRange& r : ranges) {
      out << " {" << r.sheet << "," << r.column << "," << r.row << "," << r.columnCount << ","
          << r.rowCount << "}";
    }
  }
  // Ends the flags line or the last selection line, as each selection starts with its own line
  // break.
  out << "\n";
  return out.str();
}

// Gives calls that want a CellAddress pointer something to point at without a named variable. The
// eight slots of each thread are reused in turn, so a pointer keeps its cell until the eighth
// later call on that thread; the ninth call writes to the first slot again.
inline const CellAddress* ActionCell(const char* a1, int32_t sheet = 0) {
  thread_local CellAddress cells[8];
  thread_local int next = 0;
  CellAddress* cell = &cells[next++ % 8];
  *cell = At(a1, sheet);
  return cell;
}

// Two named sheets with numbers, texts, an integer, a date, formulas (a number, a text and an
// error result), a named attribute over cells, a document attribute, two selections with flags
// and a document flag set.
struct ActionDocument {
  // Asks the engine for two sheets at once, because the names and cells below need sheets 0 and 1
  // to exist.
  explicit ActionDocument(bool worker = true) : e(worker, 2) {
    CDataHandler& h = *e.handler;
    h.SetSheetName(0, 0, u"Alpha", nullptr);
    h.SetSheetName(0, 1, u"Beta", nullptr);
    h.SetNumber(0, ActionCell("A1"), 1, nullptr);
    h.SetNumber(0, ActionCell("A2"), 2, nullptr);
    h.SetFormula(0, ActionCell("A3"), u"=A1+A2", nullptr);
    h.SetString(0, ActionCell("B1"), u"text", nullptr);
    h.SetInteger64(0, ActionCell("B2"), 7, nullptr);
    h.SetNumberKind(0, ActionCell("C1"), 45000, 4, nullptr);
    h.SetFormula(0, ActionCell("C2"), u"=UPPER(B1)", nullptr);
    h.SetFormula(0, ActionCell("D1"), u"=1/0", nullptr);
    h.SetNumber(0, ActionCell("A1", 1), 10, nullptr);
    h.SetFormula(0, ActionCell("A2", 1), u"=A1*2", nullptr);
    const CellRange notes{0, 1, 0, 1, 2};
    h.AddRangeAttributeText(0, &notes, u"Note", u"x", nullptr);
    h.AddDocumentAttributeText(0, u"Title", u"T", nullptr);
    h.CreateSelection(0, &first);
    first->SetRange(0, {0, 0, 0, 2, 2}, nullptr);
    first->SetFlags(0, 5, nullptr);
    h.CreateSelection(0, &second);
    second->SetRange(0, {1, 2, 2, 2, 2}, nullptr);
    h.SetFlag(0, 2, true, nullptr);
    // The changes above go through a queue; waiting here lets a test take its first State() from
    // the finished document.
    h.WaitForQueuedChanges();
  }
  // The cast is unchecked and relies on CreateSelection having handed out a CSelection.
  int32_t FirstId() const { return static_cast<CSelection&>(*first).GetId(); }
  // Covers columns A to H and the given number of rows; a test that changes cells further down has
  // to pass a larger count.
  std::string State(int32_t rows = 14) { return DocumentState(*e.handler, 8, rows); }

  // Declared before the selections, so it is destroyed after they have released their references.
  TestEngine e;
  RefPtr<ISelection> first;
  RefPtr<ISelection> second;
};

}  // namespace sheet::data_handler::testing
