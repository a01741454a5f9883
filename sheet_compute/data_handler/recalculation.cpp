// Formula application, circularity, back-references, dependents and the recalculation step.
#include <algorithm>
#include <stdexcept>

#include "data_handler/change_manager.h"
#include "data_handler/reference_cursor.h"

namespace sheet::data_handler {

using formula::CFormulaRep;
using formula::FormulaValue;
using formula::FormulaValueType;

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

void CChangeManager::ApplyPrecompiledFormula(RangeList& changed, const CellAddress& cell,
                                             const CPrecompiledFormula& precompiled) {
  ApplyFormulaWith(changed, cell, precompiled.StoredText(), precompiled.StoredTextHash(),
                   precompiled.Formula(), base::NoError, &precompiled);
}

void CChangeManager::ApplyFormulaWith(RangeList& changed, const CellAddress& cell,
                                      const std::u16string& text, uint32_t textHash,
                                      RefPtr<CFormulaRep> formula, EErrorValue status,
                                      const CPrecompiledFormula* precompiled) {
  memory_->SetFormula(cell, text, textHash);
  const int32_t formulaId = memory_->FormulaIdOf(cell);
  if (!formula || formulaId == 0) {
    memory_->SetError(cell, status);
    changed.push_back(CellRange::OfCell(cell));
    return;
  }
  engine_->SetFormulaRep(formulaId, formula);
  circular_.erase(cell);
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
    ReadSpansAndFlags(*formula, cell, reads.spans, reads.flags);
    spans = reads.spans;
    flags = reads.flags;
  }
  std::vector<CellAddress> visited;
  const bool circular = !CheckNewFormula(visited, *formula, cell, spans);
  if (circular) MarkCircular(changed, cell, visited);
  LinkReadSpans(cell, spans, flags, 0);
  // SetFormula left the cell marked for calculation; only a #CIRC! stored since took that away.
  if (pending_.AppendIfAbsent(cell) && circular) memory_->MarkForCalculation(cell);
  QueueDependents(cell);
}

void CChangeManager::MarkCircular(RangeList& changed, const CellAddress& cell,
                                  const std::vector<CellAddress>& visited) {
  changed.push_back(CellRange::OfCell(cell));
  memory_->SetError(cell, base::ErrorCirc);
  circular_.insert(cell);
  for (const CellAddress& other : visited) {
    if (other == cell) continue;
    RefPtr<CFormulaRep> otherFormula = FormulaOf(other);
    if (!otherFormula || !IsCircular(other, *otherFormula)) continue;
    changed.push_back(CellRange::OfCell(other));
    memory_->SetError(other, base::ErrorCirc);
    circular_.insert(other);
  }
  changed.push_back(CellRange::OfCell(cell));
}

bool CChangeManager::IsCircular(const CellAddress& cell, CFormulaRep& formula) {
  std::vector<CellAddress> visited;
  return !HasNoCircularReference(visited, formula, cell, cell);
}

bool CChangeManager::CheckNewFormula(std::vector<CellAddress>& visited, CFormulaRep& formula,
                                     const CellAddress& cell, std::span<const CellSpan> targets) {
  if (!cycleSeen_ && !ReachesItself(cell, targets)) return true;
  if (HasNoCircularReference(visited, formula, cell, cell)) return true;
  cycleSeen_ = true;
  return false;
}

namespace {

bool AnyContains(std::span<const CellSpan> spans, const CellAddress& x) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const CellSpan& span) { return span.Contains(x); });
}

// Empties a scratch container for its next use; one that an unusually large search grew is
// dropped, so that it neither holds on to that memory nor costs every later clear its capacity.
constexpr size_t kKeptCapacity = 4096;

template <class T>
void ResetScratch(std::vector<T>& list) {
  if (list.capacity() > kKeptCapacity) {
    list = std::vector<T>();
  } else {
    list.clear();
  }
}

void ResetScratch(CellSet& set) {
  if (set.bucket_count() > kKeptCapacity) {
    set = CellSet();
  } else {
    set.clear();
  }
}

}  // namespace

