// CContentStorage: the memory handler's link to an optional backing storage (the calculator
// program never sets one): load, full write, save, the stored journal and the background writer
// of journal records and changed string blocks.
//
// A load keeps what was stored as it was: every object at its stored id with its stored count,
// the holes of the tables (new objects fill them first), the string heap's blocks, free slots and
// hash index. It checks what it places (ids, slots, the ids that cells and objects hold, and a
// count below the holders found is raised to them, so that no object dies while held) and a load
// that does not check out leaves the memory handler empty. String blocks are read while loading;
// cell and row-property blocks keep their stored positions and are read through the cell store
// when their memory is first needed, which the load's check of the cells does for every block.
// A full write emits every store and remembers where each block went; Save makes those positions
// the stored ones (commit) or drops them. Failures throw XOVM 0xA0048210.
//
// Threads: the host calls while no change is applied; the writer thread runs WriterPass under
// the store mutex. The storage mutex serialises every use of the storage and is taken first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error_value.h"
#include "base/spreadsheet_thread.h"
#include "storage/backing/backing_storage.h"
#include "storage/cells/cell_store.h"
#include "storage/common/store_shared.h"
#include "storage/persistence/content_io.h"
#include "storage/persistence/content_parts.h"
#include "storage/persistence/journal_record_table.h"
#include "storage/strings/string_heap.h"

namespace sheet::storage {

class CContentStorage;

// The background writer: Run is one writer pass, then a pause (cut short by a stop) when the
// pass found nothing to write.
class CMemoryHandlerThreadTask final : public base::CSpreadsheetThreadTask {
 public:
  CMemoryHandlerThreadTask(CContentStorage& storage, std::chrono::milliseconds pause)
      : storage_(storage), pause_(pause) {}
  void Run() override;
  void RequestStop();

 private:
  CContentStorage& storage_;
  std::chrono::milliseconds pause_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

class CContentStorage final : public IStoredRecordCheck {
 public:
  explicit CContentStorage(const ContentParts& parts)
      : parts_(parts), shared_(parts.shared), journal_(parts.journal), strings_(parts.strings) {}
  ~CContentStorage() { StopWriterThread(); }
  CContentStorage(const CContentStorage&) = delete;
  CContentStorage& operator=(const CContentStorage&) = delete;

  // Blocks not read yet are read from the storage they are in before another one, or none,
  // takes its place: a write to the store, so the writer must be held off (the consistency
  // guard) while a content is in use. A damaged block goes along damaged (its cells still fail
  // every use, and full writes keep it so). InvalidArgument when a read failed for the moment:
  // the storage is not replaced, and nothing changes but the blocks read; a later call tries
  // again.
  base::EErrorValue SetStorage(RefPtr<IBackingStorage> storage);
  bool HasStorage() const { return storage_ != nullptr; }
  RefPtr<IBackingStorage> GetStorage() const { return storage_; }
  base::EErrorValue ReleaseStorage() { return SetStorage(nullptr); }

  // Replaces the content by the stored one (record source 0).
  base::EErrorValue InitFromStorage();
  // Lists the stored journal records (record source 1) first in the journal table, in place of
  // those an earlier call listed; the writer never writes them again.
  base::EErrorValue ResetContent();
  // The stored journal records, as ResetContent would list them, without changing anything.
  std::vector<RefPtr<IActionData>> ReadStoredJournal();
  void BeginStorageUpdate();
  void EndStorageUpdate();
  // Writes the whole content (mode 2). The journal records still queued for the writer are
  // written first, by a writer pass before the full write begins: the stored journal holds
  // every action in the order done whatever becomes of the write (committed, dropped, refused,
  // the process ending before its commit), and the records written while the write is pending
  // follow them. When the storage does not take them, it throws before any of the full write.
  // On a throw every written position is dropped.
  void WriteContent();
  // With `commit` the written positions become the stored ones; without, they are dropped.
  // Clears the modified flag. The host commits or drops its own state around it. A commit with
  // no full write finished since the last Save is refused (false, nothing changes): there are
  // no positions to take, and taking none would lose the stored ones.
  bool Save(bool commit);
  // One pass of the background writer: the queued journal records and the changed string blocks
  // (mode 1). False when nothing was pending (no stream is opened) or a write failed (the queues
  // are kept and nothing of the pass reaches the journal).
  bool WriterPass();
  // Starts the background writer (stopping one already running); the memory handler owns it.
  // Stopping it runs one last pass on the caller's thread.
  base::CSpreadsheetThread* StartWriterThread(
      std::chrono::milliseconds pause = std::chrono::milliseconds(50));
  void StopWriterThread();
  // Keeps a finished journal record: queued for the writer with a storage (its place in the
  // queue order returned; CActionJournal::QueueActionData), else dropped (-1).
  int64_t KeepActionData(RefPtr<IActionData> record, int64_t anchor = -1) {
    return storage_ ? journal_.QueueActionData(std::move(record), anchor) : -1;
  }
  // Whether the record kept at `place` surely reaches the journal that records kept now reach
  // (CActionJournal::HoldsActionData).
  bool HoldsActionData(int64_t place) const {
    return storage_ && place >= 0 && journal_.HoldsActionData(place);
  }
  // A stored cell block's records name only value kinds, strings, formula entries and range
  // sets that exist.
  bool RecordsValid(const unsigned char* records, int64_t count) const override {
    return StoredRecordsValid(parts_, records, count);
  }

 private:
  // Writes the queued journal records (a writer pass); throws when they stay queued.
  void WriteQueuedRecords();
  void DropWrittenOffsets();

  const ContentParts parts_;
  StoreShared& shared_;
  CActionJournal& journal_;
  CStringHeap& strings_;
  RefPtr<IBackingStorage> storage_;
  std::mutex storageMutex_;  // every use of storage_ (host calls and writer passes)
  std::unique_ptr<base::CSpreadsheetThread> writerThread_;
  CMemoryHandlerThreadTask* writerTask_ = nullptr;  // owned by writerThread_
  // A full write finished since the last Save.
  bool fullWritten_ = false;
  StoredBandSizes storedBands_;
};

}  // namespace sheet::storage
