// The formulas a deletion of cells or sheets rewrote, given back by its undo.
//
// The undo may come after any other change: plain writes, sheet moves and renames, sheets
// inserted or deleted, other actions done or undone in any order. A formula gets its old text
// back only while its cell holds what the deletion left there; a cell written since keeps what
// it holds. The cell's sheet is found by its mark, wherever it has moved. After a deletion of
// cells, every other formula gets its references as an insertion of the deleted lines gives
// them, at the place the restore moves its record to.
#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/changes/change_manager_cells.h"
#include "data_handler/changes/long_changes.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/formula_entries.h"
#include "formula/adjusted_references.h"
#include "formula/formula_rep.h"
#include "formula/reference_shift.h"
#include "storage/cells/cell_record_values.h"
#include "storage/cells/cell_store.h"
#include "storage/cells/sheet_list.h"
#include "storage/common/formula_data.h"

namespace sheet::data_handler {

using formula::CFormulaRep;

namespace {

// The stored text `text` of a formula at `oldCell` moved to `newCell`, its sheet numbers mapped
// by `map` (an old sheet number to its place now; none: the sheet is gone). None when the text
// does not compile, or (unless `refIfGone`, which gives "=#REF!" then) a sheet it reads is gone.
template <class Map>
std::optional<std::u16string> TextWithSheetsMapped(formula::CCalculationEngine& engine,
                                                   const std::u16string& text,
                                                   const CellAddress& oldCell,
                                                   const CellAddress& newCell, Map&& map,
                                                   bool refIfGone = false) {
  auto formula = base::MakeRef<CFormulaRep>(engine);
  if (formula->Parse(text, oldCell, true) != base::NoError) return std::nullopt;
  const formula::AdjustedReferences adjusted =
      formula::AdjustRangeReferences(formula.get(), [&](storage::CellReference& r) {
        const int64_t referenced = r.sheetAbsolute ? r.sheet : int64_t{oldCell.sheet} + r.sheet;
        const std::optional<int32_t> mapped = map(referenced);
        if (!mapped) return formula::SpanShift::Deleted;
        const int32_t value = r.sheetAbsolute ? *mapped : *mapped - newCell.sheet;
        const bool renumbered = value != r.sheet;
        r.sheet = value;
        return renumbered ? formula::SpanShift::Changed : formula::SpanShift::Unchanged;
      });
  if (adjusted.deleted && !refIfGone) return std::nullopt;
  if (!adjusted.deleted && !adjusted.changed) return text;
  return formula::AdjustedText(*formula, adjusted);
}

// Sheet numbers of old texts (those of `keys`, the sheets' mark keys then) to the places of
// their sheets now: none for a sheet gone or a number no sheet had.
class SheetPlacesNow {
 public:
  SheetPlacesNow(const storage::CSheetList& sheets, const std::vector<uint64_t>& keys)
      : sheets_(sheets), keys_(keys) {}
  std::optional<int32_t> operator()(int64_t s) const {
    if (s < 0 || s >= static_cast<int64_t>(keys_.size())) return std::nullopt;
    const int32_t now = sheets_.IndexOfKey(keys_[static_cast<size_t>(s)]);
    if (now < 0) return std::nullopt;
    return now;
  }
  // Whether every sheet of `keys` stands at its old number still.
  bool InPlace() const {
    for (size_t s = 0; s < keys_.size(); ++s)
      if (sheets_.MarkOf(static_cast<int32_t>(s)).key != keys_[s]) return false;
    return true;
  }

