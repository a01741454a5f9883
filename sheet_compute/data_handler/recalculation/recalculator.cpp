#include "data_handler/recalculation/recalculator.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>

#include "base/ovm_string.h"
#include "data_handler/recalculation/reference_cursor.h"
#include "data_handler/recalculation/reset_scratch.h"
#include "storage/cells/cell_record.h"
#include "storage/cells/cell_store.h"
#include "storage/references/cell_reference.h"

namespace sheet::data_handler {

using formula::CFormulaRep;
using formula::FormulaValue;
using formula::FormulaValueType;

CRecalculator::CRecalculator(CDependencyGraph& graph, QueuingRwMutex& structureLock,
                             GiveWay giveWay)
    : graph_(graph), structureLock_(structureLock), giveWay_(std::move(giveWay)) {}

void CRecalculator::Attach(storage::CMemoryHandler* memory, formula::CCalculationEngine* engine,
                           formula::IFormulaContext* context) {
  memory_ = memory;
  engine_ = engine;
  context_ = context;
}

void CRecalculator::ExpandRoots() {
  // Found while a formula was applied, which queued it as a root: this expansion sees it.
  if (graph_.CycleSeen()) firstSheetToCome_ = kNoSheetToCome;
  const std::vector<CellAddress> roots = pending_.TakeRoots();
  // A changed cell waits only if it reads what waits now; its readers wait on (they are among
  // the waiting cells the walk passes over, which are pending already).
  for (const CellAddress& root : roots) waiting_.Remove(root);
  std::vector<CellAddress>& order = expandOrder_;
  order.clear();
  graph_.CollectChangedDependentsInto(roots, order, waiting_.Empty() ? nullptr : &waiting_.Marks());
  graph_.NoteDependentsQueued();
  CCellMarks& rootSet = expandRoots_;
  rootSet.Clear();
  rootSet.InsertAll(roots.begin(), roots.end());
  std::vector<CellAddress> queued;
  queued.reserve(order.size());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const CellAddress& cell = *it;
    if (parked_ && *parked_ == cell) {
      // The cell moves behind what it reads: its parked evaluation starts over there.
      if (RefPtr<CFormulaRep> f = graph_.FormulaOf(cell)) f->EndEvaluation();
      parked_.reset();
    }
    // Readers are marked and queued after what they read (again when still pending); roots
    // move along, which keeps a root that reads another root behind it.
    if (!rootSet.Contains(cell)) MarkForCalculation(cell);
    queued.push_back(cell);
  }
  std::vector<CellAddress> waits;
  if (!linkedToLookAt_.empty() && (firstSheetToCome_ != kNoSheetToCome || !waiting_.Empty())) {
    SplitOffWaiting(queued, waits);
  }
  ResetScratch(linkedToLookAt_);
  linkedListed_.Clear();
  pending_.AppendAll(queued);
  if (!waits.empty()) pending_.MakeWaiting(waits);
  // Cells that stop waiting read only what is computed or queued by now: they go behind it.
  if (CanReleaseWaiting()) {
    const std::vector<CellAddress> released = TakeReleasedWaiting();
    if (!released.empty()) pending_.AppendAll(released);
  }
  pending_.FinishExpansion();
  graph_.ReleaseDependentsScratch();
  rootSet.Clear();
  ResetScratch(order);
}

void CRecalculator::MarkForCalculation(const CellAddress& cell) {
  try {
    memory_->MarkForCalculation(cell);
  } catch (...) {
    // Its block could not be read now: it is queued all the same, and its step reads it again.
  }
}

void CRecalculator::SetFirstSheetToCome(int32_t sheet) {
  // Asked only at a point, where this thread reads the store anyway.
  const bool pastLast =
      sheet != kNoSheetToCome && memory_ != nullptr && sheet >= memory_->GetSheetCount();
  firstSheetToCome_ = pastLast ? kNoSheetToCome : sheet;
}

void CRecalculator::NoteLinkedFormula(const CellAddress& cell, std::span<const CellSpan> spans) {
  for (const CellSpan& span : spans) {
    if (span.sheet > cell.sheet || waiting_.HasOnSheet(span.sheet)) {
      if (linkedListed_.Insert(cell)) linkedToLookAt_.push_back(cell);
      return;
    }
  }
}

CRecalculator::Blocker CRecalculator::BlockerOf(const CellAddress& cell, int32_t& sheet) {
  RefPtr<CFormulaRep> formula = graph_.FormulaOf(cell);
  if (!formula) return Blocker::None;
  std::vector<CellSpan>& spans = blockerSpans_;
  spans.clear();
  ReadSpans(*formula, cell, spans);
  sheet = -1;
  for (const CellSpan& span : spans) {
    if (span.sheet >= firstSheetToCome_) sheet = std::max(sheet, span.sheet);
  }
  if (sheet >= 0) return Blocker::Sheet;
  return waiting_.AnyIn(spans) ? Blocker::Cell : Blocker::None;
}

