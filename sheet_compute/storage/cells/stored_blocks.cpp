#include "storage/cells/stored_blocks.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "base/xovm.h"
#include "storage/backing/backing_storage.h"
#include "storage/backing/storage_records.h"
#include "storage/cells/cell_record.h"
#include "storage/common/internal_error.h"
#include "storage/common/stored_limits.h"

namespace sheet::storage {
namespace {

constexpr int64_t kStoredRecordSize = sizeof(CellRecord);

[[noreturn]] void RefuseStoredBlock() { ThrowInternalError(u"Stored cell block out of bounds"); }
[[noreturn]] void BlockWriteFailed() {
  ThrowInternalError(u"Written data size != actual data size");
}

}  // namespace

void CStoredBlocks::PlaceLoadedBlock(const CellAddress& a, const SheetSize& size,
                                     RefPtr<CCellBlock> block) {
  if (a.sheet < 0 || a.sheet >= kStoredSheetLimit || a.column < 0 ||
      a.column >= kStoredColumnLimit || a.row < 0 || size.rows < 1 ||
      size.rows > kStoredRowLimit - a.row || size.columns != bands_.NewColumnBandWidth())
    RefuseStoredBlock();
  stamps_.StampStructure();
  sheets_.EnsureSheet(a.sheet);
  int32_t rb = bands_.FindRowBand(a.sheet, a.row);
  if (rb < 0) rb = bands_.AppendRowBandAt(a.sheet, a.row, size.rows);
  SheetRecord& sheet = *sheets_.GetSheetData(a.sheet);
  if (rb < 0 || sheet.rowBands[rb]->firstRow != a.row || BandRows(*sheet.rowBands[rb]) != size.rows)
    RefuseStoredBlock();
  const int32_t cb = bands_.AppendColumnBands(a.sheet, rb, a.column);
  if (cb < 0 || sheet.columnBands[cb].firstColumn != a.column) RefuseStoredBlock();
  sheet.rowBands[rb]->cellBlocks[cb] = std::move(block);
}

void CStoredBlocks::PlaceLoadedRowPropertyBlock(const CellAddress& a, const SheetSize& size,
                                                RefPtr<CRowPropertyBlock> block) {
  if (a.sheet < 0 || a.sheet >= sheets_.GetSheetCount() || a.row < 0 || size.rows < 1 ||
      size.rows > kStoredRowLimit - a.row || sheets_.GetSheetData(a.sheet) == nullptr ||
      RowPropertySizeOf(*sheets_.GetSheetData(a.sheet), a.column) <= 0)
    RefuseStoredBlock();
  stamps_.StampStructure();
  int32_t rb = bands_.FindRowBand(a.sheet, a.row);
  if (rb < 0) rb = bands_.AppendRowBandAt(a.sheet, a.row, size.rows);
  SheetRecord& sheet = *sheets_.GetSheetData(a.sheet);
  if (rb < 0 || sheet.rowBands[rb]->firstRow != a.row || BandRows(*sheet.rowBands[rb]) != size.rows)
    RefuseStoredBlock();
  AppendPropertySlots(*sheet.rowBands[rb], a.column);
  sheet.rowBands[rb]->propertyBlocks[a.column] = std::move(block);
}

void CStoredBlocks::WriteBlocks(IStorageDataStream& cells, IStorageDataStream& rowProperties,
                                IStorageRecordSink& sink) {
  std::vector<unsigned char> scratch;
  std::unique_ptr<unsigned char[]> kept;
  // The bytes of a stored block without memory, as they are stored: {bytes, length}. A read that
  // comes back short fails the write (the block is not marked: the next write reads again); a
  // stored size other than the block's marks it damaged, and so do records that name what does
  // not exist. A block whose stored size is wrong is lost whatever its bytes read: when they
  // cannot be read whole (a size claiming more than its stream holds reads short on every try)
  // it is carried as no bytes, damaged still, and never fails the write.
  const auto readStored = [&](IStoreBlock& block, int64_t size,
                              EBlockFamily family) -> std::pair<const unsigned char*, int64_t> {
    base::RefPtr<IStorageBlockStream> from =
        memory_.Storage() == nullptr
            ? nullptr
            : memory_.Storage()->OpenBlockStream(family, block.StorageStream());
    if (!from) BlockWriteFailed();
    const int64_t stored = from->GetStoredSize(block.StoredOffset());
    if (stored != size) block.MarkDamaged();
    // Records that failed their check name objects by the ids of the document they were stored
    // with; carried into this one they could come to name others: no bytes, as for no entry.
    if (stored <= 0 || (stored == size && block.IsDamaged())) return {nullptr, 0};
    if (stored != size) {
      // The size is the storage's claim: a damaged one can claim far more than it holds. The
      // buffer is left uninitialised, so only the pages the read fills cost anything.
      try {
        kept.reset(new unsigned char[static_cast<size_t>(stored)]);
      } catch (const std::bad_alloc&) {
        return {nullptr, 0};
      }
      if (from->Read(block.StoredOffset(), kept.get(), stored) != stored) return {nullptr, 0};
      return {kept.get(), stored};
    }
    scratch.resize(static_cast<size_t>(size));
    if (from->Read(block.StoredOffset(), scratch.data(), size) != size) BlockWriteFailed();
    if (!memory_.StoredBytesValid(family, scratch.data(), size)) {
      block.MarkDamaged();
      return {nullptr, 0};
    }
    return {scratch.data(), size};
  };
  // The block's bytes to `stream`: from its memory, or from where it is stored. A block never
  // stored and without memory has nothing to write. A damaged block is kept as it is stored,
  // damaged: every use of its cells still fails after a reload, and nothing reads them as empty.
  const auto write = [&](IStoreBlock& block, int64_t size, IStorageDataStream& stream,
                         EBlockFamily family) -> int64_t {
    const BlockMemory& memory = block.Memory();
    const unsigned char* bytes = nullptr;
    int64_t length = size;
    bool copied = false;
    // Copied by an earlier full write whose written offsets were not committed: first the
    // position the storage holds it at now.
    if (!memory.IsPresent() && size > 0 && size <= std::numeric_limits<int32_t>::max() &&
        !memory_.SettlePendingCopy(block, static_cast<int32_t>(size)))
      BlockWriteFailed();
    if (memory.IsPresent()) {
      if (static_cast<int64_t>(memory.Size()) != size) BlockWriteFailed();
      bytes = memory.Query();
      memory.Notify();  // the process heap never moves memory; the write below reads it
    } else if (block.StoredOffset() < 0) {
      // Never stored: nothing to write. Damaged bytes gone with their storage: no bytes, so
      // that the block is damaged again once loaded.
      if (!block.IsDamaged()) return -1;
      length = 0;
    } else {
      std::tie(bytes, length) = readStored(block, size, family);
      copied = bytes != nullptr && length == size && !block.IsDamaged();
    }
    const int64_t position = stream.NextPosition();
    if (position < 0 || position > std::numeric_limits<int32_t>::max() ||
        !stream.Write(position, bytes, length))
      BlockWriteFailed();
    block.SetWrittenOffset(static_cast<int32_t>(position));
    // Copied without being taken in: until the commit of the written offsets a read finds it at
    // its stored offset or, once the host committed this write, here.
    if (copied) {
      const PendingCopy copy{static_cast<int32_t>(position), StoredBytesFingerprint(bytes, size)};
      auto hold = CBlockMemorySource::HoldReads();
      block.SetPendingCopy(copy);
    }
    return position;
  };

  for (int32_t s = 0; s < sheets_.GetSheetCount(); ++s) {
    SheetRecord* sheet = sheets_.GetSheetData(s);
    // A sheet never written has no record, as a later record makes it again; the last one is
    // written as an empty sheet, or the stored document would have fewer sheets.
    if (sheet == nullptr && s + 1 < sheets_.GetSheetCount()) continue;
    CSheetDataLoader sheetRecord;
    sheetRecord.index = s;
    if (sheet == nullptr) {
      if (!sink.Put(sheetRecord)) BlockWriteFailed();
      continue;
    }
    sheetRecord.name = sheet->name;
    sheetRecord.rowPropertySizes = sheet->rowPropertySizes;
    if (!sink.Put(sheetRecord)) BlockWriteFailed();
    for (const auto& band : sheet->rowBands) {
      const int64_t rows = BandRows(*band);
      for (size_t c = 0; c < band->cellBlocks.size(); ++c) {
        CCellBlock* block = band->cellBlocks[c].get();
        if (block == nullptr) continue;
        if (c >= sheet->columnBands.size()) BlockWriteFailed();
        const ColumnBand& columns = sheet->columnBands[c];
        const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
        const int64_t position =
            write(*block, rows * width * kStoredRecordSize, cells, EBlockFamily::Cells);
        if (position < 0) continue;
        if (!sink.Put(CCellBlockLoader({s, columns.firstColumn, band->firstRow},
                                       static_cast<int32_t>(width), static_cast<int32_t>(rows),
                                       position)))
          BlockWriteFailed();
      }
      for (size_t k = 0; k < band->propertyBlocks.size(); ++k) {
        CRowPropertyBlock* block = band->propertyBlocks[k].get();
        const int64_t kindSize =
            k < sheet->rowPropertySizes.size() ? sheet->rowPropertySizes[k] : 0;
        if (block == nullptr || kindSize <= 0) continue;
        const int64_t position =
            write(*block, rows * kindSize, rowProperties, EBlockFamily::RowProperties);
        if (position < 0) continue;
        if (!sink.Put(CRowPropBlockLoader({s, static_cast<int32_t>(k), band->firstRow}, 1,
                                          static_cast<int32_t>(rows), position)))
          BlockWriteFailed();
      }
    }
  }
}

int32_t CStoredBlocks::ReadStoredBlocks() {
  int32_t unread = 0;
  std::vector<IStoreBlock*> read;
  std::vector<IStoreBlock*> damaged;
  const auto take = [&](IStoreBlock* block, int64_t size) {
    if (block == nullptr || block->Memory().IsPresent() || block->StoredOffset() < 0) return;
    bool present = false;
    if (size > 0 && size <= std::numeric_limits<int32_t>::max()) {
      try {
        present = memory_.TryMakeMemoryPresent(*block, static_cast<int32_t>(size));
      } catch (const base::XOVM&) {
        // no memory for it
      }
    }
    if (present) {
      read.push_back(block);
    } else if (block->IsDamaged()) {
      damaged.push_back(block);
    } else {
      ++unread;
    }
  };
  for (int32_t s = 0; s < sheets_.GetSheetCount(); ++s) {
    SheetRecord* sheet = sheets_.GetSheetData(s);
    if (sheet == nullptr) continue;
    for (const auto& band : sheet->rowBands) {
      const int64_t rows = BandRows(*band);
      for (size_t c = 0; c < band->cellBlocks.size() && c < sheet->columnBands.size(); ++c) {
        const ColumnBand& columns = sheet->columnBands[c];
        const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
        take(band->cellBlocks[c].get(), rows * width * kStoredRecordSize);
      }
      for (size_t k = 0; k < band->propertyBlocks.size(); ++k) {
        const int64_t kindSize =
            k < sheet->rowPropertySizes.size() ? sheet->rowPropertySizes[k] : 0;
        take(band->propertyBlocks[k].get(), rows * kindSize);
      }
    }
  }
  // The positions mean nothing in the next storage, once every block is in memory; until then
  // they are still where the blocks not read are.
  if (unread != 0) return unread;
  for (IStoreBlock* block : read) block->SetStoredOffset(-1, 0);
  for (IStoreBlock* block : damaged) block->LoseDamagedBytes();
  return 0;
}

void CStoredBlocks::ReadSheetBlocks(int32_t sheet, bool required, bool damagedStay) {
  SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr) return;
  const auto read = [&](IStoreBlock& block, int64_t size) {
    const int32_t bytes =
        size > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(size);
    if (damagedStay && bytes > 0) {
      if (memory_.TryMakeMemoryPresent(block, bytes) || CBlockMemorySource::IsUnreadable(block) ||
          !required)
        return;
      ThrowInternalError(u"Failed to load cell block into memory");
    }
    if (required) {
      memory_.MakeMemoryPresent(block, bytes);
    } else if (bytes > 0) {
      memory_.TryMakeMemoryPresent(block, bytes);
    }
  };
  for (const auto& band : record->rowBands) {
    const int64_t rows = BandRows(*band);
    for (size_t c = 0; c < band->cellBlocks.size() && c < record->columnBands.size(); ++c) {
      CCellBlock* block = band->cellBlocks[c].get();
      if (block == nullptr || block->Memory().IsPresent()) continue;
      const ColumnBand& columns = record->columnBands[c];
      const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
      read(*block, rows * width * kStoredRecordSize);
    }
    for (size_t k = 0; k < band->propertyBlocks.size(); ++k) {
      CRowPropertyBlock* block = band->propertyBlocks[k].get();
      const int64_t kindSize =
          k < record->rowPropertySizes.size() ? record->rowPropertySizes[k] : 0;
      if (block == nullptr || block->Memory().IsPresent() || kindSize <= 0) continue;
      read(*block, rows * kindSize);
    }
  }
}

