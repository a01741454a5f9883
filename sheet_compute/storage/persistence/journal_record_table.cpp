// CActionJournal and its records.
#include "storage/persistence/journal_record_table.h"

#include <algorithm>
#include <cstring>

namespace sheet::storage {

// Builds journal records as growing byte buffers and keeps the table where loaded records precede
// queued ones. Each queued record takes its place number from queued_, which only grows, so
// comparing a place with clearedAt_ or restartAt_ tells whether a clear or restart came after it.
// Table changes run under the store mutex.
void CActionData::Append(int32_t size, const void* bytes) {
  if (size <= 0 || bytes == nullptr) return;
  const auto* p = static_cast<const unsigned char*>(bytes);
  bytes_.insert(bytes_.end(), p, p + size);
}

void CActionData::CopyTo(void* destination) const {
  if (destination != nullptr && !bytes_.empty())
    std::memcpy(destination, bytes_.data(), bytes_.size());
}

RefPtr<IActionData> CActionJournal::AddActionData(int32_t actionType) {
  RefPtr<IActionData> record = base::MakeRef<CActionData>();
  record->Append(sizeof actionType, &actionType);
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  shared_.MarkModified();
  return record;
}

void CActionJournal::ClearActionData() {
  // Declared outside the locked block, so the table's references are released only after the mutex
  // is free.
  std::vector<RefPtr<IActionData>> dropped;
  {
    QueuingMutex::scoped_lock lock(shared_.storeMutex);
    shared_.MarkModified();
    dropped.swap(records_);
    loaded_ = 0;
    clearedAt_ = queued_;
  }
}

int64_t CActionJournal::QueueActionData(RefPtr<IActionData> record, int64_t anchor) {
  if (!record) return -1;
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  if (anchor >= 0) {
    // With queued_ at 7, anchor 5 gives 2; an anchor from before the last clear gives 0.
    const int64_t after = anchor >= clearedAt_ && anchor < queued_ ? queued_ - anchor : 0;
    const auto distance = static_cast<uint32_t>(std::min<int64_t>(after, INT32_MAX));
    const uint8_t bytes[4] = {static_cast<uint8_t>(distance), static_cast<uint8_t>(distance >> 8),
                              static_cast<uint8_t>(distance >> 16),
                              static_cast<uint8_t>(distance >> 24)};
    // Appended before the record is listed, lowest byte first: 300 becomes 2C 01 00 00.
    record->Append(sizeof bytes, bytes);
  }
  records_.push_back(std::move(record));
  shared_.MarkModified();
  return queued_++;
}

bool CActionJournal::HoldsActionData(int64_t place) const {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  // Cleared at 4, restarted at 6 and queued_ at 9, places 6 to 8 qualify.
  return place >= std::max(clearedAt_, restartAt_) && place < queued_;
}

void CActionJournal::MarkJournalRestart() {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  restartAt_ = queued_;
}

void CActionJournal::DropLoadedActionData() {
  std::vector<RefPtr<IActionData>> dropped;
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  const auto end =
      records_.begin() + static_cast<std::ptrdiff_t>(std::min(loaded_, records_.size()));
  // These copies keep the records alive through the erase; declared before the lock, they are
  // released after it.
  dropped.assign(records_.begin(), end);
  records_.erase(records_.begin(), end);
  loaded_ = 0;
  shared_.MarkModified();
}

}  // namespace sheet::storage
