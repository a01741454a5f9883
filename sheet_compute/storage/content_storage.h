// CContentStorage: the memory handler's link to an optional backing storage (the calculator
// program never sets one): full write, commit, load, the stored journal and the background
// writer of journal records and changed string blocks.
//
// A full write emits every store; a load reads every record, checks each id, count, length and
// position against what the store holds, and rebuilds the content through the memory handler's
// own operations, so no stored count or id can make an object die while it is still used.
// Anything that does not check out refuses the load with a message and leaves the memory
// handler empty. Failures throw XOVM 0xA0048210.
//
// Threads: the host calls while no change is applied; the writer thread runs WriterPass. The
// storage mutex serialises every use of the storage and is taken before any other lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error_value.h"
#include "storage/action_journal.h"
#include "storage/backing_storage.h"
#include "storage/store_shared.h"
#include "storage/string_heap.h"

namespace sheet::storage {

class CMemoryHandler;

class CContentStorage {
 public:
  CContentStorage(CMemoryHandler& memory, StoreShared& shared, CActionJournal& journal,
                  CStringHeap& strings)
      : memory_(memory), shared_(shared), journal_(journal), strings_(strings) {}
  ~CContentStorage() { StopWriterThread(); }
  CContentStorage(const CContentStorage&) = delete;
  CContentStorage& operator=(const CContentStorage&) = delete;

  void SetStorage(RefPtr<IBackingStorage> storage) { storage_ = std::move(storage); }
  bool HasStorage() const { return storage_ != nullptr; }
  void ReleaseStorage() { storage_.reset(); }

  // Replaces the content by the committed full content.
  base::EErrorValue InitFromStorage();
  // Lists the committed journal records first in the journal table (in place of those an
  // earlier call listed); the writer never writes them again.
  base::EErrorValue ResetContent();
  // The records of the committed journal, as ResetContent would list them, read and checked
  // without changing anything.
  std::vector<RefPtr<IActionData>> ReadStoredJournal();
  void BeginStorageUpdate();
  void EndStorageUpdate();
  // Writes the whole content to the pending state; on a failed write the pending state is
  // dropped and the committed one stays as it was.
  void WriteContent();
  // With `commit`, makes the pending writes permanent (false when the storage refused: then
  // they are dropped and the document stays modified); without, drops them. Journal records and
  // string blocks that writer passes put in a dropped pending state are queued again.
  bool Save(bool commit);
  // One pass of the background writer: journal records and changed string blocks go to the
  // journal stream, all of a pass's records in one write. False when nothing was pending or the
  // storage refused a write (the queues are kept for the next pass).
  bool WriterPass();
  // Runs WriterPass every `pause` until StopWriterThread or destruction.
  void StartWriterThread(std::chrono::milliseconds pause);
  void StopWriterThread();
  // Keeps a finished journal record: queued for the writer with a storage, else dropped.
  void KeepActionData(RefPtr<IActionData> record) {
    if (storage_) journal_.QueueActionData(std::move(record));
  }

 private:
  friend class CStorageWriter;
  friend class CStorageLoader;
  // Drops the storage's pending state and queues again what writer passes had put in it and
  // the records a full write superseded.
  void DiscardPendingWrites();
  // Takes the journal records queued for the writer out of the queue: a full write holds their
  // changes. Under the store mutex.
  void SupersedeQueuedRecords();

  CMemoryHandler& memory_;
  StoreShared& shared_;
  CActionJournal& journal_;
  CStringHeap& strings_;
  RefPtr<IBackingStorage> storage_;
  std::mutex storageMutex_;  // every use of storage_ (host calls and writer passes)
  std::jthread writerThread_;
  // What writer passes wrote since the last commit; guarded by shared_.storeMutex.
  std::vector<RefPtr<IActionData>> journalUncommitted_;
  std::vector<int32_t> journalUncommittedBlocks_;
  // Queued records a full write took over, until its commit drops them.
  std::vector<RefPtr<IActionData>> superseded_;
  // Band sizes of the last loaded content.
  int32_t storedColumnBandWidth_ = 1;
  int32_t storedRowBandHeight_ = 1000;
};

}  // namespace sheet::storage
