// The full writer, the writer pass and the loader of the content storage: each works on the
// memory handler's parts and one backing storage, and knows nothing of the content storage that
// runs it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "storage/backing/backing_storage.h"
#include "storage/cells/cell_store.h"
#include "storage/common/internal_error.h"
#include "storage/common/stored_limits.h"
#include "storage/persistence/content_parts.h"
#include "storage/strings/string_block.h"

namespace sheet::storage {

inline constexpr int32_t kStringBlockSize = CStringBlock::kSize;

[[noreturn]] inline void Refuse(const char16_t* message) { ThrowInternalError(message); }

// The band sizes of the stored cells: taken from the storage by a load, written back by a full
// write.
struct StoredBandSizes {
  int32_t columnWidth = 1;
  int32_t rowHeight = 1000;
};

// A stored cell block's records name only value kinds, strings, formula entries and range sets
// that exist.
bool StoredRecordsValid(const ContentParts& parts, const unsigned char* records, int64_t count);

class CStorageWriter {
 public:
  CStorageWriter(const ContentParts& parts, IBackingStorage& storage, StoredBandSizes& bands)
      : parts_(parts), storage_(storage), bands_(bands) {}
  void WriteContent();
  bool WriterPass();

 private:
  void WriteStringBlocks(IStorageDataStream& strings, IStorageRecordSink& sink);
  void WriteTables(IStorageRecordSink& sink);

  const ContentParts& parts_;
  IBackingStorage& storage_;
  StoredBandSizes& bands_;
};

class CStorageLoader {
 public:
  CStorageLoader(const ContentParts& parts, IBackingStorage& storage, StoredBandSizes& bands)
      : parts_(parts), storage_(storage), bands_(bands) {}
  // Reads the records of a record source: selector 0 is the content, loaded into the emptied
  // memory handler (nothing is returned); selector 1 the journal, whose records are returned.
  std::vector<RefPtr<IActionData>> LoadRecords(int32_t selector);

 private:
  void LoadContent();
  std::vector<RefPtr<IActionData>> ReadJournal();
  void Take(IStorageData& record);
  void PlaceStringBlock(const CStringBlockLoader& record);
  // Places the stored cell and row-property blocks, unread, rebuilding their row bands.
  void PlaceBlocks();
  void PlaceStrings();
  void CheckHeldIds();
  // Reads every placed block, checks its cells, links formula cells and counts holders.
  void CheckCells();
  // Gives an entry the cells of its stored area set.
  void LinkStoredCells(CFormulaData& entry);
  // Every stored area set of formula cells holds exactly the cells found with the formula.
  void CheckStoredCellCounts();
  void RaiseCountsToHolders();

  const ContentParts& parts_;
  IBackingStorage& storage_;
  StoredBandSizes& bands_;
  std::vector<RefPtr<CCellBlockLoader>> cellBlocks_;
  std::vector<RefPtr<CRowPropBlockLoader>> rowPropBlocks_;
  std::vector<RefPtr<CStringRecord>> strings_;
  RefPtr<CStringDataMapLoader> stringMap_;
  int32_t freeSlotHead_ = -1;
  // Holders found, by id.
  std::map<int32_t, int32_t> stringHolders_;
  std::map<int32_t, int32_t> formulaHolders_;
  std::map<int32_t, int32_t> rangeSetHolders_;
  std::map<int32_t, int32_t> areaSetHolders_;
  // Cells of the stored area set of each formula entry that has one, by formula id.
  std::map<int32_t, int64_t> storedFormulaCells_;
};

}  // namespace sheet::storage
