// CContentStorage: the host's calls, the save and the background writer thread.
#include "storage/persistence/content_storage.h"

#include <algorithm>
#include <atomic>

namespace sheet::storage {

void CMemoryHandlerThreadTask::Run() {
  if (storage_.WriterPass()) return;
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, pause_, [this] { return stop_; });
}

void CMemoryHandlerThreadTask::RequestStop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  wake_.notify_all();
}

EErrorValue CContentStorage::SetStorage(RefPtr<IBackingStorage> storage) {
  // A block left behind would be lost to every later save: the switch waits for all of them.
  if (storage_ && storage != storage_ && parts_.cells.HasStore() &&
      parts_.cells.Store().Stored().ReadStoredBlocks() != 0)
    return base::InvalidArgument;
  if (storage != storage_) journal_.MarkJournalRestart();
  storage_ = std::move(storage);
  if (parts_.cells.HasStore()) {
    parts_.cells.Store().MemorySource().SetStorage(storage_.get());
    parts_.cells.Store().MemorySource().SetStoredRecordCheck(storage_ ? this : nullptr);
  }
  return base::NoError;
}

EErrorValue CContentStorage::InitFromStorage() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  storage_->UpdateLock(0, true);
  parts_.ResetStores();
  fullWritten_ = false;
  try {
    CStorageLoader(parts_, *storage_, storedBands_).LoadRecords(0);
  } catch (...) {
    parts_.ResetStores();
    shared_.modified.store(false, std::memory_order_relaxed);
    throw;
  }
  shared_.modified.store(false, std::memory_order_relaxed);
  return base::NoError;
}

EErrorValue CContentStorage::ResetContent() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  std::vector<RefPtr<IActionData>> loaded =
      CStorageLoader(parts_, *storage_, storedBands_).LoadRecords(1);
  {
    QueuingMutex::scoped_lock lock(shared_.storeMutex);
    // A second load replaces what the first listed; records queued since stay behind them.
    std::vector<RefPtr<IActionData>>& records = journal_.Records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                         journal_.LoadedCount(), records.size())));
    records.insert(records.begin(), loaded.begin(), loaded.end());
    journal_.SetLoadedCount(loaded.size());
  }
  shared_.modified.store(false, std::memory_order_relaxed);
  return base::NoError;
}

std::vector<RefPtr<IActionData>> CContentStorage::ReadStoredJournal() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  return CStorageLoader(parts_, *storage_, storedBands_).LoadRecords(1);
}

void CContentStorage::BeginStorageUpdate() {
  if (storage_) storage_->UpdateLock(1, true);
}

void CContentStorage::EndStorageUpdate() {
  if (!storage_) return;
  storage_->UpdateLock(0, false);
  storage_->UpdateLock(1, false);
}

void CContentStorage::WriteContent() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  storage_->UpdateLock(0, true);
  fullWritten_ = false;
  journal_.MarkJournalRestart();
  // A full write holds the changes of the records queued before it, yet may be dropped, refused
  // or cut short by the process ending: those records reach the stored journal first, ahead of
  // every record written while the write is pending (which the pending content's journal gets
  // too).
  WriteQueuedRecords();
  try {
    CStorageWriter(parts_, *storage_, storedBands_).WriteContent();
  } catch (...) {
    DropWrittenOffsets();
    throw;
  }
  fullWritten_ = true;
}

bool CContentStorage::Save(bool commit) {
  std::lock_guard storageLock(storageMutex_);
  if (commit && !fullWritten_) return false;
  fullWritten_ = false;
  if (storage_) storage_->UpdateLock(0, true);
  if (parts_.cells.HasStore()) parts_.cells.Store().CommitWrittenOffsets(commit);
  {
    QueuingMutex::scoped_lock lock(shared_.storeMutex);
    const std::vector<RefPtr<CStringBlock>>& blocks = strings_.Slots().Blocks();
    for (size_t n = 0; n < blocks.size(); ++n) {
      CStringBlock* block = blocks[n].get();
      if (block == nullptr || block->FirstNumber() != static_cast<int32_t>(n)) continue;
      if (commit) block->SetStoredOffset(block->WrittenOffset(), 0);
      block->SetWrittenOffset(-1);
    }
  }
  shared_.modified.store(false, std::memory_order_relaxed);
  return true;
}

void CContentStorage::DropWrittenOffsets() {
  if (parts_.cells.HasStore()) parts_.cells.Store().CommitWrittenOffsets(false);
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  for (const RefPtr<CStringBlock>& block : strings_.Slots().Blocks())
    if (block) block->SetWrittenOffset(-1);
}

void CContentStorage::WriteQueuedRecords() {
  const auto queued = [this] {
    QueuingMutex::scoped_lock lock(shared_.storeMutex);
    return journal_.Records().size() > journal_.LoadedCount();
  };
  if (!queued()) return;
  CStorageWriter(parts_, *storage_, storedBands_).WriterPass();
  // A failed pass writes nothing of itself and keeps its queues.
  if (queued()) Refuse(u"Written data size != actual data size");
}

bool CContentStorage::WriterPass() {
  std::lock_guard storageLock(storageMutex_);
  // Without a storage there is nowhere to write: what is pending waits for one.
  if (!storage_) return false;
  return CStorageWriter(parts_, *storage_, storedBands_).WriterPass();
}

base::CSpreadsheetThread* CContentStorage::StartWriterThread(std::chrono::milliseconds pause) {
  StopWriterThread();
  auto task = std::make_unique<CMemoryHandlerThreadTask>(*this, pause);
  writerTask_ = task.get();
  writerThread_ = std::make_unique<base::CSpreadsheetThread>();
  writerThread_->Start(std::move(task));
  return writerThread_.get();
}

void CContentStorage::StopWriterThread() {
  if (!writerThread_) return;
  writerTask_->RequestStop();
  writerThread_->Stop();
  writerThread_.reset();
  writerTask_ = nullptr;
  // A last pass: what was queued before the stop is written.
  try {
    WriterPass();
  } catch (const std::exception&) {
    // the queues stay for a full write
  }
}

}  // namespace sheet::storage