 private:
  const storage::CSheetList& sheets_;
  const std::vector<uint64_t>& keys_;
};

}  // namespace

void CLongChanges::NoteWhatDeletionLeft(RewrittenFormulas& log) {
  const storage::CSheetList& sheets = memory_->CellStore().Sheets();
  for (RewrittenFormula& f : log.cells) {
    if (!f.kept) continue;
    if (RefPtr<storage::IFormula> entry = memory_->GetFormula(f.after))
      f.leftText = entry->GetText();
    const storage::SheetMark mark = sheets.MarkOf(f.after.sheet);
    f.sheetKey = mark.key;
    f.sheetLineEdits = mark.lineEdits;
  }
  log.sheetKeys.clear();
  for (int32_t s = 0; s < sheets.GetSheetCount(); ++s)
    log.sheetKeys.push_back(sheets.MarkOf(s).key);
}

std::vector<LineEditedSheet> CLongChanges::LineEditsBefore(const RangeList& ranges) {
  const storage::CSheetList& sheets = memory_->CellStore().Sheets();
  std::vector<LineEditedSheet> out;
  for (const CellRange& r : ranges) {
    const storage::SheetMark mark = sheets.MarkOf(r.sheet);
    if (mark.key == 0) continue;
    if (std::none_of(out.begin(), out.end(),
                     [&](const LineEditedSheet& s) { return s.key == mark.key; }))
      out.push_back({mark.key, mark.lineEdits, mark.lineEdits});
  }
  return out;
}

void CLongChanges::LineEditsAfter(std::vector<LineEditedSheet>& edited) {
  const storage::CSheetList& sheets = memory_->CellStore().Sheets();
  for (LineEditedSheet& s : edited) s.after = sheets.MarkOf(sheets.IndexOfKey(s.key)).lineEdits;
}

std::vector<uint64_t> CLongChanges::LineEditsAtUndo(const std::vector<LineEditedSheet>& edited) {
  const storage::CSheetList& sheets = memory_->CellStore().Sheets();
  std::vector<uint64_t> out;
  for (const LineEditedSheet& s : edited)
    out.push_back(sheets.MarkOf(sheets.IndexOfKey(s.key)).lineEdits);
  return out;
}

void CLongChanges::ReturnLineEdits(const std::vector<LineEditedSheet>& edited,
                                   const std::vector<uint64_t>& atUndo) {
  storage::CSheetList& sheets = memory_->CellStore().Sheets();
  for (size_t i = 0; i < edited.size() && i < atUndo.size(); ++i) {
    const LineEditedSheet& s = edited[i];
    // Lines inserted or deleted there since the change: the undo left the cells elsewhere.
    if (s.after == s.before || atUndo[i] != s.after) continue;
    const int32_t sheet = sheets.IndexOfKey(s.key);
    if (sheet >= 0) sheets.RestoreLineEdits(sheet, s.before);
  }
}

bool CLongChanges::HoldsStoredText(const CellAddress& cell, const std::u16string& text) {
  if (text.empty()) return false;
  const RefPtr<storage::IFormula> entry = memory_->GetFormula(cell);
  return entry && entry->GetText() == text;
}

void CLongChanges::GiveBackSheetDeletionFormulas(int32_t first, int32_t count,
                                                 const RewrittenFormulas& log, RangeList& changed) {
  if (log.cells.empty()) return;
  const storage::CSheetList& sheets = memory_->CellStore().Sheets();
  // A sheet number of the old texts (before the deletion) to its place now: the deleted sheets
  // are back where they were; every other sheet is where its key is now.
  const auto before = static_cast<int64_t>(log.sheetKeys.size()) + count;
  const auto placeNow = [&](int64_t s) -> std::optional<int32_t> {
    if (s < 0 || s >= before) return std::nullopt;
    if (s >= first && s < int64_t{first} + count) return static_cast<int32_t>(s);
    const int64_t after = s < first ? s : s - count;
    const int32_t now = sheets.IndexOfKey(log.sheetKeys[static_cast<size_t>(after)]);
    if (now < 0) return std::nullopt;
    return now;
  };
  bool sheetsInPlace = true;
  for (int64_t s = 0; s < before && sheetsInPlace; ++s) sheetsInPlace = placeNow(s) == s;

  for (const RewrittenFormula& f : log.cells) {
    if (!f.kept) continue;
    const int32_t sheet = sheets.IndexOfKey(f.sheetKey);
    // Gone, or lines inserted or deleted on it since: the cell is not known to be there.
    if (sheet < 0 || sheets.MarkOf(sheet).lineEdits != f.sheetLineEdits) continue;
    const CellAddress cell{sheet, f.after.column, f.after.row};
    if (!HoldsStoredText(cell, f.leftText)) continue;  // written since
    std::optional<std::u16string> text = f.storedText;
    if (!sheetsInPlace || !(cell == f.before))
      text = TextWithSheetsMapped(*engine_, f.storedText, f.before, cell, placeNow);
    if (text) ReplaceWithStoredFormula(cell, *text, changed);
  }
}

bool CLongChanges::FollowDeletedSheets(CRestoreDataRequestNode& node) {
  if (node.backup->IsDetached()) return true;
  const storage::CSheetList& sheets = memory_->CellStore().Sheets();
  const std::vector<uint64_t>& keys = node.formulas.sheetKeys;
  std::vector<int32_t> now;
  for (const DeletedLines& d : node.formulas.lines) {
    const int32_t sheet = d.shift.sheet;
    if (sheet < 0 || static_cast<size_t>(sheet) >= keys.size()) {
      now.push_back(sheet);  // no sheet known there: as it was
      continue;
    }
    now.push_back(sheets.IndexOfKey(keys[static_cast<size_t>(sheet)]));
    if (now.back() < 0) {
      node.backup->RefuseRestore();
      return false;
    }
  }
  if (!node.backup->FollowSheets()) return false;
  for (size_t i = 0; i < now.size(); ++i) node.formulas.lines[i].shift.sheet = now[i];
  return true;
}

std::vector<const DeletedLines*> CLongChanges::LinesPutBack(const CRestoreDataRequestNode& node,
                                                            std::vector<int32_t>* sheets) {
  std::vector<const DeletedLines*> lines;
  const std::vector<DeletedLines>& deleted = node.formulas.lines;
  if (deleted.empty()) return lines;
  std::map<int32_t, int64_t> wholeRows;
  for (const DeletedLines& d : deleted) {
    if (d.rows && d.shift.from == -1) wholeRows[d.shift.sheet] += d.shift.count;
    wholeRows.try_emplace(d.shift.sheet, 0);
  }
  for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
    if (node.backup->RowsPutBack(it->shift.sheet) == wholeRows[it->shift.sheet])
      lines.push_back(&*it);
  }
  if (sheets != nullptr) {
    for (const auto& [sheet, rows] : wholeRows)
      if (node.backup->RowsPutBack(sheet) == rows) sheets->push_back(sheet);
  }
  return lines;
}

