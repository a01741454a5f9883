// CMemoryHandler: formatted cell texts.
#include "storage/memory_handler.h"

namespace sheet::storage {

std::u16string CMemoryHandler::GetFormattedText(const CellAddress& address) {
  const CellRecord record = ReadRecord(address);
  const uint32_t kind = record.Kind();
  // Cells without a value and kinds above KindDate7 have no text form; text cells return next,
  // without format or lock.
  if (kind == KindNone || kind > KindDate7) return {};
  if (kind == KindText) return ReadString(static_cast<int32_t>(record.StringId()));
  const std::u16string code = GetCellFormat(address);
  // Guards the shared formatters; the format code is fetched beforehand, so the set tables are not
  // read under this mutex.
  const std::lock_guard lock(formatterMutex_);
  return FormatCellValue(record, code, formatters_);
}

std::u16string CMemoryHandler::FormatRecord(const CellRecord& record, std::u16string_view code) {
  const std::lock_guard lock(formatterMutex_);
  return FormatCellValue(record, code, formatters_);
}

}  // namespace sheet::storage
