// Formula application: a formula text compiled, stored, checked for cycles, linked to the cells
// it reads and queued for calculation; and the formula host's operations.
#include <stdexcept>

#include "data_handler/change_manager.h"
#include "data_handler/reference_cursor.h"

namespace sheet::data_handler {

using formula::CFormulaRep;

// The text is compiled for the cell first, and the outcome picks what is stored. "A1+1" is
// compiled as "=A1+1"; on success the compiled form's own stored text is kept, on failure the text
// exactly as it was given, without an added "=", together with the compiler's status. Empty text
// throws, because front() below needs at least one character.
void CChangeManager::SetFormulaText(RangeList& changed, const CellAddress& cell,
                                    const std::u16string& text) {
  if (text.empty()) throw std::out_of_range("invalid string position");
  const std::u16string full = text.front() == u'=' ? text : u"=" + text;
  RefPtr<CFormulaRep> compiled;
  const EErrorValue status = engine_->CompileFormula(full, cell, compiled, false);
  if (compiled) {
    ApplyFormula(changed, cell, compiled->TakeStoredText(cell), compiled, base::NoError);
  } else {
    ApplyFormula(changed, cell, text, nullptr, status);
  }
}

void CChangeManager::ApplyFormula(RangeList& changed, const CellAddress& cell,
                                  const std::u16string& text, RefPtr<CFormulaRep> formula,
                                  EErrorValue status) {
  ApplyFormulaWith(changed, cell, text, storage::CMemoryHandler::TextHash(text), std::move(formula),
                   status, nullptr);
}

// Skips both compiling and hashing, since the text, its hash and the formula were prepared
// together.
void CChangeManager::ApplyPrecompiledFormula(RangeList& changed, const CellAddress& cell,
                                             const CPrecompiledFormula& precompiled) {
  ApplyFormulaWith(changed, cell, precompiled.StoredText(), precompiled.StoredTextHash(),
                   precompiled.Formula(), base::NoError, &precompiled);
}

void CChangeManager::ApplyFormulaWith(RangeList& changed, const CellAddress& cell,
                                      const std::u16string& text, uint32_t textHash,
                                      RefPtr<CFormulaRep> formula, EErrorValue status,
                                      const CPrecompiledFormula* precompiled) {
  // The text is stored before the formula is looked at, so a cell whose text did not compile keeps
  // that text beside its error.
  const int32_t formulaId = memory_->SetFormula(cell, text, textHash);
  if (!formula || formulaId == 0) {
    memory_->SetError(cell, status);
    changed.push_back(CellRange::OfCell(cell));
    return;
  }
  // The engine's table keeps the formula alive from here on.
  CFormulaRep& rep = *formula;
  engine_->SetFormulaRep(formulaId, std::move(formula));
  // Drops a mark left by the cell's previous formula; MarkCircular sets it again if the new one
  // closes a cycle.
  graph_.ForgetCircular(cell);
  // What the formula reads is resolved once, for its cycle check and for its links (ahead, by
  // the thread that compiled it, when it came precompiled).
  std::span<const CellSpan> spans;
  std::span<const uint8_t> flags;
  if (precompiled != nullptr) {
    spans = precompiled->ReadSpans();
    flags = precompiled->ReadFlags();
  } else {
    // The buffers are shared between calls, hence the clearing. The spans only view them, so
    // nothing may refill them before LinkReadSpans has run.
    ApplyScratch& reads = applyScratch_;
    reads.spans.clear();
    reads.flags.clear();
    ReadSpansAndFlags(rep, cell, reads.spans, reads.flags);
    spans = reads.spans;
    flags = reads.flags;
  }
  std::vector<CellAddress> visited;
  const bool circular = !graph_.CheckNewFormula(visited, rep, cell, spans);
  if (circular) MarkCircular(changed, cell, visited);
  // A circular formula is linked too, so the index still knows which cells it reads.
  graph_.LinkReadSpans(cell, spans, flags, 0);
  // SetFormula left the cell marked for calculation; only a #CIRC! stored since took that away.
  if (recalculator_.AddPendingCellIfAbsent(cell) && circular) memory_->MarkForCalculation(cell);
  recalculator_.QueueDependents(cell);
}

// With B1 holding =A1, setting A1 to =B1 stores the error in both cells and appends A1, B1, A1 to
// the changed list, so its entries can repeat.
void CChangeManager::MarkCircular(RangeList& changed, const CellAddress& cell,
                                  const std::vector<CellAddress>& visited) {
  changed.push_back(CellRange::OfCell(cell));
  memory_->SetError(cell, base::ErrorCirc);
  graph_.RememberCircular(cell);
  for (const CellAddress& other : visited) {
    if (other == cell) continue;
    RefPtr<CFormulaRep> otherFormula = graph_.FormulaOf(other);
    // Being visited does not prove that a cell is on a cycle, so each one is tested before its
    // value is replaced.
    if (!otherFormula || !graph_.IsCircular(other, *otherFormula)) continue;
    changed.push_back(CellRange::OfCell(other));
    memory_->SetError(other, base::ErrorCirc);
    graph_.RememberCircular(other);
  }
  changed.push_back(CellRange::OfCell(cell));
}

// Finds the links to remove from the compiled formula, so the engine's table must still hold the
// old one under this id. The closing 1 removes links where 0 adds them.
void CChangeManager::UnlinkFormula(int32_t formulaId, const CellAddress& cell) {
  if (RefPtr<CFormulaRep> f = engine_->GetFormulaRep(formulaId)) {
    graph_.LinkFormulaReferences(*f, cell, 1);
  }
}

void CChangeManager::GetFormulaText(std::u16string& text, const CellAddress& cell,
                                    int32_t formulaId) {
  // The text is rebuilt for the given cell; an id without a formula yields an empty string.
  RefPtr<CFormulaRep> f = engine_->GetFormulaRep(formulaId);
  text = f ? f->GetFormulaText(cell) : std::u16string();
}

}  // namespace sheet::data_handler