void CRecalculator::SplitOffWaiting(std::vector<CellAddress>& queued,
                                    std::vector<CellAddress>& waits) {
  CCellMarks& lookAt = lookAt_;
  lookAt.Clear();
  lookAt.InsertAll(linkedToLookAt_.begin(), linkedToLookAt_.end());
  CCellMarks& tainted = tainted_;
  tainted.Clear();
  // In dependency order, every cell comes after the cells it reads: a cell that reads a waiting
  // one has been tainted by it before it is met.
  size_t kept = 0;
  for (const CellAddress& cell : queued) {
    bool wait = tainted.Contains(cell);
    if (!wait && lookAt.Contains(cell)) {
      int32_t sheet = -1;
      const Blocker blocker = BlockerOf(cell, sheet);
      if (blocker == Blocker::Sheet) waiting_.AddSheetReader(sheet, cell);
      wait = blocker != Blocker::None;
    }
    if (!wait) {
      queued[kept++] = cell;
      continue;
    }
    waiting_.Add(cell);
    waits.push_back(cell);
    graph_.BackReferences().ForEachDependent(cell,
                                             [&](const CellAddress& d) { tainted.Insert(d); });
  }
  queued.resize(kept);
  lookAt.Clear();
  tainted.Clear();
}

std::vector<CellAddress> CRecalculator::WaitingDependentsInOrder(
    const std::vector<CellAddress>& roots) {
  CCellMarks& seen = tainted_;
  seen.Clear();
  std::vector<CellAddress> postOrder;
  struct Frame {
    CellAddress cell;
    size_t begin;  // its waiting readers are readers[begin, end)
    size_t next;
    size_t end;
  };
  std::vector<CellAddress> readers;
  std::vector<Frame> stack;
  auto push = [&](const CellAddress& cell) {
    const size_t begin = readers.size();
    graph_.BackReferences().ForEachDependent(cell, [&](const CellAddress& d) {
      if (waiting_.Contains(d)) readers.push_back(d);
    });
    stack.push_back({cell, begin, begin, readers.size()});
  };
  for (const CellAddress& root : roots) {
    if (!seen.Insert(root)) continue;
    push(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.end) {
        const CellAddress reader = readers[top.next++];
        if (seen.Insert(reader)) push(reader);
        continue;
      }
      postOrder.push_back(top.cell);
      readers.resize(top.begin);
      stack.pop_back();
    }
  }
  seen.Clear();
  return {postOrder.rbegin(), postOrder.rend()};
}

std::vector<CellAddress> CRecalculator::TakeReleasedWaiting() {
  if (firstSheetToCome_ == kNoSheetToCome) {
    // Nothing is to come: all of them, readers after what they read.
    const std::vector<CellAddress> cells = waiting_.TakeAll();
    std::vector<CellAddress> order;
    graph_.CollectDependentsInto(cells, order);
    graph_.ReleaseDependentsScratch();
    return {order.rbegin(), order.rend()};
  }
  // The cells that waited for a sheet that has come, and that read nothing waiting now, are
  // free; so is every cell that waited through them and reads nothing else that waits.
  std::vector<CellAddress> free;
  for (const CellAddress& cell : waiting_.TakeSheetReadersBefore(firstSheetToCome_)) {
    if (!waiting_.Contains(cell)) continue;
    int32_t sheet = -1;
    const Blocker blocker = BlockerOf(cell, sheet);
    if (blocker == Blocker::Sheet) {
      waiting_.AddSheetReader(sheet, cell);
    } else if (blocker == Blocker::None) {
      free.push_back(cell);
    }
  }
  if (free.empty()) return {};
  CCellMarks& freeSet = lookAt_;
  freeSet.Clear();
  freeSet.InsertAll(free.begin(), free.end());
  std::vector<CellAddress> released;
  for (const CellAddress& cell : WaitingDependentsInOrder(free)) {
    int32_t sheet = -1;
    if (!freeSet.Contains(cell)) {
      const Blocker blocker = BlockerOf(cell, sheet);
      if (blocker == Blocker::Sheet) waiting_.AddSheetReader(sheet, cell);
      if (blocker != Blocker::None) continue;
    }
    waiting_.Remove(cell);
    released.push_back(cell);
  }
  freeSet.Clear();
  return released;
}

void CRecalculator::ReleaseAllWaiting() {
  if (waiting_.Empty()) return;
  const int32_t toCome = firstSheetToCome_;
  firstSheetToCome_ = kNoSheetToCome;
  const std::vector<CellAddress> released = TakeReleasedWaiting();
  firstSheetToCome_ = toCome;
  pending_.AppendAll(released);
}

void CRecalculator::UpdateRootView() {
  if (!pending_.HasRoots()) return;
  std::vector<CellAddress>& order = expandOrder_;
  order.clear();
  graph_.CollectChangedDependentsInto(pending_.Roots(), order,
                                      waiting_.Empty() ? nullptr : &waiting_.Marks());
  pending_.SetRootView(order);
  graph_.ReleaseDependentsScratch();
  ResetScratch(order);
}