std::vector<CLongChanges::WrittenSinceCell> CLongChanges::CellsWrittenSince(
    const CRestoreDataRequestNode& node) {
  std::vector<WrittenSinceCell> written;
  const std::vector<CellAddress> cells = node.backup->CellsWrittenSince();
  if (cells.empty()) return written;
  std::vector<int32_t> sheets;
  const std::vector<const DeletedLines*> lines = LinesPutBack(node, &sheets);
  for (const CellAddress& cell : cells) {
    if (std::find(sheets.begin(), sheets.end(), cell.sheet) == sheets.end()) continue;
    std::optional<CellAddress> place = cell;
    for (const DeletedLines* d : lines) {
      RowColumnShift insertion = d->shift;
      insertion.remove = false;
      place =
          d->rows ? ShiftCellForRows(*place, insertion) : ShiftCellForColumns(*place, insertion);
      if (!place) break;
    }
    if (!place) continue;
    // Into the rows the restore rebuilds, or, where it deleted blocks only (it moves no row
    // back), below them, where every cell is written since and moves as here: elsewhere the
    // records it leaves would stay linked.
    const bool blocksOnly = node.backup->RowsPutBack(cell.sheet) == 0;
    const bool rebuilt = node.backup->RebuildsCell(cell);
    if (!node.backup->RebuildsCell(*place) && !blocksOnly) continue;
    WrittenSinceCell w{cell, rebuilt, *place, memory_->Values().ReadRecord(cell), {}};
    if (w.record.FormulaId() == 0 && storage::RecordHasValue(w.record) &&
        w.record.Kind() == storage::KindText)
      w.text = memory_->Values().GetText(cell);
    written.push_back(std::move(w));
  }
  return written;
}

