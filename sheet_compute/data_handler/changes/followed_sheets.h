// CFollowedSheets: the sheets an action's change names, found again by their marks (SheetMark)
// wherever other sheets' insertions, deletions and moves have put them.
//
// An action names sheets by their numbers as they stood when it was made. The first time the
// worker applies one of its requests it takes the mark keys of the sheets standing at those
// numbers; every later request (a redo, an undo) is renamed to where those sheets stand when it is
// applied, or refused (ChangeFailed, nothing changed) while one of them is gone. A number naming
// no sheet at the first application (past the last sheet) is not followed: it stays as named.
// A run of sheets deleted or moved is followed while its sheets stand together in their order; an
// insertion of sheets is a place, and its undo follows the sheets it inserted (ForUndoOfKeys).
//
// Requests carry it in `CChangeRequestNode::followed`: a Do's requests through their action
// (IInternalSpreadsheetAction::FollowedSheets), an undo's, which carry no action, through a copy
// that CFollowingSheets attaches to the requests the undo queues (ForUndo: its refusal is its own).
//
// Threads: Follow on the worker only; the rest once the requests it went with were applied.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/reference_count.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {
class CSheetList;
}

namespace sheet::data_handler {

class CChangeRequestNode;

class CFollowedSheets final : public base::CReferenceCount {
 public:
  // The sheet numbers the change names (repeats and negative numbers are dropped).
  explicit CFollowedSheets(const std::vector<int32_t>& sheets);

  enum class EFound {
    Found,         // the request names the sheets where they stand now
    Gone,          // a sheet is gone: the request is refused
    GoneReported,  // the same, for a later request of an undo already refused: dropped silently
  };
  // Worker, before a request that carries it is applied: finds the sheets (the first time: takes
  // their keys) and renames the request's sheet numbers.
  EFound Follow(const storage::CSheetList& sheets, CChangeRequestNode& node);

  // Where the sheet named `named` stood at the last Follow; `named` itself when not followed.
  int32_t Now(int32_t named) const;
  storage::RangeList Now(storage::RangeList ranges) const;
  // Whether the last Follow found a sheet gone.
  bool Refused() const { return refused_.load(std::memory_order_acquire); }
  // A copy with the same keys and a refusal of its own, for the requests of one undo; with
  // `shift`, the undo names each sheet `shift` places from where the action named it (a move's
  // undo names the moved sheets where the move put them).
  base::RefPtr<CFollowedSheets> ForUndo(int32_t shift = 0) const;
  // The run of sheets first .. first + count - 1, as far as there are sheets when its keys are
  // taken.
  static base::RefPtr<CFollowedSheets> OfRun(int32_t first, int32_t count);
  // For the requests of one undo: the sheets named first, first + 1, ... are those of `keys`
  // (mark keys taken once they stood there, as an insertion leaves the sheets it inserted).
  static base::RefPtr<CFollowedSheets> ForUndoOfKeys(int32_t first,
                                                     const std::vector<uint64_t>& keys);

 private:
  CFollowedSheets() = default;
  // Renames the request's sheets from the names to their places now; false when a run of
  // sheets it deletes or moves no longer stands together (it is refused as if gone).
  bool Rename(CChangeRequestNode& node) const;
  // The run first .. first + count - 1 at its place now (first's), or nullopt when the followed
  // sheets of it no longer stand in a row in that order.
  std::optional<int32_t> RunNow(int32_t first, int32_t count) const;

  struct Followed {
    int32_t named = -1;
    uint64_t key = 0;  // 0: not followed
    int32_t now = -1;
  };
  std::vector<Followed> sheets_;
  bool keysTaken_ = false;
  // OfRun: the run, made into sheets_ when the keys are taken (count 0: none).
  int32_t runFirst_ = 0;
  int32_t runCount_ = 0;
  std::atomic<bool> refused_{false};
  bool forUndo_ = false;
  bool reported_ = false;  // an undo's copy: it refused a request already
};

// While it lives, the requests this thread queues without an action carry `followed` (null: none).
// The requests the worker queues while it applies them (inline mode) carry nothing.
class CFollowingSheets {
 public:
  explicit CFollowingSheets(CFollowedSheets* followed);
  ~CFollowingSheets();
  CFollowingSheets(const CFollowingSheets&) = delete;
  CFollowingSheets& operator=(const CFollowingSheets&) = delete;

  // The followed sheets this thread attaches now, null when none; Suspended clears it for its own
  // lifetime.
  static CFollowedSheets* Current();
  struct Suspended {
    Suspended();
    ~Suspended();
    CFollowedSheets* held;
  };

 private:
  CFollowedSheets* previous_;
};

}  // namespace sheet::data_handler