bool CChangeManager::ReachesItself(const CellAddress& cell, std::span<const CellSpan> targets) {
  // The cells the formula reads are tested against its few resolved rectangles rather than
  // gathered cell by cell; its formula cells (the forward side's first run) are drawn from the
  // cursor only as the search reaches them, so a search that the backward side ends at once
  // looks at the covered cells only up to the first formula cell.
  CycleScratch& s = cycleScratch_;
  if (AnyContains(targets, cell)) return true;
  ResetScratch(s.firstSeen);
  ResetScratch(s.laterSeen);
  ResetScratch(s.backwardSeen);
  s.later.clear();
  s.backward.clear();

  // The forward side: the formula cells the formula reads, in the cursor's order, then those
  // that further formulas read, each cell once.
  // Drawn from the resolved rectangles: the same cells as a cursor over the formula's tokens.
  ReferenceCursor first(targets, memory_);
  bool firstDone = false;
  size_t l = 0;
  auto nextForward = [&](CellAddress& out) {
    while (!firstDone) {
      CellAddress t;
      if (!first.Next(t)) {
        firstDone = true;
        break;
      }
      if (memory_->HasFormula(t) && s.firstSeen.insert(t).second) {
        out = t;
        return true;
      }
    }
    if (l == s.later.size()) return false;
    out = s.later[l++];
    return true;
  };
  CellAddress next;
  if (!backReferences_.HasDependents(cell)) {
    // The search below would take one step each way and stop: the first formula cell read, whose
    // own references could lead straight back, then the cell's readers, of which it has none.
    if (!nextForward(next)) return false;
    RefPtr<CFormulaRep> firstRead = FormulaOf(next);
    if (!firstRead) return false;
    s.nextTargets.clear();
    ReadSpans(*firstRead, next, s.nextTargets);
    return AnyContains(s.nextTargets, cell);
  }
  s.backwardSeen.insert(cell);
  s.backward.push_back(cell);
  size_t b = 0;
  while (b < s.backward.size() && nextForward(next)) {
    // One cell forward: the formula cells it reads. Those the new formula reads itself belong
    // to the first run, drawn or still to be drawn.
    ReferenceCursor cursor(FormulaOf(next), next, memory_);
    CellAddress t;
    while (cursor.Next(t)) {
      if (t == cell) return true;
      if (memory_->HasFormula(t) && !AnyContains(targets, t) && s.laterSeen.insert(t).second) {
        s.later.push_back(t);
      }
    }
    // One cell backward: the formula cells that read it.
    const CellAddress reader = s.backward[b++];
    bool found = false;
    backReferences_.ForEachDependent(reader, [&](const CellAddress& d) {
      if (found) return;
      if (d == cell || AnyContains(targets, d)) {
        found = true;
      } else if (s.backwardSeen.insert(d).second) {
        s.backward.push_back(d);
      }
    });
    if (found) return true;
  }
  return false;
}

bool CChangeManager::HasNoCircularReference(std::vector<CellAddress>& visited, CFormulaRep& formula,
                                            const CellAddress& current, const CellAddress& origin) {
  // The recursive search of the formula references, unrolled: a frame per cell on the path.
  // Cells on the path are its ancestors (meeting one is a cycle); finished cells were fully
  // checked and are passed over.
  struct Frame {
    CellAddress cell;
    ReferenceCursor cursor;
  };
  std::vector<Frame> path;
  CellSet onPath{current, origin};
  CellSet finished;
  path.push_back({current, ReferenceCursor(RefPtr<CFormulaRep>(&formula), current, memory_)});
  while (!path.empty()) {
    Frame& top = path.back();
    CellAddress t;
    if (!top.cursor.Next(t)) {
      onPath.erase(top.cell);
      finished.insert(top.cell);
      path.pop_back();
      continue;
    }
    if (t == origin || t == top.cell) return false;
    if (!memory_->HasFormula(t)) continue;
    if (onPath.contains(t)) return false;
    if (finished.contains(t)) continue;
    visited.push_back(t);
    onPath.insert(t);
    path.push_back({t, ReferenceCursor(FormulaOf(t), t, memory_)});
  }
  return true;
}

void CChangeManager::LinkFormulaReferences(CFormulaRep& formula, const CellAddress& cell,
                                           int mode) {
  if (!formula.HasRangeTokens()) return;
  std::vector<CellSpan> spans;
  std::vector<uint8_t> flags;
  ReadSpansAndFlags(formula, cell, spans, flags);
  LinkReadSpans(cell, spans, flags, mode);
}