void CLongChanges::PutBackWrittenSince(const std::vector<WrittenSinceCell>& cells,
                                       RangeList& restored) {
  storage::CCellValues& values = memory_->Values();
  // First the places they leave (a formula there is unlinked already), then the new ones.
  for (const WrittenSinceCell& w : cells) {
    if (w.rebuilt) continue;
    values.ClearValue(w.now, true, nullptr);
    restored.push_back(CellRange::OfCell(w.now));
  }
  // A place the restore put back inside a damaged part (the deletion left it damaged, and it was
  // cleared or written since): that part is taken out first, as a clear of it takes it.
  RangeList inDamaged;
  for (const WrittenSinceCell& w : cells) {
    const CellRange at = CellRange::OfCell(w.place);
    for (const auto& block : memory_->CellStore().Stored().UnreadableBlocksIn(at)) {
      if (!block.damaged) continue;
      inDamaged.push_back(at);
      break;
    }
  }
  if (!inDamaged.empty()) DropLostBlocks(inDamaged);
  for (const WrittenSinceCell& w : cells) {
    // The restored record there has no links yet (RefreshFormulasInRanges makes them).
    const storage::CellRecord& r = w.record;
    if (r.FormulaId() != 0 || !storage::RecordHasValue(r)) {
      values.ClearValue(w.place, true, nullptr);
    } else if (r.Kind() == storage::KindText) {
      values.SetText(w.place, w.text, true);
    } else if (r.Kind() == storage::KindInteger) {
      values.SetInteger(w.place, r.Integer(), true);
    } else {
      values.SetNumber(w.place, r.Number(), r.Kind(), true);
    }
    restored.push_back(CellRange::OfCell(w.place));
  }
}

std::vector<CLongChanges::LoggedFormulaUndo> CLongChanges::UnlinkRewrittenFormulas(
    const CRestoreDataRequestNode& node, const std::vector<WrittenSinceCell>& written) {
  const storage::CSheetList& sheets = memory_->CellStore().Sheets();
  const RewrittenFormulas& log = node.formulas;
  // A sheet number of the old texts to its place now (a deletion of cells moves no sheet).
  const SheetPlacesNow placeNow(sheets, log.sheetKeys);
  const bool sheetsInPlace = placeNow.InPlace();

  // A place of the log (sheet numbers of the deletion's time) on its sheet now.
  const auto followed = [&](const CellAddress& cell) -> std::optional<CellAddress> {
    const std::optional<int32_t> sheet = placeNow(cell.sheet);
    if (!sheet) return std::nullopt;
    return CellAddress{*sheet, cell.column, cell.row};
  };
  // Its old text reads the other sheets at their places now.
  const auto oldText = [&](const RewrittenFormula& f,
                           const CellAddress& before) -> std::optional<std::u16string> {
    if (sheetsInPlace) return f.storedText;
    return TextWithSheetsMapped(*engine_, f.storedText, f.before, before, placeNow);
  };

  std::vector<LoggedFormulaUndo> plan(log.cells.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    const RewrittenFormula& f = log.cells[i];
    const std::optional<CellAddress> before = followed(f.before);
    if (!before || node.backup->RebuildsCell(*before)) continue;
    if (!f.kept) {
      // Its place was taken by the deletion; the restore puts back what stands there.
      std::optional<std::u16string> text = oldText(f, *before);
      if (text && !text->empty()) plan[i] = {*before, std::move(*text)};
      continue;
    }
    // The backup moves the records below what it rebuilds back: for a cell the restore does not
    // move, the cell is known only while no lines were inserted or deleted on its sheet since.
    const bool movedBack = !(f.after == f.before);
    const std::optional<CellAddress> after = followed(f.after);
    if (!after) continue;
    const CellAddress now = *after;
    const storage::SheetMark mark = sheets.MarkOf(now.sheet);
    if (mark.key != f.sheetKey) continue;
    if (!movedBack && mark.lineEdits != f.sheetLineEdits) continue;
    // Written since, or its old text reads a sheet that is gone: it is left to
    // PlanReinsertedLines, as any other formula.
    if (!HoldsStoredText(now, f.leftText)) continue;
    std::optional<std::u16string> text = oldText(f, *before);
    if (!text || text->empty()) continue;
    plan[i] = {*before, std::move(*text)};
    // Its entry and back-references name the place the deletion gave it, which the restore
    // takes away (rows below the rebuilt ones move back with their records).
    graph_.ForgetCircular(now);
    const int32_t id = memory_->Values().FormulaIdOf(now);
    if (id == 0) continue;
    cells_.UnlinkFormula(id, now);
    if (storage::RefPtr<storage::CFormulaData> entry = memory_->Formulas().GetFormulaEntry(id))
      memory_->UnlinkFormulaCell(entry.get(), now);
  }
  PlanReinsertedLines(node, written, plan);
  return plan;
}

