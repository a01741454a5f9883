// The request nodes that travel through the change manager's queue.
//
// Every content change is one counted node; the queue holds one reference, the worker a second
// short-lived one while it applies the node. Long nodes (structural changes) count themselves
// in the manager's long-change counter from construction to destruction, so readers see a long
// change as running from the moment it is queued until its node is gone. A node may carry the
// action that caused it (counted); the worker calls the action's Backup just before applying it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cell_address.h"
#include "base/error_value.h"
#include "base/reference_count.h"
#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/changes/deleted_rows.h"
#include "data_handler/changes/followed_sheets.h"
#include "data_handler/changes/internal_action.h"
#include "data_handler/recalculation/precompiled_formula.h"
#include "formula/formula_rep.h"
#include "storage/interfaces/attribute_value.h"
#include "storage/interfaces/set_interfaces.h"
#include "storage/references/cell_range.h"
#include "storage/sets/set_tables.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::EErrorValue;
using base::RefPtr;
using storage::RangeList;

enum class ERequestType : int32_t {
  SetValue = 1,
  SetFormula = 2,
  UpdateFormula = 3,
  SheetNameChange = 4,
  SetFlag = 5,
  AddAttribute = 6,
  RemoveAttribute = 7,
  ReplaceAttribute = 8,
  SetSelectionFlags = 9,
  AddSelection = 10,
  // 11 is not used.
  TakeSnapShot = 12,
  InsertCells = 13,
  DeleteCells = 14,
  MoveCells = 15,
  ClearCells = 16,
  InsertSheets = 17,
  DeleteSheets = 18,
  MoveSheets = 19,
  PasteData = 20,
  RestoreData = 21,
  RestoreSelection = 22,
  Consistency = 23,
  JournalWrite = 24,
};

inline constexpr bool IsLongRequest(ERequestType t) {
  return static_cast<int32_t>(t) >= 12 && static_cast<int32_t>(t) <= 22;
}

class CChangeRequestNode : public base::CReferenceCount {
 public:
  virtual ERequestType GetType() const = 0;
  // The action that caused the request; null when the caller passed none.
  ActionRef action;
  // The sheets an undo's request follows (a Do's follow through its action); null: as named.
  RefPtr<CFollowedSheets> followed;
};

class CShortChangeRequestNode : public CChangeRequestNode {
 public:
  explicit CShortChangeRequestNode(const CellAddress& cell) : cell(cell) {}
  CellAddress cell;
};

