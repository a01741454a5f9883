// CContentStorage: the host's calls and the background writer thread.
#include "storage/content_storage.h"

#include <algorithm>
#include <condition_variable>

#include "storage/content_io.h"

namespace sheet::storage {

// The stores are emptied before anything is read, so loaded records never mix with old content. A
// load that throws may already have filled some stores, so they are emptied again before the
// exception goes on to the caller.
EErrorValue CContentStorage::InitFromStorage() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  ContentLock lock(*storage_);
  memory_.ResetStores();
  try {
    CStorageLoader(memory_, *this).LoadContent();
  } catch (...) {
    memory_.ResetStores();
    // ResetStores marks the document modified, so the flag is cleared after it.
    memory_.SetModified(false);
    throw;
  }
  memory_.SetModified(false);
  return base::NoError;
}

EErrorValue CContentStorage::ResetContent() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  ContentLock lock(*storage_);
  CStorageLoader(memory_, *this).LoadJournal();
  return base::NoError;
}

std::vector<RefPtr<IActionData>> CContentStorage::ReadStoredJournal() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  ContentLock lock(*storage_);
  return CStorageLoader(memory_, *this).ReadJournal();
}

void CContentStorage::BeginStorageUpdate() {
  if (storage_) storage_->UpdateLock(1, true);
}

void CContentStorage::EndStorageUpdate() {
  if (storage_) storage_->UpdateLock(1, false);
}

void CContentStorage::WriteContent() {
  std::lock_guard storageLock(storageMutex_);
  CStorageWriter::WriteContent(memory_, *this);
}

bool CContentStorage::Save(bool commit) {
  if (!storage_) return false;
  std::lock_guard storageLock(storageMutex_);
  ContentLock lock(*storage_);
  if (!commit) {
    DiscardPendingWrites();
    return true;
  }
  if (!storage_->Commit()) {
    // DiscardPendingWrites takes the store mutex itself, so it must be called before that mutex is
    // locked here.
    DiscardPendingWrites();
    return false;
  }
  {
    QueuingMutex::scoped_lock storeLock(shared_.storeMutex);
    journalUncommitted_.clear();
    journalUncommittedBlocks_.clear();
    superseded_.clear();
  }
  memory_.SetModified(false);
  return true;
}

void CContentStorage::DiscardPendingWrites() {
  storage_->Discard();
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  std::vector<RefPtr<IActionData>>& records = journal_.Records();
  // Loaded records stand first and must not be written again, so what returns to the queue goes in
  // behind them and ahead of records queued since. With 2 loaded and 3 queued the position is 2;
  // min keeps it inside a shorter list.
  const auto at = records.begin() +
                  static_cast<std::ptrdiff_t>(std::min(journal_.LoadedCount(), records.size()));
  journalUncommitted_.insert(journalUncommitted_.end(), superseded_.begin(), superseded_.end());
  superseded_.clear();
  records.insert(at, journalUncommitted_.begin(), journalUncommitted_.end());
  journalUncommitted_.clear();
  for (int32_t number : journalUncommittedBlocks_) {
    CStringSlots& slots = strings_.Slots();
    // A slot may have changed since its block was written: numbers past the table, empty slots and
    // blocks that start at another number are passed over. The rest become dirty, so a later pass
    // writes them again.
    if (static_cast<size_t>(number) >= slots.Blocks().size()) continue;
    CStringBlock* block = slots.Blocks()[static_cast<size_t>(number)].get();
    if (block != nullptr && block->FirstNumber() == number) slots.MarkDirty(block, number);
  }
  journalUncommittedBlocks_.clear();
}

// With 2 loaded records among 5, the last 3 move to superseded_, behind those that writer passes
// had already written. They are kept because dropping the full write must bring them back into the
// queue.
void CContentStorage::SupersedeQueuedRecords() {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  std::vector<RefPtr<IActionData>>& records = journal_.Records();
  const auto queued = records.begin() +
                      static_cast<std::ptrdiff_t>(std::min(journal_.LoadedCount(), records.size()));
  superseded_.insert(superseded_.end(), journalUncommitted_.begin(), journalUncommitted_.end());
  journalUncommitted_.clear();
  superseded_.insert(superseded_.end(), queued, records.end());
  records.erase(queued, records.end());
}

bool CContentStorage::WriterPass() { return CStorageWriter::WriterPass(memory_, *this); }

void CContentStorage::StartWriterThread(std::chrono::milliseconds pause) {
  StopWriterThread();
  writerThread_ = std::jthread([this, pause](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    // The first pass runs even when a stop comes at once: what was queued before the start is
    // written.
    do {
      try {
        WriterPass();
      } catch (const std::exception&) {
        return;  // the writer ends; the queues stay for a full write
      }
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate is constantly false and nothing notifies, so the wait ends after the pause,
      // or early on a stop request. A stop during the wait ends the loop without another pass.
      wake.wait_for(lock, stop, pause, [] { return false; });
    } while (!stop.stop_requested());
  });
}

void CContentStorage::StopWriterThread() {
  if (!writerThread_.joinable()) return;
  writerThread_.request_stop();
  writerThread_.join();
}

}  // namespace sheet::storage