void CLongChanges::PlanReinsertedLines(const CRestoreDataRequestNode& node,
                                       const std::vector<WrittenSinceCell>& written,
                                       std::vector<LoggedFormulaUndo>& plan) {
  if (node.formulas.lines.empty()) return;
  const std::vector<const DeletedLines*> lines = LinesPutBack(node, nullptr);
  // Formulas written since in the rows the restore rebuilds: their places once it is over.
  boost::unordered_flat_map<CellAddress, CellAddress, CellAddressHash> carried;
  for (const WrittenSinceCell& w : written)
    if (w.record.FormulaId() != 0) carried.emplace(w.now, w.place);

  struct Candidate {
    int32_t id;
    CellAddress cell;
  };
  // The cells the loop above unlinked are no longer listed by their entries.
  std::vector<Candidate> candidates;
  ForEachFormulaEntry(memory_->Formulas(),
                      [&](int32_t id, storage::CFormulaData&, storage::IAreaSet& cells) {
                        for (const CellAddress& x : ExpandCells(cells))
                          candidates.push_back({id, x});
                      });
  struct Step {
    const DeletedLines* lines;  // null: the cell moves, its references name the same cells
    CellAddress from, to;
  };
  for (const Candidate& c : candidates) {
    // Where the restore puts the cell's record; a formula written since in the rows it
    // rebuilds is written where an insertion of the lines moves it.
    const auto carriedTo = carried.find(c.cell);
    const bool isCarried = carriedTo != carried.end();
    const std::optional<CellAddress> place =
        isCarried ? std::optional(carriedTo->second) : node.backup->PlaceAfterRestore(c.cell);
    if (!place) continue;
    // The cell's places as the lines go back in: whole rows move it, a block beside it not (the
    // restore moves no cell of a block; what it rebuilds, an insertion of the block moves).
    std::vector<Step> steps;
    CellAddress at = c.cell;
    for (const DeletedLines* d : lines) {
      RowColumnShift insertion = d->shift;
      insertion.remove = false;
      std::optional<CellAddress> next = at;
      if (isCarried) {
        next = d->rows ? ShiftCellForRows(at, insertion) : ShiftCellForColumns(at, insertion);
      } else if (d->rows && insertion.from == -1) {
        next = ShiftCellForRows(at, insertion);
      }
      if (!next) break;
      steps.push_back({d, at, *next});
      at = *next;
    }
    if (!(at == *place)) steps = {{nullptr, c.cell, *place}};
    RefPtr<CFormulaRep> formula = engine_->GetFormulaRep(c.id);
    storage::RefPtr<storage::CFormulaData> entry = memory_->Formulas().GetFormulaEntry(c.id);
    if (!entry) continue;
    if (!formula) {
      // A text that does not compile is written as it is (and fails there as it does here).
      if (isCarried && !entry->GetText().empty()) plan.push_back({*place, entry->GetText()});
      continue;
    }
    const formula::AdjustedReferences adjusted =
        formula::AdjustRangeReferences(formula.get(), [&](storage::CellReference& r) {
          bool changed = false;
          for (const Step& step : steps) {
            const bool rows = step.lines == nullptr || step.lines->rows;
            formula::LineShift line{0, 0, false};
            if (step.lines != nullptr) {
              const RowColumnShift& shift = step.lines->shift;
              const int64_t sheet = r.sheetAbsolute ? r.sheet : int64_t{step.from.sheet} + r.sheet;
              const storage::ReferenceSpan& side = rows ? r.columns : r.rows;
              const int64_t sideBase =
                  side.absolute ? 0 : (rows ? step.from.column : step.from.row);
              const int64_t sideFirst = std::min(side.first, side.last) + sideBase;
              const int64_t sideLast = std::max(side.first, side.last) + sideBase;
              if (sheet == shift.sheet &&
                  (shift.from == -1 || (sideFirst >= shift.from && sideLast <= shift.to)))
                line = {shift.first, shift.count, false};
            }
            storage::ReferenceSpan& span = rows ? r.rows : r.columns;
            const formula::SpanShift outcome =
                formula::ShiftSpan(span, line, rows ? step.from.row : step.from.column,
                                   rows ? step.to.row : step.to.column);
            if (outcome == formula::SpanShift::Deleted) return outcome;
            changed = changed || outcome == formula::SpanShift::Changed;
          }
          return changed ? formula::SpanShift::Changed : formula::SpanShift::Unchanged;
        });
    if (!isCarried && !adjusted.deleted && !adjusted.changed && *place == c.cell) continue;
    std::u16string text = adjusted.deleted || adjusted.changed
                              ? formula::AdjustedText(*formula, adjusted)
                              : entry->GetText();
    if (text.empty()) continue;
    // Unlinked where it stands (unless the restore drops it with the rows it stands in);
    // written at its place once the restore is over.
    graph_.ForgetCircular(c.cell);
    if (!isCarried || node.backup->PlaceAfterRestore(c.cell)) {
      cells_.UnlinkFormula(c.id, c.cell);
      memory_->UnlinkFormulaCell(entry.get(), c.cell);
    }
    plan.push_back({*place, std::move(text)});
  }
}

