/*
 * Finds, makes and copies the blocks that hold a sheet's per-row records. A kind has to be
 * declared with its size first, because each block lookup starts from that size and gives null
 * without it. Readers and writers share one lookup: with `create` off a missing band, slot or
 * block ends it with null, with `create` on the missing part is made. A writer that meets a pinned
 * block moves to a fresh copy, and the pin's holder keeps the old bytes.
 */
#include "storage/cells/row_properties.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sheet::storage {

void CRowProperties::AddRowPropertySize(int32_t sheet, int32_t kind, int32_t size) {
  sheets_.EnsureSheet(sheet);
  SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr) return;
  // A kind's number is its place in this list, so sizes are only appended, and a kind declared
  // again keeps its first size.
  if (kind >= 0 && size > 0 && kind >= static_cast<int32_t>(record->rowPropertySizes.size()))
    record->rowPropertySizes.push_back(size);
}

int32_t CRowProperties::GetRowPropertySize(int32_t sheet, int32_t kind) const {
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  return record == nullptr ? 0 : RowPropertySizeOf(*record, kind);
}

RefPtr<CRowPropertyBlock> CRowProperties::LookupRowPropertyBlock(const CellAddress& key,
                                                                 bool create) {
  const int32_t kind = key.column;
  const int32_t size = GetRowPropertySize(key.sheet, kind);
  if (size <= 0) return nullptr;
  int32_t rb = bands_.FindRowBand(key.sheet, key.row);
  if (rb < 0 && create) rb = bands_.AppendRowBands(key.sheet, key.row, bands_.NewRowBandHeight());
  if (rb < 0) return nullptr;
  RowBandRecord& band = *sheets_.GetSheetData(key.sheet)->rowBands[rb];
  if (kind >= static_cast<int32_t>(band.propertyBlocks.size())) {
    if (!create) return nullptr;
    AppendPropertySlots(band, kind);
  }
  auto& slot = band.propertyBlocks[kind];
  if (!slot) {
    if (!create) return nullptr;
    slot = base::MakeRef<CRowPropertyBlock>();
  }
  // The block covers the whole band: rows 100 to 199 at 8 bytes each need 800 bytes.
  const int64_t bytes = (int64_t{band.lastRow} - band.firstRow + 1) * size;
  const int32_t blockBytes =
      bytes > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(bytes);
  // A reader of a stored block that cannot be read finds no block; a writer fails.
  if (!create) return memory_.TryMakeMemoryPresent(*slot, blockBytes) ? slot : nullptr;
  memory_.MakeMemoryPresent(*slot, blockBytes);
  return slot;
}

RefPtr<CRowPropertyBlock> CRowProperties::GetRowPropertyBlock(const CellAddress& key) {
  return LookupRowPropertyBlock(key, false);
}

RefPtr<CRowPropertyBlock> CRowProperties::GetRowPropertyBlockForWrite(const CellAddress& key) {
  RefPtr<CRowPropertyBlock> block = LookupRowPropertyBlock(key, true);
  if (!block || block->ReadCount().GetReadCount() == 0) return block;
  // Copy-on-write, as for cell blocks.
  const int32_t rb = bands_.FindRowBand(key.sheet, key.row);
  // Emptying the slot makes the next lookup build a new block there; `block` keeps the old one
  // alive until its bytes are copied.
  sheets_.GetSheetData(key.sheet)->rowBands[rb]->propertyBlocks[key.column].reset();
  RefPtr<CRowPropertyBlock> fresh = LookupRowPropertyBlock(key, true);
  const size_t bytes = std::min(block->Memory().Size(), fresh->Memory().Size());
  std::memcpy(fresh->Memory().Query(), block->Memory().Query(), bytes);
  fresh->Memory().Notify();
  block->Memory().Notify();
  return fresh;
}

unsigned char* CRowProperties::GetRowPropertyRecord(const CellAddress& key, unsigned char* data) {
  const SheetRecord* record = sheets_.GetSheetData(key.sheet);
  if (record == nullptr || data == nullptr) return nullptr;
  const int32_t size = GetRowPropertySize(key.sheet, key.column);
  if (size < 0) return nullptr;
  if (record->rowBands.empty()) return data;
  const int32_t rb = bands_.FindRowBand(key.sheet, key.row);
  if (rb < 0) return nullptr;
  // In a band that starts at row 100, with 8 bytes per row, row 103 lies at data + 24.
  return data + (int64_t{key.row} - record->rowBands[rb]->firstRow) * size;
}

RefPtr<CReadOnlyLock<CRowPropertyBlock>> CRowProperties::CreateRowPropertyBlockLock(
    const CellAddress& key) {
  return base::MakeRef<CReadOnlyLock<CRowPropertyBlock>>(LookupRowPropertyBlock(key, false));
}

}  // namespace sheet::storage
