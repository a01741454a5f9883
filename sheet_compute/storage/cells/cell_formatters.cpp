/*
 * Turns a cell record into display text by trying one formatter and, for numbers, dates and times,
 * the other one when the first gives nothing. Each attempt sets the format and formats in one go,
 * so a formatter that has just refused a code is not asked for text. FormatCellValue takes no lock
 * itself; CSharedFormatters::Format holds the mutex across the whole attempt, because a formatter
 * keeps its format between the two calls.
 */
#include "storage/cells/cell_formatters.h"

namespace sheet::storage {

std::u16string FormatCellValue(const CellRecord& record, std::u16string_view code,
                               const CellFormatters& formatters) {
  INumberFormatter* number = formatters.numberFormatter.get();
  IDateFormatter* date = formatters.dateFormatter.get();
  const auto byNumber = [&](double value) -> std::optional<std::u16string> {
    if (number == nullptr || number->SetFormat(code) != 0) return std::nullopt;
    return number->Format(value);
  };
  const auto byDate = [&](double serial, uint32_t kind) -> std::optional<std::u16string> {
    if (date == nullptr || date->SetFormat(code, static_cast<int32_t>(kind)) != 0) {
      return std::nullopt;
    }
    return date->Format(serial);
  };
  std::optional<std::u16string> text;
  switch (const uint32_t kind = record.Kind()) {
    case KindInteger:
      text = byNumber(static_cast<double>(record.Integer()));
      break;
    case KindNumber:
      text = byNumber(record.Number());
      // Only a missing formatter or a refused code leaves `text` unset; an accepted format that
      // yields an empty string is kept.
      if (!text) text = byDate(record.Number(), kind);
      break;
    case KindDate4:
    case KindDate5:
    case KindDate6:
    case KindDate7:
      text = byDate(record.Number(), kind);
      if (!text) text = byNumber(record.Number());
      break;
    default:
      break;
  }
  return text.value_or(std::u16string());
}

std::u16string CSharedFormatters::Format(const CellRecord& record, std::u16string_view code) {
  const std::lock_guard lock(mutex_);
  return FormatCellValue(record, code, formatters_);
}

}  // namespace sheet::storage