std::vector<CStoredBlocks::UnreadableBlock> CStoredBlocks::UnreadableBlocksIn(
    const CellRange& range) {
  std::vector<UnreadableBlock> found;
  SheetRecord* record = sheets_.GetSheetData(range.sheet);
  if (record == nullptr || range.rowCount == 0 || range.columnCount == 0) return found;
  const int64_t lastRow = range.LastRow();
  const int64_t lastColumn = range.LastColumn();
  for (const auto& band : record->rowBands) {
    if (band->lastRow < range.row || band->firstRow > lastRow) continue;
    const int64_t rows = BandRows(*band);
    for (size_t c = 0; c < band->cellBlocks.size() && c < record->columnBands.size(); ++c) {
      CCellBlock* block = band->cellBlocks[c].get();
      const ColumnBand& columns = record->columnBands[c];
      if (block == nullptr || block->Memory().IsPresent() || columns.lastColumn < range.column ||
          columns.firstColumn > lastColumn)
        continue;
      const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
      const int64_t bytes = rows * width * kStoredRecordSize;
      if (bytes > 0 && bytes <= std::numeric_limits<int32_t>::max() &&
          memory_.TryMakeMemoryPresent(*block, static_cast<int32_t>(bytes)))
        continue;
      found.push_back({{range.sheet, columns.firstColumn, band->firstRow,
                        static_cast<int32_t>(width), static_cast<int32_t>(rows)},
                       block->IsDamaged()});
    }
  }
  return found;
}