class CLongChangeRequestNode : public CChangeRequestNode {
 public:
  explicit CLongChangeRequestNode(std::atomic<int32_t>& counter) : counter_(counter) {
    counter_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~CLongChangeRequestNode() override { counter_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::atomic<int32_t>& counter_;
};

// Value kinds carried by a set-value request: 1 text, 2 integer, any other a number kind.
inline constexpr uint32_t kKindText = 1;
inline constexpr uint32_t kKindInteger = 2;
inline constexpr uint32_t kKindNumber = 3;

// Flags bit 2 of a set-value or add-attribute request: leave an unmodified document unmodified.
inline constexpr int32_t kKeepUnmodifiedFlag = 0x4;

// Shift modes of the cell insert, delete and move requests.
inline constexpr int32_t kShiftRight = 0;  // whole columns, or a block whose cells move sideways
inline constexpr int32_t kShiftDown = 1;   // whole rows, or a block whose cells move vertically

// ---------------------------------------------------------------------------- short requests

class CSetValueRequestNode final : public CShortChangeRequestNode {
 public:
  using CShortChangeRequestNode::CShortChangeRequestNode;
  ERequestType GetType() const override { return ERequestType::SetValue; }
  double number = 0;
  int64_t integer = 0;
  std::u16string text;
  uint32_t kind = kKindNumber;
  int32_t flags = 0;
};

class CSetFormulaRequestNode final : public CShortChangeRequestNode {
 public:
  CSetFormulaRequestNode(const CellAddress& cell, std::u16string text)
      : CShortChangeRequestNode(cell), text(std::move(text)) {}
  ERequestType GetType() const override { return ERequestType::SetFormula; }
  std::u16string text;
  // The text compiled by the queuing thread; null when it was not. The worker takes it only
  // while it is still current, and else compiles the text itself.
  RefPtr<CPrecompiledFormula> precompiled;
};

class CUpdateFormulaRequestNode final : public CShortChangeRequestNode {
 public:
  CUpdateFormulaRequestNode(const CellAddress& cell, std::u16string text,
                            RefPtr<formula::CFormulaRep> formula)
      : CShortChangeRequestNode(cell), text(std::move(text)), formula(std::move(formula)) {}
  ERequestType GetType() const override { return ERequestType::UpdateFormula; }
  std::u16string text;
  RefPtr<formula::CFormulaRep> formula;
  bool unlink = true;
  EErrorValue status = base::NoError;
};

class CSheetNameChangeRequestNode final : public CChangeRequestNode {
 public:
  CSheetNameChangeRequestNode(int32_t sheet, std::u16string name)
      : sheet(sheet), name(std::move(name)) {}
  ERequestType GetType() const override { return ERequestType::SheetNameChange; }
  int32_t sheet;
  std::u16string name;
};

class CSetFlagRequestNode final : public CChangeRequestNode {
 public:
  CSetFlagRequestNode(int32_t mask, bool value) : mask(mask), value(value) {}
  ERequestType GetType() const override { return ERequestType::SetFlag; }
  int32_t mask;
  bool value;
};

// Where a request carries both a range list and a selection id, a non-zero id wins: the ranges
// used are that selection's, read when the request is applied.

class CAddAttributeRequestNode final : public CChangeRequestNode {
 public:
  CAddAttributeRequestNode(RangeList ranges, int32_t selectionId, std::u16string name,
                           RefPtr<storage::CAttributeValue> value, int32_t flags)
      : ranges(std::move(ranges)),
        selectionId(selectionId),
        name(std::move(name)),
        value(std::move(value)),
        flags(flags) {}
  ERequestType GetType() const override { return ERequestType::AddAttribute; }
  RangeList ranges;
  int32_t selectionId;
  std::u16string name;
  RefPtr<storage::CAttributeValue> value;
  int32_t flags;
};

class CRemoveAttributeRequestNode final : public CChangeRequestNode {
 public:
  CRemoveAttributeRequestNode(RangeList ranges, int32_t selectionId, std::u16string name)
      : ranges(std::move(ranges)), selectionId(selectionId), name(std::move(name)) {}
  ERequestType GetType() const override { return ERequestType::RemoveAttribute; }
  RangeList ranges;
  int32_t selectionId;
  std::u16string name;
};

class CReplaceAttributeRequestNode final : public CChangeRequestNode {
 public:
  CReplaceAttributeRequestNode(RangeList ranges, int32_t selectionId, std::u16string name,
                               const storage::CellOffset& offset,
                               std::vector<RefPtr<storage::IAttribute>> attributes)
      : ranges(std::move(ranges)),
        selectionId(selectionId),
        name(std::move(name)),
        offset(offset),
        attributes(std::move(attributes)) {}
  ERequestType GetType() const override { return ERequestType::ReplaceAttribute; }
  RangeList ranges;
  int32_t selectionId;
  std::u16string name;
  storage::CellOffset offset;
  std::vector<RefPtr<storage::IAttribute>> attributes;
};

class CSetSelectionFlagsRequestNode final : public CChangeRequestNode {
 public:
  CSetSelectionFlagsRequestNode(int32_t selectionId, int32_t flags)
      : selectionId(selectionId), flags(flags) {}
  ERequestType GetType() const override { return ERequestType::SetSelectionFlags; }
  RangeList ranges;  // always empty
  int32_t selectionId;
  int32_t flags;
};

class CAddSelectionRequestNode final : public CChangeRequestNode {
 public:
  CAddSelectionRequestNode(int32_t selectionId, bool clearFirst, RangeList ranges,
                           int32_t sourceSelectionId)
      : selectionId(selectionId),
        clearFirst(clearFirst),
        ranges(std::move(ranges)),
        sourceSelectionId(sourceSelectionId) {}
  ERequestType GetType() const override { return ERequestType::AddSelection; }
  int32_t selectionId;
  bool clearFirst;
  RangeList ranges;
  int32_t sourceSelectionId;  // 0: none, add `ranges` instead
};

// ---------------------------------------------------------------------------- long requests

class CClearCellsRequestNode : public CLongChangeRequestNode {
 public:
  CClearCellsRequestNode(std::atomic<int32_t>& counter, RangeList ranges, int32_t selectionId)
      : CLongChangeRequestNode(counter), ranges(std::move(ranges)), selectionId(selectionId) {}
  ERequestType GetType() const override { return ERequestType::ClearCells; }
  RangeList ranges;
  int32_t selectionId;
};

// Changes nothing itself: its action's Backup takes the snapshot when the worker reaches it.
class CTakeSnapShotRequestNode final : public CClearCellsRequestNode {
 public:
  using CClearCellsRequestNode::CClearCellsRequestNode;
  ERequestType GetType() const override { return ERequestType::TakeSnapShot; }
  RangeList secondRanges;  // empty when queued
};

class CInsertCellsRequestNode final : public CLongChangeRequestNode {
 public:
  CInsertCellsRequestNode(std::atomic<int32_t>& counter, int32_t shiftMode, RangeList ranges,
                          int32_t selectionId, RefPtr<IDataBackup> backup)
      : CLongChangeRequestNode(counter),
        shiftMode(shiftMode),
        ranges(std::move(ranges)),
        selectionId(selectionId),
        backup(std::move(backup)) {}
  ERequestType GetType() const override { return ERequestType::InsertCells; }
  int32_t shiftMode;
  RangeList ranges;
  int32_t selectionId;
  RefPtr<IDataBackup> backup;  // restored after the insertion; may be null
};

class CDeleteCellsRequestNode final : public CLongChangeRequestNode {
 public:
  CDeleteCellsRequestNode(std::atomic<int32_t>& counter, int32_t shiftMode, RangeList ranges,
                          int32_t selectionId, EDeletedRows rows)
      : CLongChangeRequestNode(counter),
        shiftMode(shiftMode),
        ranges(std::move(ranges)),
        selectionId(selectionId),
        rows(rows) {}
  ERequestType GetType() const override { return ERequestType::DeleteCells; }
  int32_t shiftMode;
  RangeList ranges;
  int32_t selectionId;
  EDeletedRows rows;
  // The undo of an insertion: the sheets whose cells the insertion moved.
  std::vector<LineEditedSheet> undoneInsertion;
};

class CMoveCellsRequestNode final : public CLongChangeRequestNode {
 public:
  CMoveCellsRequestNode(std::atomic<int32_t>& counter, int32_t shiftMode, RangeList ranges,
                        int32_t selectionId, const CellAddress& target)
      : CLongChangeRequestNode(counter),
        shiftMode(shiftMode),
        ranges(std::move(ranges)),
        selectionId(selectionId),
        target(target) {}
  ERequestType GetType() const override { return ERequestType::MoveCells; }
  int32_t shiftMode;
  RangeList ranges;
  int32_t selectionId;
  CellAddress target;
};

class CInsertSheetsRequestNode final : public CLongChangeRequestNode {
 public:
  CInsertSheetsRequestNode(std::atomic<int32_t>& counter, int32_t first, int32_t count,
                           RefPtr<IDataBackup> backup = nullptr, RewrittenFormulas formulas = {})
      : CLongChangeRequestNode(counter),
        first(first),
        count(count),
        backup(std::move(backup)),
        formulas(std::move(formulas)) {}
  ERequestType GetType() const override { return ERequestType::InsertSheets; }
  int32_t first;
  int32_t count;
  RefPtr<IDataBackup> backup;  // restored after the insertion; may be null
  // A deletion's undo: the formulas on the other sheets that it rewrote, given their texts back.
  RewrittenFormulas formulas;
};

class CDeleteSheetsRequestNode final : public CLongChangeRequestNode {
 public:
  CDeleteSheetsRequestNode(std::atomic<int32_t>& counter, int32_t first, int32_t count)
      : CLongChangeRequestNode(counter), first(first), count(count) {}
  ERequestType GetType() const override { return ERequestType::DeleteSheets; }
  int32_t first;
  int32_t count;
};

class CMoveSheetsRequestNode final : public CLongChangeRequestNode {
 public:
  CMoveSheetsRequestNode(std::atomic<int32_t>& counter, int32_t first, int32_t count,
                         int32_t target)
      : CLongChangeRequestNode(counter), first(first), count(count), target(target) {}
  ERequestType GetType() const override { return ERequestType::MoveSheets; }
  int32_t first;
  int32_t count;
  int32_t target;  // index of the first moved sheet once moved
};

class CPasteDataRequestNode final : public CLongChangeRequestNode {
 public:
  CPasteDataRequestNode(std::atomic<int32_t>& counter, const CellAddress& target, RangeList ranges,
                        RefPtr<IPasteSource> source)
      : CLongChangeRequestNode(counter),
        target(target),
        ranges(std::move(ranges)),
        source(std::move(source)) {}
  ERequestType GetType() const override { return ERequestType::PasteData; }
  CellAddress target;
  RangeList ranges;
  RefPtr<IPasteSource> source;  // may be null: nothing is pasted
};

class CRestoreDataRequestNode final : public CLongChangeRequestNode {
 public:
  CRestoreDataRequestNode(std::atomic<int32_t>& counter, RefPtr<IDataBackup> backup,
                          RewrittenFormulas formulas)
      : CLongChangeRequestNode(counter), backup(std::move(backup)), formulas(std::move(formulas)) {}
  ERequestType GetType() const override { return ERequestType::RestoreData; }
  RefPtr<IDataBackup> backup;
  // A deletion's undo: the formulas it rewrote, given back where the backup does not rebuild.
  RewrittenFormulas formulas;
};

class CRestoreSelectionRequestNode final : public CLongChangeRequestNode {
 public:
  CRestoreSelectionRequestNode(std::atomic<int32_t>& counter, RefPtr<ISelectionBackup> backup,
                               RefPtr<IDataBackup> after = nullptr)
      : CLongChangeRequestNode(counter), backup(std::move(backup)), after(std::move(after)) {}
  ERequestType GetType() const override { return ERequestType::RestoreSelection; }
  RefPtr<ISelectionBackup> backup;
  // May be null. The restore of data this one goes with: when that was refused, this one
  // changes nothing either.
  RefPtr<IDataBackup> after;
};

// The marker of a consistency guard. Its waiter sleeps on the marker's own condition; the
// worker wakes it (under the marker's mutex, so no wake-up is lost) whenever the marker may have
// become current.
class CConsistencyRequestNode final : public CChangeRequestNode {
 public:
  ERequestType GetType() const override { return ERequestType::Consistency; }
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex);
    condition.notify_all();
  }
  std::mutex mutex;
  std::condition_variable condition;
  std::thread::id owner = std::this_thread::get_id();
  // A recalculation point (CChangeManager::QueueRecalculationPoint): no guard holds it; the
  // worker takes it off the queue once no cell is pending and then sets `passed` (under mutex).
  bool passedByWorker = false;
  bool passed = false;
  // For a point: formulas reading this sheet or a later one wait for a later point.
  int32_t firstSheetToCome = INT32_MAX;
};

// A journal write that waits for the requests queued before it
// (CChangeRequests::QueueJournalWrite): the worker runs it in its turn, changes nothing else and
// takes it off the queue. It counts itself in `pending` from construction to destruction.
class CJournalWriteRequestNode final : public CChangeRequestNode {
 public:
  CJournalWriteRequestNode(std::function<void()> write, std::atomic<int32_t>& pending)
      : write_(std::move(write)), pending_(pending) {
    pending_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~CJournalWriteRequestNode() override { pending_.fetch_sub(1, std::memory_order_acq_rel); }
  ERequestType GetType() const override { return ERequestType::JournalWrite; }
  // Once; what the write throws stays here (the journal lacks its records, nothing else).
  void Run() {
    std::function<void()> write = std::move(write_);
    write_ = nullptr;
    if (!write) return;
    try {
      write();
    } catch (...) {
    }
  }

 private:
  std::function<void()> write_;
  std::atomic<int32_t>& pending_;
};

}  // namespace sheet::data_handler
