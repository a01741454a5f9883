// The full writer and the loader of CContentStorage, and the stream format they share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/content_storage.h"
#include "storage/internal_error.h"
#include "storage/memory_handler.h"
#include "storage/record_stream.h"
#include "storage/stored_limits.h"

namespace sheet::storage {

inline constexpr int32_t kVersion = 1;
inline constexpr int32_t kControlHeaderWords =
    6;  // magic, version, flags, band width, band height, string block size
inline constexpr int32_t kJournalHeaderWords = 2;  // magic, version
// Tied to the string heap's own block size, so that the stream format and memory cannot disagree.
inline constexpr int32_t kStringBlockSize = CStringBlock::kSize;
// Bounds of what a load accepts: the largest document it rebuilds.
inline constexpr int32_t kMaxSheets = kStoredSheetLimit;
inline constexpr int32_t kColumnLimit = kStoredColumnLimit;
inline constexpr int32_t kRowLimit = kStoredRowLimit;
// Kept in 64 bits so that a width times height can be compared with it unwrapped: 65536 columns by
// 16777216 rows is 2^40 cells, far beyond int32_t.
inline constexpr int64_t kMaxBlockCells = int64_t{1} << 20;
inline constexpr int32_t kMaxRowPropertySize = 1 << 16;
inline constexpr int32_t kMaxSelectionId = 1 << 16;
inline constexpr int32_t kMaxStringBlocks = 1 << 16;

[[noreturn]] inline void Refuse(const char16_t* message) { ThrowInternalError(message); }

// Pairs the two UpdateLock calls by scope, so an exception such as one from Refuse still unlocks.
// If the locking call itself throws, the destructor does not run and no unlock is sent. A copy
// would unlock twice, hence the deleted copies. The storage must outlive the lock.
class ContentLock {
 public:
  explicit ContentLock(IBackingStorage& storage) : storage_(storage) {
    storage_.UpdateLock(0, true);
  }
  ~ContentLock() { storage_.UpdateLock(0, false); }
  ContentLock(const ContentLock&) = delete;
  ContentLock& operator=(const ContentLock&) = delete;

 private:
  IBackingStorage& storage_;
};

// A string or attribute value read from storage, before it is interned.
struct StoredValue {
  bool isText = false;
  std::u16string text;
  std::vector<unsigned char> bytes;
};

class CStorageWriter {
 public:
  static void WriteContent(CMemoryHandler& mh, CContentStorage& content);
  static bool WriterPass(CMemoryHandler& mh, CContentStorage& content);

 private:
  static void WriteBlocks(CMemoryHandler& mh, IBackingStorage& storage, CRecordSink& sink);
};

class CStorageLoader {
 public:
  // Dereferences content.storage_ at once, so the content must already have its storage. The
  // loader keeps only references: the handler, the content and the storage must all outlive it.
  CStorageLoader(CMemoryHandler& mh, CContentStorage& content)
      : mh_(mh), content_(content), storage_(*content.storage_) {}
  void LoadContent();
  // The journal records of the committed journal, after every record of it checked out.
  std::vector<RefPtr<IActionData>> ReadJournal();
  void LoadJournal();

 private:
  void Classify(const RecordStream& stream);
  std::vector<unsigned char> ReadStringBlock(const CStringBlockLoader& record);
  void ReadStringBlocks();
  void ReadStrings();
  const StoredValue& Value(int32_t id) const;
  const std::u16string& Text(int32_t id) const;
  int32_t Intern(const StoredValue& value);
  const RangeList& AreaSetRanges(int32_t id) const;
  void ApplySheets();
  void ApplyCellBlock(const CCellBlockLoader& record);
  void ApplyRowPropBlock(const CRowPropBlockLoader& record);
  void ApplyAttributes();
  void ApplySelections();

  CMemoryHandler& mh_;
  CContentStorage& content_;
  IBackingStorage& storage_;
  std::vector<int32_t> header_;
  // The counted pointers here and below keep each gathered record alive until the loader drops it,
  // whoever else lets go.
  std::vector<RefPtr<CSheetDataLoader>> sheets_;
  std::vector<RefPtr<CCellBlockLoader>> cellBlocks_;
  std::vector<RefPtr<CRowPropBlockLoader>> rowPropBlocks_;
  std::vector<RefPtr<CStringBlockLoader>> stringBlockRecords_;
  // The sorted keys allow finding the block that covers a number: it can only be the one with the
  // largest key not above that number.
  std::map<int32_t, std::vector<unsigned char>> stringBlocks_;  // first number -> bytes
  std::map<int32_t, RefPtr<CStringRecord>> stringRecords_;
  // Adding entries to a std::map moves none of the others, so a reference to one value survives
  // later insertions.
  std::map<int32_t, StoredValue> strings_;
  std::map<int32_t, RefPtr<CFormulaRecord>> formulas_;
  std::map<int32_t, RefPtr<CAreaSetRecord>> areaSets_;
  std::map<int32_t, RefPtr<CRangeSetRecord>> rangeSets_;
  std::map<int32_t, RefPtr<CSelectionRecord>> selections_;
  // Unlike the maps above, a vector keeps arrival order and does not reject duplicates.
  std::vector<RefPtr<CAttributeRecord>> attributes_;
  std::vector<RefPtr<CStringDataMapLoader>> stringMaps_;
  std::vector<RefPtr<CActionRecord>> actions_;
};

}  // namespace sheet::storage
