#include "data_handler/recalculation/recalculator.h"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "base/ovm_string.h"
#include "data_handler/changes/change_request.h"
#include "data_handler/recalculation/reset_scratch.h"
#include "storage/cell_reference.h"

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
  const std::vector<CellAddress> roots = pending_.TakeRoots();
  std::vector<CellAddress>& order = expandOrder_;
  order.clear();
  graph_.CollectDependentsInto(roots, order);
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
    if (!rootSet.Contains(cell)) memory_->MarkForCalculation(cell);
    queued.push_back(cell);
  }
  pending_.AppendAll(queued);
  graph_.ReleaseDependentsScratch();
  rootSet.Clear();
  ResetScratch(order);
}

void CRecalculator::AbandonPartialEvaluations() {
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
  if (pending_.HasRoots()) {
    ExpandRoots();
    return std::nullopt;
  }
  KeepUnmodified keep(*memory_);
  CellAddress cell;
  if (!pending_.PopFront(cell)) return std::nullopt;
  RefPtr<CFormulaRep> formula = graph_.FormulaOf(cell);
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
    QueuingRwMutex::scoped_lock lock(structureLock_, true);
    memory_->SetError(cell, base::ErrorValue);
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