void CChangeManager::LinkReadSpans(const CellAddress& cell, std::span<const CellSpan> spans,
                                   std::span<const uint8_t> flags, int mode) {
  // Every cell of one reference receives an equal entry, so a reference is linked as a whole.
  for (size_t i = 0; i < spans.size(); ++i) {
    const CellSpan& span = spans[i];
    if (span.CellCount() > ReferenceCursor::kMaxCells) {
      if (mode == 0) {
        backReferences_.AddWide(span, cell);
      } else {
        backReferences_.RemoveWide(span, cell);
      }
      continue;
    }
    const CellAddress first{span.sheet, static_cast<int32_t>(span.firstColumn),
                            static_cast<int32_t>(span.firstRow)};
    const BackReference entry = BackReference::Make(first, cell, flags[i]);
    if (mode == 0) {
      backReferences_.Add(span, entry);
    } else {
      backReferences_.Remove(span, entry);
    }
  }
}

std::vector<CellAddress> CChangeManager::CollectDependents(const std::vector<CellAddress>& roots) {
  std::vector<CellAddress> output;
  CollectDependentsInto(roots, output);
  return output;
}

void CChangeManager::CollectDependentsInto(const std::vector<CellAddress>& roots,
                                           std::vector<CellAddress>& output) {
  // A frame's readers are a slice of one shared list: a frame above it appends its own behind
  // that slice and gives them back when it is done.
  DependentsScratch& s = dependentsScratch_;
  s.visited.Clear();
  ResetScratch(s.readers);
  ResetScratch(s.stack);
  std::vector<DependentsScratch::Frame>& stack = s.stack;
  auto push = [&](const CellAddress& cell) {
    const size_t begin = s.readers.size();
    backReferences_.ForEachDependent(cell, [&](const CellAddress& reader) {
      if (reader.column >= 0 && reader.row >= 0) s.readers.push_back(reader);
    });
    stack.push_back({cell, begin, begin, s.readers.size()});
  };
  for (const CellAddress& root : roots) {
    if (!s.visited.Insert(root)) continue;
    push(root);
    while (!stack.empty()) {
      DependentsScratch::Frame& top = stack.back();
      if (top.next < top.end) {
        const CellAddress reader = s.readers[top.next++];
        if (s.visited.Insert(reader)) push(reader);
        continue;
      }
      output.push_back(top.cell);
      s.readers.resize(top.begin);
      stack.pop_back();
    }
  }
}

void CChangeManager::ExpandRoots() {
  const std::vector<CellAddress> roots = pending_.TakeRoots();
  std::vector<CellAddress>& order = dependentsScratch_.order;
  order.clear();
  CollectDependentsInto(roots, order);
  CCellMarks& rootSet = dependentsScratch_.roots;
  rootSet.Clear();
  rootSet.InsertAll(roots.begin(), roots.end());
  std::vector<CellAddress> queued;
  queued.reserve(order.size());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const CellAddress& cell = *it;
    if (parked_ && *parked_ == cell) {
      // The cell moves behind what it reads: its parked evaluation starts over there.
      if (RefPtr<CFormulaRep> f = FormulaOf(cell)) f->EndEvaluation();
      parked_.reset();
    }
    // Readers are marked and queued after what they read (again when still pending); roots
    // move along, which keeps a root that reads another root behind it.
    if (!rootSet.Contains(cell)) memory_->MarkForCalculation(cell);
    queued.push_back(cell);
  }
  pending_.AppendAll(queued);
  DependentsScratch& s = dependentsScratch_;
  s.visited.Clear();
  s.roots.Clear();
  ResetScratch(s.readers);
  ResetScratch(s.stack);
  ResetScratch(s.order);
}

void CChangeManager::AbandonPartialEvaluations() {
  for (const CellAddress& cell : pending_.LiveCells()) {
    if (RefPtr<CFormulaRep> f = FormulaOf(cell)) f->EndEvaluation();
  }
  parked_.reset();
}

void CChangeManager::UnlinkFormula(int32_t formulaId, const CellAddress& cell) {
  if (RefPtr<CFormulaRep> f = engine_->GetFormulaRep(formulaId)) {
    LinkFormulaReferences(*f, cell, 1);
  }
}

void CChangeManager::GetFormulaText(std::u16string& text, const CellAddress& cell,
                                    int32_t formulaId) {
  RefPtr<CFormulaRep> f = engine_->GetFormulaRep(formulaId);
  text = f ? f->GetFormulaText(cell) : std::u16string();
}

namespace {

// Restores the document's modified flag on every way out when it was clear at the start.
class KeepUnmodified {
 public:
  explicit KeepUnmodified(storage::IMemoryHandler& memory)
      : memory_(memory), wasModified_(memory.IsModified()) {}
  ~KeepUnmodified() {
    if (!wasModified_) memory_.SetModified(false);
  }

 private:
  storage::IMemoryHandler& memory_;
  bool wasModified_;
};

}  // namespace