bool CStoredBlocks::HoldsLostCell(const CellAddress& cell) const {
  const SheetRecord* record = sheets_.GetSheetData(cell.sheet);
  if (record == nullptr) return false;
  const int32_t rb = RowBandHolding(*record, cell.row);
  const int32_t cb = ColumnBandHolding(*record, cell.column);
  if (rb < 0 || cb < 0) return false;
  const RowBandRecord& band = *record->rowBands[static_cast<size_t>(rb)];
  if (static_cast<size_t>(cb) >= band.cellBlocks.size()) return false;
  CCellBlock* block = band.cellBlocks[static_cast<size_t>(cb)].get();
  return block != nullptr && CBlockMemorySource::IsUnreadable(*block);
}

void CStoredBlocks::DropCellBlock(const CellRange& area) {
  SheetRecord* record = sheets_.GetSheetData(area.sheet);
  if (record == nullptr) return;
  const int32_t rb = RowBandHolding(*record, area.row);
  const int32_t cb = ColumnBandHolding(*record, area.column);
  if (rb < 0 || cb < 0) return;
  RowBandRecord& band = *record->rowBands[static_cast<size_t>(rb)];
  if (static_cast<size_t>(cb) >= band.cellBlocks.size()) return;
  band.cellBlocks[static_cast<size_t>(cb)] = nullptr;
  caches_.ResetAll();
}

void CStoredBlocks::CommitWrittenOffsets(bool commit) {
  // No block is read while its position and its pending copy change.
  auto hold = CBlockMemorySource::HoldReads();
  // A dropped write keeps the pending copies: whether the host committed it is not known for
  // sure (a later write that failed drops the offsets of one the host may have committed), and a
  // copy only names where the bytes may be.
  const auto settle = [commit](IStoreBlock* block) {
    if (block == nullptr) return;
    if (commit) {
      block->SetStoredOffset(block->WrittenOffset(), 0);
      block->SetPendingCopy({});
    }
    block->SetWrittenOffset(-1);
  };
  for (int32_t s = 0; s < sheets_.GetSheetCount(); ++s) {
    SheetRecord* sheet = sheets_.GetSheetData(s);
    if (sheet == nullptr) continue;
    for (const auto& band : sheet->rowBands) {
      for (const auto& block : band->cellBlocks) settle(block.get());
      for (const auto& block : band->propertyBlocks) settle(block.get());
    }
  }
}

}  // namespace sheet::storage
