// CActionJournal: the memory handler's journal records. A new record is handed to its action and
// kept nowhere; the table lists the records loaded from a backing storage's committed journal
// (first) and those queued for the background writer (after them), until a writer pass takes
// the queued ones.
//
// Threads: changes of the table take the store mutex; reads of the count and of single records
// take no lock (readers hold the consistency guard).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/common/store_shared.h"
#include "storage/common/stored_objects.h"

namespace sheet::storage {

class CActionJournal {
 public:
  explicit CActionJournal(StoreShared& shared) : shared_(shared) {}
  CActionJournal(const CActionJournal&) = delete;
  CActionJournal& operator=(const CActionJournal&) = delete;

  // A new record whose payload starts with the 4 bytes of `actionType`; not kept in the table.
  RefPtr<IActionData> AddActionData(int32_t actionType);
  int32_t GetActionDataCount() const { return static_cast<int32_t>(records_.size()); }
  // Null for an index outside the table.
  RefPtr<IActionData> GetActionData(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= records_.size()) return nullptr;
    return records_[index];
  }
  void ClearActionData();
  // Queues a record for the background writer (listed until written) and returns its place in
  // the order of queued records. With `anchor` (a place an earlier call returned), the record
  // first gets one more int32: how many records it lies after that one, counting itself (0 when
  // the table was cleared since, so that the anchor's record may never reach the journal).
  int64_t QueueActionData(RefPtr<IActionData> record, int64_t anchor = -1);
  // Whether the record queued at `place` surely joins the journal that records queued now join:
  // queued since the last clear, full write begun and storage switch (MarkJournalRestart).
  bool HoldsActionData(int64_t place) const;
  // A full write began or the storage was switched: records queued until now may not reach the
  // journal that the next records join.
  void MarkJournalRestart();
  // Drops the records a load listed; records queued for the writer stay.
  void DropLoadedActionData();

  // ---- the storage layer's view; under the store mutex
  std::vector<RefPtr<IActionData>>& Records() { return records_; }
  // How many leading records came from the committed journal (listed, never rewritten).
  size_t LoadedCount() const { return loaded_; }
  void SetLoadedCount(size_t count) { loaded_ = count; }

 private:
  StoreShared& shared_;
  std::vector<RefPtr<IActionData>> records_;  // changes under shared_.storeMutex
  size_t loaded_ = 0;                         // guarded by shared_.storeMutex
  int64_t queued_ = 0;                        // records ever queued; guarded likewise
  int64_t clearedAt_ = 0;                     // queued_ at the last clear; guarded likewise
  int64_t restartAt_ = 0;                     // queued_ at the last restart; guarded likewise
};

}  // namespace sheet::storage