void CChangeManager::Recalculate() {
  if (pending_.HasRoots()) {
    ExpandRoots();
    return;
  }
  KeepUnmodified keep(*memory_);
  CellAddress cell;
  if (!pending_.PopFront(cell)) return;
  RefPtr<CFormulaRep> formula = FormulaOf(cell);
  if (!formula) {
    if (parked_ && *parked_ == cell) parked_.reset();
    return;
  }
  const bool resuming = parked_ && *parked_ == cell && formula->IsEvaluating();
  parked_.reset();
  EErrorValue u = base::NoError;
  FormulaValue result;
  try {
    if (!resuming) {
      formula->EndEvaluation();
      evaluations_.fetch_add(1, std::memory_order_relaxed);
      // A cell found on a cycle shows #CIRC! for as long as the cycle stands, whatever its
      // arithmetic makes of the #CIRC! it reads.
      if (circular_.contains(cell)) {
        if (IsCircular(cell, *formula)) {
          u = base::ErrorCirc;
        } else {
          circular_.erase(cell);
        }
      }
    }
    if (u == base::NoError) {
      formula->BeginEvaluation();
      for (;;) {
        u = formula->EvaluateStep(context_.get(), cell);
        if (u != base::NoError && u != base::InProgress) {
          formula->EndEvaluation();
          break;
        }
        if (stop_ || queue_.HasApplicableFront()) {
          // Give way to the waiting request; resume here on the next step.
          if (u == base::InProgress || formula->NextToken()) {
            pending_.PushFront(cell);
            parked_ = cell;
            return;
          }
          break;
        }
        if (u == base::InProgress) continue;
        if (!formula->NextToken()) break;
      }
      if (u == base::NoError) {
        if (formula->HasResult()) {
          result = formula->GetResult();
        } else {
          u = base::ErrorForm;
        }
      }
      formula->EndEvaluation();
    }
  } catch (...) {
    // The cell shows an error instead of a stale value; the worker goes on.
    try {
      formula->EndEvaluation();
    } catch (...) {
    }
    u = base::ErrorValue;
  }
  try {
    QueuingRwMutex::scoped_lock lock(structureLock_, true);
    StoreResult(cell, u, result);
  } catch (...) {
    QueuingRwMutex::scoped_lock lock(structureLock_, true);
    memory_->SetError(cell, base::ErrorValue);
  }
  if (HasChangeCallback()) Notify(ValuesChanged, {CellRange::OfCell(cell)});
}

void CChangeManager::StoreResult(const CellAddress& cell, EErrorValue status,
                                 const FormulaValue& v) {
  if (status != base::NoError) {
    memory_->SetError(cell, status);
    return;
  }
  switch (v.Type()) {
    case FormulaValueType::Text:
      memory_->SetText(cell, v.textValue, false, true);
      break;
    case FormulaValueType::Integer:
      memory_->SetInteger(cell, v.integerValue, false);
      break;
    case FormulaValueType::Real:
    case FormulaValueType::Date:
    case FormulaValueType::TimeSpan:
    case FormulaValueType::Time:
    case FormulaValueType::DateTime:
      memory_->SetNumber(cell, v.realValue, static_cast<uint32_t>(v.Type()), false);
      break;
    case FormulaValueType::Logical:
      memory_->SetText(cell, v.logicalValue ? u"TRUE" : u"FALSE", false, true);
      break;
    case FormulaValueType::Range: {
      if (!v.rangeSet) {
        memory_->ClearValue(cell, false, nullptr);
        break;
      }
      const CellAddress first = v.rangeSet->GetFirstAddress(cell);
      const bool inside = first.sheet >= 0 && first.column >= 0 && first.row >= 0 &&
                          first.sheet < memory_->GetSheetCount();
      if (!inside || !memory_->HasValue(first)) {
        memory_->ClearValue(cell, false, nullptr);
      } else if (memory_->IsError(first)) {
        memory_->SetError(cell, memory_->GetErrorCode(first));
      } else {
        const uint32_t kind = memory_->GetValueType(first);
        if (kind == kKindInteger) {
          memory_->SetInteger(cell, memory_->GetInteger(first), false);
        } else if (kind == kKindText) {
          memory_->SetText(cell, memory_->GetText(first), false, true);
        } else {
          memory_->SetNumber(cell, memory_->GetNumber(first), kind, false);
        }
      }
      break;
    }
    case FormulaValueType::Error:
      memory_->SetError(cell, v.errorCode);
      break;
    default:
      break;
  }
}

}  // namespace sheet::data_handler
