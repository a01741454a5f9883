// Short requests, and formulas applied to cells: a formula text compiled, stored, checked for
// cycles, linked to the cells it reads and queued for calculation; and the formula host's
// operations.
#include "data_handler/changes/change_manager_cells.h"

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>

#include "data_handler/recalculation/reference_cursor.h"
#include "formula/adjusted_references.h"
#include "formula/reference_shift.h"
#include "storage/cells/cell_store.h"

namespace sheet::data_handler {

namespace {

[[noreturn]] void ThrowEmptyFormulaText() { throw std::out_of_range("invalid string position"); }

// The formula's references kept on the sheet as seen from `cell` (formula::KeepReferenceOnSheet).
formula::AdjustedReferences KeptOnSheet(const formula::CFormulaRep& formula,
                                        const CellAddress& cell) {
  return formula::AdjustRangeReferences(&formula, [&](storage::CellReference& reference) {
    return formula::KeepReferenceOnSheet(reference, cell);
  });
}

}  // namespace

using formula::CFormulaRep;

RangeList CCellChanges::RangesOf(const RangeList& ranges, int32_t selectionId) {
  return selectionId != 0 ? memory_->GetSelectionRanges(selectionId) : ranges;
}

// Sheet-name, flag, attribute and selection requests rely on the store's own locks; value and
// formula requests take the structure lock in ApplyCellRequest.
RangeList CCellChanges::ApplyShortRequest(CChangeRequestNode& node,
                                          std::vector<ChangeNotice>& notices) {
  switch (node.GetType()) {
    case ERequestType::SetValue:
    case ERequestType::SetFormula:
    case ERequestType::UpdateFormula:
      return ApplyCellRequest(node);
    case ERequestType::SheetNameChange: {
      auto& n = static_cast<CSheetNameChangeRequestNode&>(node);
      {
        // Formulas being compiled on queuing threads read the sheet list under this lock.
        storage::QueuingRwMutex::scoped_lock lock(structureLock_, true);
        memory_->SetSheetName(n.sheet, n.name);
      }
      notices.push_back({SheetsChanged, {}, 0});
      return {};
    }
    case ERequestType::SetFlag: {
      auto& n = static_cast<CSetFlagRequestNode&>(node);
      memory_->SetDocumentFlag(n.mask, n.value);
      return {};
    }
    case ERequestType::AddAttribute: {
      auto& n = static_cast<CAddAttributeRequestNode&>(node);
      if (!n.value) return {};
      const bool wasModified = memory_->IsModified();
      RangeList ranges = RangesOf(n.ranges, n.selectionId);
      if (n.value->IsText()) {
        memory_->AddAttributeToRanges(ranges, n.name, n.value->GetText());
      } else {
        memory_->AddAttributeDataToRanges(ranges, n.name, n.value->GetDataSize(),
                                          n.value->GetData());
      }
      if ((n.flags & kKeepUnmodifiedFlag) != 0 && !wasModified) memory_->SetModified(false);
      return ranges;
    }
    case ERequestType::RemoveAttribute: {
      auto& n = static_cast<CRemoveAttributeRequestNode&>(node);
      RangeList ranges = RangesOf(n.ranges, n.selectionId);
      memory_->RemoveAttributeFromRanges(ranges, n.name);
      return ranges;
    }
    case ERequestType::ReplaceAttribute: {
      auto& n = static_cast<CReplaceAttributeRequestNode&>(node);
      RangeList ranges = RangesOf(n.ranges, n.selectionId);
      memory_->ReplaceAttributeOnRanges(ranges, n.name, n.offset, n.attributes);
      return ranges;
    }
    case ERequestType::SetSelectionFlags: {
      auto& n = static_cast<CSetSelectionFlagsRequestNode&>(node);
      if (storage::RefPtr<storage::ISelectionData> selection =
              memory_->GetSelection(n.selectionId)) {
        selection->SetFlags(n.flags);
      }
      return {};
    }
    case ERequestType::AddSelection: {
      auto& n = static_cast<CAddSelectionRequestNode&>(node);
      storage::RefPtr<storage::ISelectionData> selection = memory_->GetSelection(n.selectionId);
      if (!selection) return {};  // no selection behind the id: nothing changes
      if (n.clearFirst) selection->Clear();
      if (n.sourceSelectionId != 0) {
        if (auto source = memory_->GetSelection(n.sourceSelectionId)) {
          selection->AddSelection(*source);
        }
      } else {
        selection->AddRanges(n.ranges);
      }
      notices.push_back({SelectionChanged, n.ranges, 0});
      return {};
    }
    default:
      return {};
  }
}

RangeList CCellChanges::ApplyCellRequest(CChangeRequestNode& node) {
  storage::QueuingRwMutex::scoped_lock lock(structureLock_, true);
  return ApplyCellRequestLocked(node);
}

RangeList CCellChanges::ApplyCellRequestLocked(CChangeRequestNode& node) {
  auto& shortNode = static_cast<CShortChangeRequestNode&>(node);
  const CellAddress cell = shortNode.cell;
  // Refused before anything changes: the cell keeps its formula with its links.
  if (node.GetType() == ERequestType::SetFormula &&
      static_cast<CSetFormulaRequestNode&>(node).text.empty()) {
    ThrowEmptyFormulaText();
  }
  if (RefPtr<CFormulaRep> old = graph_.FormulaOf(cell)) {
    const bool unlink = node.GetType() != ERequestType::UpdateFormula ||
                        static_cast<CUpdateFormulaRequestNode&>(node).unlink;
    if (unlink) graph_.LinkFormulaReferences(*old, cell, 1);
    recalculator_.EndEvaluationOf(cell, *old);
  }
  graph_.ForgetCircular(cell);
  RangeList changed;
  switch (node.GetType()) {
    case ERequestType::SetValue: {
      auto& n = static_cast<CSetValueRequestNode&>(node);
      const bool wasModified = memory_->IsModified();
      changed.push_back(CellRange::OfCell(cell));
      if (n.kind == kKindText) {
        memory_->SetText(cell, n.text, true, true);
      } else if (n.kind == kKindInteger) {
        memory_->SetInteger(cell, n.integer, true);
      } else {
        memory_->SetNumber(cell, n.number, n.kind, true);
      }
      recalculator_.AddPendingCell(cell);
      recalculator_.QueueDependents(cell);
      if ((n.flags & kKeepUnmodifiedFlag) != 0 && !wasModified) memory_->SetModified(false);
      break;
    }
    case ERequestType::SetFormula: {
      auto& n = static_cast<CSetFormulaRequestNode&>(node);
      if (n.precompiled &&
          n.precompiled->IsCurrent(*memory_, sheetGeneration_.load(std::memory_order_acquire))) {
        ApplyPrecompiledFormula(changed, cell, *n.precompiled);
        precompiledApplied_.fetch_add(1, std::memory_order_relaxed);
      } else {
        SetFormulaText(changed, cell, n.text);
      }
      break;
    }
    case ERequestType::UpdateFormula: {
      auto& n = static_cast<CUpdateFormulaRequestNode&>(node);
      ApplyFormula(changed, cell, n.text, n.formula, n.status);
      break;
    }
    default:
      break;
  }
  return changed;
}

void CCellChanges::CompileAndApply(RangeList& changed, const CellAddress& cell,
                                   const std::u16string& text, bool storedForm) {
  if (text.empty()) ThrowEmptyFormulaText();
  const std::u16string full = text.front() == u'=' ? text : u"=" + text;
  RefPtr<CFormulaRep> compiled;
  EErrorValue status = engine_->CompileFormula(full, cell, compiled, storedForm);
  if (compiled && storedForm) {
    // A stored text names cells relative to its cell, and one made at another place (a copy
    // pasted) may name rows above the first or columns left of the first from here: those
    // references are cut to the sheet, or the formula becomes #REF!, as when the lines they
    // name are deleted.
    const formula::AdjustedReferences kept = KeptOnSheet(*compiled, cell);
    if (kept.deleted || kept.changed) {
      const std::u16string onSheet = formula::AdjustedText(*compiled, kept);
      compiled.reset();
      status = engine_->CompileFormula(onSheet, cell, compiled, true);
      if (!compiled) return ApplyFormula(changed, cell, onSheet, nullptr, status);
    }
  }
  if (compiled) {
    ApplyFormula(changed, cell, compiled->TakeStoredText(cell), compiled, base::NoError);
  } else {
    ApplyFormula(changed, cell, text, nullptr, status);
  }
}

void CCellChanges::SetFormulaText(RangeList& changed, const CellAddress& cell,
                                  const std::u16string& text) {
  CompileAndApply(changed, cell, text, false);
}

void CCellChanges::SetStoredFormulaText(RangeList& changed, const CellAddress& cell,
                                        const std::u16string& text) {
  CompileAndApply(changed, cell, text, true);
}

void CCellChanges::ApplyFormula(RangeList& changed, const CellAddress& cell,
                                const std::u16string& text, RefPtr<CFormulaRep> formula,
                                EErrorValue status) {
  ApplyFormulaWith(changed, cell, text, storage::CStringHeap::TextHash(text), std::move(formula),
                   status, nullptr);
}

void CCellChanges::ApplyPrecompiledFormula(RangeList& changed, const CellAddress& cell,
                                           const CPrecompiledFormula& precompiled) {
  ApplyFormulaWith(changed, cell, precompiled.StoredText(), precompiled.StoredTextHash(),
                   precompiled.Formula(), base::NoError, &precompiled);
}

void CCellChanges::ApplyFormulaWith(RangeList& changed, const CellAddress& cell,
                                    const std::u16string& text, uint32_t textHash,
                                    RefPtr<CFormulaRep> formula, EErrorValue status,
                                    const CPrecompiledFormula* precompiled) {
  const int32_t formulaId = memory_->Values().SetFormula(cell, text, textHash);
  if (!formula || formulaId == 0) {
    memory_->SetError(cell, status);
    changed.push_back(CellRange::OfCell(cell));
    return;
  }
  // The engine's table keeps the formula alive from here on.
  CFormulaRep& rep = *formula;
  engine_->SetFormulaRep(formulaId, std::move(formula));
  graph_.ForgetCircular(cell);
  // What the formula reads is resolved once, for its cycle check and for its links (ahead, by
  // the thread that compiled it, when it came precompiled).
  std::span<const CellSpan> spans;
  std::span<const uint8_t> flags;
  if (precompiled != nullptr) {
    spans = precompiled->ReadSpans();
    flags = precompiled->ReadFlags();
  } else {
    ApplyScratch& reads = applyScratch_;
    reads.spans.clear();
    reads.flags.clear();
    ReadSpansAndFlags(rep, cell, reads.spans, reads.flags);
    spans = reads.spans;
    flags = reads.flags;
  }
  if (postponing_) {
    graph_.LinkReadSpans(cell, spans, flags, 0);
    recalculator_.NoteLinkedFormula(cell, spans);
    postponed_.push_back(cell);
    return;
  }
  const bool circular = CheckCycles(changed, cell, rep, spans).value_or(false);
  graph_.LinkReadSpans(cell, spans, flags, 0);
  recalculator_.NoteLinkedFormula(cell, spans);
  // SetFormula left the cell marked for calculation; only a #CIRC! stored since took that away.
  if (recalculator_.AddPendingCellIfAbsent(cell) && circular) memory_->MarkForCalculation(cell);
  recalculator_.QueueDependents(cell);
}

void CCellChanges::CheckPostponedCycles(RangeList& changed) {
  postponing_ = false;
  std::vector<CellAddress> cells;
  cells.swap(postponed_);
  CellSet checked;
  std::vector<CellSpan> spans;
  for (const CellAddress& cell : cells) {
    if (!checked.insert(cell).second) continue;
    const RefPtr<CFormulaRep> formula = graph_.FormulaOf(cell);
    if (!formula) continue;
    spans.clear();
    ReadSpans(*formula, cell, spans);
    // Its own links are in already; they say no more than its formula does.
    CheckAndQueue(changed, cell, *formula, spans);
  }
}

void CCellChanges::CheckAndQueue(RangeList& changed, const CellAddress& cell, CFormulaRep& formula,
                                 std::span<const CellSpan> spans) {
  const bool circular = CheckCycles(changed, cell, formula, spans).value_or(false);
  // SetFormula left the cell marked for calculation; only a #CIRC! stored since took that away.
  if (recalculator_.AddPendingCellIfAbsent(cell) && circular) memory_->MarkForCalculation(cell);
  recalculator_.QueueDependents(cell);
}

std::optional<bool> CCellChanges::CheckCycles(RangeList& changed, const CellAddress& cell,
                                              CFormulaRep& formula,
                                              std::span<const CellSpan> spans) {
  std::vector<CellAddress> onCycle;
  try {
    const bool circular = !graph_.CheckNewFormula(onCycle, formula, cell, spans);
    if (circular) MarkCircular(changed, cell, onCycle);
    graph_.NoteChecked(cell);
    return circular;
  } catch (...) {
    // A block could not be read: the formula goes in whole, its check is owed. (Cells the check
    // marked before it stopped are reported; the next check marks the rest.)
    graph_.NoteCheckOwed(cell);
    changed.push_back(CellRange::OfCell(cell));
    return std::nullopt;
  }
}

RangeList CCellChanges::CheckOwedCycles() {
  // However it ends, what failed again waits for the next request or guard.
  struct Tried {
    CDependencyGraph& graph;
    ~Tried() { graph.NoteChecksTried(); }
  } tried{graph_};
  RangeList changed;
  storage::QueuingRwMutex::scoped_lock lock(structureLock_, true);
  for (const CellAddress& cell : graph_.TakeChecksOwed()) {
    RefPtr<CFormulaRep> formula;
    try {
      formula = graph_.FormulaOf(cell);
    } catch (...) {
      // Its own block: tried again with the others, unless its records are lost for good (a
      // damaged block holds no formula that could be computed or take part in a cycle).
      if (!memory_->CellStore().Stored().HoldsLostCell(cell)) graph_.NoteCheckOwed(cell);
      continue;
    }
    if (!formula) continue;  // its formula went: nothing to check
    std::vector<CellSpan>& spans = applyScratch_.spans;
    spans.clear();
    ReadSpans(*formula, cell, spans);
    // Linked already; queued again whatever the check finds, since a value computed while the
    // check was owed may have met the same failing read.
    if (!CheckCycles(changed, cell, *formula, spans)) continue;  // owed again
    if (recalculator_.AddPendingCellIfAbsent(cell)) memory_->MarkForCalculation(cell);
    recalculator_.QueueDependents(cell);
  }
  return changed;
}

void CCellChanges::MarkCircular(RangeList& changed, const CellAddress& cell,
                                const std::vector<CellAddress>& onCycle) {
  changed.push_back(CellRange::OfCell(cell));
  memory_->SetError(cell, base::ErrorCirc);
  graph_.RememberCircular(cell);
  for (const CellAddress& other : onCycle) {
    changed.push_back(CellRange::OfCell(other));
    memory_->SetError(other, base::ErrorCirc);
    graph_.RememberCircular(other);
  }
  changed.push_back(CellRange::OfCell(cell));
}

void CCellChanges::UnlinkFormula(int32_t formulaId, const CellAddress& cell) {
  if (RefPtr<CFormulaRep> f = engine_->GetFormulaRep(formulaId)) {
    graph_.LinkFormulaReferences(*f, cell, 1);
  }
}

void CCellChanges::GetFormulaText(std::u16string& text, const CellAddress& cell,
                                  int32_t formulaId) {
  RefPtr<CFormulaRep> f = engine_->GetFormulaRep(formulaId);
  text = f ? f->GetFormulaText(cell) : std::u16string();
}

void CCellChanges::MarkRangesAndDependentsDirty(const RangeList& ranges) {
  if (ranges.empty()) return;
  storage::RefPtr<storage::IAreaSetIterator> cells = memory_->CreateAreaSetIterator(ranges);
  for (; cells && !cells->IsDone(); cells->Next()) {
    const CellAddress cell = cells->GetAddress();
    recalculator_.AddPendingCell(cell);
    recalculator_.QueueDependents(cell);
  }
}

void CCellChanges::RefreshFormulasInRanges(const RangeList& ranges, const CellSet* later) {
  if (ranges.empty()) return;
  // A damaged block a deletion's undo brought back as it went holds nothing readable.
  RangeList damaged;
  for (const CellRange& range : ranges) {
    for (const auto& block : memory_->CellStore().Stored().UnreadableBlocksIn(range))
      if (block.damaged) damaged.push_back(block.area);
  }
  std::vector<CellAddress> cells;
  for (RefPtr<storage::IAreaSetIterator> it = memory_->CreateAreaSetIterator(ranges);
       it && !it->IsDone(); it->Next()) {
    const CellAddress cell = it->GetAddress();
    if (later != nullptr && later->contains(cell)) continue;
    if (std::any_of(damaged.begin(), damaged.end(),
                    [&](const CellRange& area) { return area.Contains(cell); }))
      continue;
    if (memory_->Values().FormulaIdOf(cell) != 0) cells.push_back(cell);
  }
  // The formulas come back one by one: until the last is in, those still to come are stored
  // without their links. The cycle checks wait for all of them, unless the caller holds them
  // back already for more to come.
  const bool holdsChecks = !postponing_;
  if (holdsChecks) PostponeCycleChecks();
  RangeList ignored;
  try {
    // Applying a formula changes the store the walk reads, so the cells are gathered first.
    for (const CellAddress& cell : cells) {
      recalculator_.AddPendingCellIfAbsent(cell);
      RefPtr<CFormulaRep> formula =
          engine_->GetFormulaRepOnWriter(memory_->Values().FormulaIdOf(cell));
      if (!formula) continue;
      const std::u16string text = formula->GetFormulaText(cell);
      if (text.empty()) continue;
      // A reference that the copy moved off the sheet has no A1 text that reads back as what
      // it names; the stored text goes, and is kept on the sheet as it is compiled.
      const formula::AdjustedReferences kept = KeptOnSheet(*formula, cell);
      if (kept.deleted || kept.changed) {
        SetStoredFormulaText(ignored, cell, formula->GetText(cell));
      } else {
        SetFormulaText(ignored, cell, text);
      }
    }
  } catch (...) {
    if (holdsChecks) CheckPostponedCycles(ignored);
    throw;
  }
  if (holdsChecks) CheckPostponedCycles(ignored);
}

void CCellChanges::ReloadFormulas() {
  graph_.ForgetAll();
  RefPtr<storage::IFormulaIterator> entries = memory_->CreateFormulaIterator();
  for (; entries && !entries->IsDone(); entries->Next()) {
    RefPtr<storage::IFormula> entry = entries->GetFormula();
    if (!entry) continue;
    std::u16string text = entry->GetText();
    if (text.empty()) continue;
    if (text.front() != u'=') text.insert(text.begin(), u'=');
    RefPtr<CFormulaRep> compiled;
    engine_->CompileFormula(text, CellAddress{0, 0, 0}, compiled, true);
    if (!compiled) continue;
    engine_->SetFormulaRep(entry->GetId(), compiled);
    RefPtr<storage::IAreaSet> cells = entry->GetCells();
    if (!cells) continue;
    for (const storage::CellRange& range : cells->GetRanges()) {
      if (range.columnCount < 1 || range.rowCount < 1) continue;  // cells, never open ranges
      for (int32_t row = range.row; row < range.row + range.rowCount; ++row)
        for (int32_t column = range.column; column < range.column + range.columnCount; ++column)
          graph_.LinkFormulaReferences(*compiled, {range.sheet, column, row}, 0);
    }
  }
  // The cells on cycles show #CIRC! as stored; they keep it through later recalculations.
  graph_.RememberStoredCycles();
}

}  // namespace sheet::data_handler
