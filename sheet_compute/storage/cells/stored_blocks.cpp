#include "storage/cells/stored_blocks.h"

#include <cstddef>
#include <limits>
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
  // The block's bytes to `stream`: from its memory, or read back from where it is stored. A
  // block never stored and without memory has nothing to write.
  const auto write = [&](IStoreBlock& block, int64_t size, IStorageDataStream& stream,
                         EBlockFamily family) -> int64_t {
    const BlockMemory& memory = block.Memory();
    const unsigned char* bytes = nullptr;
    if (memory.IsPresent()) {
      if (static_cast<int64_t>(memory.Size()) != size) BlockWriteFailed();
      bytes = memory.Query();
      memory.Notify();  // the process heap never moves memory; the write below reads it
    } else {
      if (block.StoredOffset() < 0) return -1;
      // Bytes that cannot be taken in are not written again: their cells are lost already,
      // and every use of them told so.
      if (CBlockMemorySource::IsUnreadable(block)) return -1;
      base::RefPtr<IStorageBlockStream> from =
          memory_.Storage() == nullptr
              ? nullptr
              : memory_.Storage()->OpenBlockStream(family, block.StorageStream());
      scratch.resize(static_cast<size_t>(size));
      if (!from || from->GetStoredSize(block.StoredOffset()) != size ||
          from->Read(block.StoredOffset(), scratch.data(), size) != size) {
        // Found damaged here: this write fails and tells the host; later ones leave it out.
        block.SetStoredOffset(block.StoredOffset(), CBlockMemorySource::kUnreadableStream);
        BlockWriteFailed();
      }
      bytes = scratch.data();
    }
    const int64_t position = stream.NextPosition();
    if (position < 0 || position > std::numeric_limits<int32_t>::max() ||
        !stream.Write(position, bytes, size))
      BlockWriteFailed();
    block.SetWrittenOffset(static_cast<int32_t>(position));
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
  int32_t unreadable = 0;
  const auto read = [&](IStoreBlock* block, int64_t size) {
    if (block == nullptr || block->Memory().IsPresent() || block->StoredOffset() < 0) return;
    bool present = false;
    if (size > 0 && size <= std::numeric_limits<int32_t>::max()) {
      try {
        present = memory_.TryMakeMemoryPresent(*block, static_cast<int32_t>(size));
      } catch (const base::XOVM&) {
        // no memory for it
      }
    }
    // A block that cannot be read is left behind: every use fails, and full writes leave it
    // out rather than read another storage at its position.
    block->SetStoredOffset(present ? -1 : block->StoredOffset(),
                           present ? 0 : CBlockMemorySource::kUnreadableStream);
    if (!present) ++unreadable;
  };
  for (int32_t s = 0; s < sheets_.GetSheetCount(); ++s) {
    SheetRecord* sheet = sheets_.GetSheetData(s);
    if (sheet == nullptr) continue;
    for (const auto& band : sheet->rowBands) {
      const int64_t rows = BandRows(*band);
      for (size_t c = 0; c < band->cellBlocks.size() && c < sheet->columnBands.size(); ++c) {
        const ColumnBand& columns = sheet->columnBands[c];
        const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
        read(band->cellBlocks[c].get(), rows * width * kStoredRecordSize);
      }
      for (size_t k = 0; k < band->propertyBlocks.size(); ++k) {
        const int64_t kindSize =
            k < sheet->rowPropertySizes.size() ? sheet->rowPropertySizes[k] : 0;
        read(band->propertyBlocks[k].get(), rows * kindSize);
      }
    }
  }
  return unreadable;
}

void CStoredBlocks::ReadSheetBlocks(int32_t sheet, bool required) {
  SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr) return;
  const auto read = [&](IStoreBlock& block, int64_t size) {
    const int32_t bytes =
        size > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(size);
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

void CStoredBlocks::CommitWrittenOffsets(bool commit) {
  const auto settle = [commit](IStoreBlock* block) {
    if (block == nullptr) return;
    if (commit) block->SetStoredOffset(block->WrittenOffset(), 0);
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