uint64_t CRecalculator::AskForRootView() {
  std::lock_guard<std::mutex> lock(rootViewMutex_);
  rootViewAsked_.store(true, std::memory_order_release);
  return ++rootViewTickets_;
}

void CRecalculator::ServeRootView() {
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(rootViewMutex_);
    ticket = rootViewTickets_;
    rootViewAsked_.store(false, std::memory_order_release);
  }
  UpdateRootView();
  {
    std::lock_guard<std::mutex> lock(rootViewMutex_);
    rootViewServedTo_ = ticket;
  }
  rootViewServed_.notify_all();
}

void CRecalculator::WaitForRootView(uint64_t ticket, const std::function<bool()>& stopped) {
  std::unique_lock<std::mutex> lock(rootViewMutex_);
  rootViewServed_.wait(lock, [&] { return rootViewServedTo_ >= ticket || stopped(); });
}

void CRecalculator::WakeRootViewWaiters() {
  { std::lock_guard<std::mutex> lock(rootViewMutex_); }
  rootViewServed_.notify_all();
}

void CRecalculator::AbandonPartialEvaluations() {
  // Cells are about to move or change wholesale: no cycle verdict can be kept through that.
  graph_.NoteWideChange();
  // The waiting cells join the order first, so that they move with it.
  ReleaseAllWaiting();
  for (const CellAddress& cell : pending_.LiveCells()) {
    if (RefPtr<CFormulaRep> f = graph_.FormulaOf(cell)) f->EndEvaluation();
  }
  parked_.reset();
}

void CRecalculator::EndEvaluationOf(const CellAddress& cell, CFormulaRep& formula) {
  formula.EndEvaluation();
  if (parked_ && *parked_ == cell) parked_.reset();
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

std::optional<CellAddress> CRecalculator::Recalculate() {
  if (pending_.HasRoots() || CanReleaseWaiting()) {
    ExpandRoots();
    return std::nullopt;
  }
  KeepUnmodified keep(*memory_);
  CellAddress cell;
  if (!pending_.PopFront(cell)) return std::nullopt;
  RefPtr<CFormulaRep> formula;
  try {
    formula = graph_.FormulaOf(cell);
  } catch (...) {
    // Its block could not be read: its value is owed, and computed once a read succeeds. A
    // block whose stored bytes are damaged never reads: nothing is owed there.
    if (parked_ && *parked_ == cell) parked_.reset();
    if (!memory_->CellStore().Stored().HoldsLostCell(cell)) graph_.NoteCheckOwed(cell);
    return std::nullopt;
  }
  if (!formula) {
    if (parked_ && *parked_ == cell) parked_.reset();
    return std::nullopt;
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
      if (graph_.StillCircular(cell, *formula)) u = base::ErrorCirc;
    }
    if (u == base::NoError) {
      formula->BeginEvaluation();
      for (;;) {
        u = formula->EvaluateStep(context_, cell);
        if (u != base::NoError && u != base::InProgress) {
          formula->EndEvaluation();
          break;
        }
        if (giveWay_()) {
          // Give way to the waiting request; resume here on the next step.
          if (u == base::InProgress || formula->NextToken()) {
            pending_.PushFront(cell);
            parked_ = cell;
            return std::nullopt;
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
    LogFault(cell, "evaluating");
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
    LogFault(cell, "storing the result of");
    try {
      QueuingRwMutex::scoped_lock lock(structureLock_, true);
      memory_->SetError(cell, base::ErrorValue);
    } catch (...) {
      // Not even the error: its block could not be read. Its value is owed.
      graph_.NoteCheckOwed(cell);
      return std::nullopt;
    }
  }
  return cell;
}

namespace {

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

std::string Utf8(const std::u16string& text) { return base::OVMString::FromWString(text).ToUtf8(); }

}  // namespace

void CRecalculator::LogFault(const CellAddress& cell, const char* step) {
  // Nothing here may throw on: the step goes on to store #VALUE!.
  try {
    if (!log_ || !faultsLogged_.insert(cell).second) return;
    const int32_t sheets = memory_->GetSheetCount();
    const std::string sheetName =
        cell.sheet >= 0 && cell.sheet < sheets ? Utf8(memory_->GetSheetName(cell.sheet)) : "";
    log_(
        fmt::format("Recalculation: {} the formula of cell {}{} on sheet {} (\"{}\") failed, "
                    "the cell shows #VALUE!: {}",
                    step, Utf8(storage::ColumnLetters(cell.column)), int64_t{cell.row} + 1,
                    cell.sheet, sheetName, DescribeCurrentException()));
  } catch (...) {
  }
}

void CRecalculator::StoreResult(const CellAddress& cell, EErrorValue status,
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
        if (kind == storage::KindInteger) {
          memory_->SetInteger(cell, memory_->GetInteger(first), false);
        } else if (kind == storage::KindText) {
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