void CLongChanges::PlanRestoredSheetNumbers(const CRestoreDataRequestNode& node,
                                            const RangeList& rebuilt,
                                            std::vector<LoggedFormulaUndo>& plan) {
  const storage::CSheetList& sheets = memory_->CellStore().Sheets();
  // A deletion's log notes the sheets as it left them (it moves none); any other backup, as it
  // found them.
  const std::vector<uint64_t> keys =
      node.formulas.sheetKeys.empty() ? node.backup->SheetKeysMadeOn() : node.formulas.sheetKeys;
  const SheetPlacesNow placeNow(sheets, keys);
  if (keys.empty() || placeNow.InPlace()) return;
  boost::unordered_flat_map<CellAddress, bool, CellAddressHash> planned;
  for (const LoggedFormulaUndo& p : plan)
    if (!p.text.empty()) planned.emplace(p.cell, true);
  for (const CellRange& range : rebuilt) {
    const auto old = std::find(keys.begin(), keys.end(), sheets.MarkOf(range.sheet).key);
    if (old == keys.end()) continue;
    const auto oldSheet = static_cast<int32_t>(old - keys.begin());
    const CellRange cells = memory_->ResolveRange(range, false, false);
    for (int64_t row = cells.row; row <= cells.LastRow(); ++row) {
      for (int64_t column = cells.column; column <= cells.LastColumn(); ++column) {
        const CellAddress cell{range.sheet, static_cast<int32_t>(column),
                               static_cast<int32_t>(row)};
        if (memory_->Values().FormulaIdOf(cell) == 0 || planned.contains(cell)) continue;
        const RefPtr<storage::IFormula> entry = memory_->GetFormula(cell);
        if (!entry) continue;
        const std::u16string text = entry->GetText();
        const CellAddress oldCell{oldSheet, cell.column, cell.row};
        std::optional<std::u16string> mapped =
            TextWithSheetsMapped(*engine_, text, oldCell, cell, placeNow, true);
        if (mapped && !mapped->empty() && *mapped != text)
          plan.push_back({cell, std::move(*mapped)});
      }
    }
  }
}

void CLongChanges::ReapplyRewrittenFormulas(const std::vector<LoggedFormulaUndo>& plan,
                                            RangeList& restored) {
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].text.empty()) continue;
    const CellAddress& cell = plan[i].cell;
    // The stored text, not the display text: it compiles again whatever it shows.
    RangeList ignored;
    cells_.SetStoredFormulaText(ignored, cell, plan[i].text);
    // A record that came back with the same entry keeps it without being listed there again.
    if (storage::RefPtr<storage::IFormula> entry = memory_->GetFormula(cell))
      memory_->LinkFormulaCell(entry.get(), cell);
    restored.push_back(CellRange::OfCell(cell));
  }
}

}  // namespace sheet::data_handler
