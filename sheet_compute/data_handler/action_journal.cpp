/*
 * Turns a journal record into a flat run of bytes: std::visit picks the encoder overload for the
 * record's type, and that overload sends the fields in a fixed order to a byte writer.
 * EncodeJournalRecord puts the type number in front of these bytes, while WriteJournalRecord hands
 * the type to the storage separately and appends only the body. The field order is the format, so
 * reordering calls changes what is stored.
 */
#include "data_handler/action_journal.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "storage/memory_handler.h"
#include "storage/stored_objects.h"

namespace sheet::data_handler::journal {

namespace {

// Appends fields in the record's order, little-endian whatever the host.
class CJournalWriter {
 public:
  // Moves the bytes out, so a writer is used for one run and then dropped.
  std::vector<uint8_t> Take() { return std::move(bytes_); }

  void Int32(int32_t value) { Raw(static_cast<uint32_t>(value)); }
  void Int64(int64_t value) { Raw(static_cast<uint64_t>(value)); }
  // The bit pattern is written, not a rounded value, so 1.0 ends in the bytes 0xF0, 0x3F.
  void Double(double value) { Raw(std::bit_cast<uint64_t>(value)); }
  void Byte(uint8_t value) { bytes_.push_back(value); }
  void Bytes(const std::vector<uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }

  void Address(const CellAddress& address) {
    Int32(address.sheet);
    Int32(address.column);
    Int32(address.row);
  }
  void Ranges(const RangeList& ranges) {
    // The count comes first, so an empty list still takes four bytes. Each range adds 20.
    Int32(static_cast<int32_t>(ranges.size()));
    for (const storage::CellRange& range : ranges) {
      Int32(range.sheet);
      Int32(range.column);
      Int32(range.row);
      Int32(range.columnCount);
      Int32(range.rowCount);
    }
  }
  // The text's units and the ending 0.
  void Text(const std::u16string& text) {
    for (char16_t unit : text) Raw(static_cast<uint16_t>(unit));
    Raw(uint16_t{0});
  }
  // The unit count including the ending 0, then the text.
  void CountedText(const std::u16string& text) {
    // An empty text has count 1 and a single zero unit, so a counted text never has count 0.
    Int32(static_cast<int32_t>(text.size() + 1));
    Text(text);
  }

 private:
  template <typename Unsigned>
  void Raw(Unsigned value) {
    // Signed callers convert to the unsigned type of the same width first, which keeps the two's
    // complement bits: -2 as Int64 becomes 0xFE followed by seven 0xFF bytes.
    static_assert(std::is_unsigned_v<Unsigned>);
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
      bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }

  std::vector<uint8_t> bytes_;
};

// One overload for each record type, with private helpers for the layouts that several types
// share. It holds only a reference, so the writer must outlive it. A new alternative in
// JournalRecord needs an overload here or std::visit does not compile.
struct CJournalEncoder {
  CJournalWriter& out;

  void operator()(const SetNumberRecord& r) {
    out.Int32(r.flags);
    out.Address(r.target);
    out.Double(r.value);
    out.Int32(r.valueKind);
  }
  void operator()(const SetIntegerRecord& r) {
    out.Int32(r.flags);
    out.Address(r.target);
    out.Int64(r.value);
  }
  void operator()(const SetStringRecord& r) { CellText(r.flags, r.target, r.text); }
  void operator()(const SetFormulaRecord& r) { CellText(r.flags, r.target, r.text); }
  void operator()(const SetSheetNameRecord& r) {
    out.Int32(r.flags);
    out.Int32(r.sheet);
    out.CountedText(r.name);
  }
  void operator()(const InsertSheetsRecord& r) { SheetSpan(r.flags, r.first, r.count); }
  void operator()(const DeleteSheetsRecord& r) { SheetSpan(r.flags, r.first, r.count); }
  void operator()(const MoveSheetsRecord& r) {
    SheetSpan(r.flags, r.first, r.count);
    out.Int32(r.target);
  }
  void operator()(const InsertCellsRecord& r) {
    ShiftedRanges(r.flags, r.shiftMode, r.ranges);
    out.Int32(r.selectionId);
  }
  void operator()(const DeleteCellsRecord& r) {
    ShiftedRanges(r.flags, r.shiftMode, r.ranges);
    out.Int32(r.selectionId);
  }
  void operator()(const MoveCellsRecord& r) {
    ShiftedRanges(r.flags, r.shiftMode, r.ranges);
    // The target stands between the ranges and the selection id, so the selection id stays last as
    // in the insert and delete records.
    out.Address(r.target);
    out.Int32(r.selectionId);
  }
  void operator()(const ClearCellsRecord& r) {
    RangesAndSelection(r.flags, r.ranges, r.selectionId);
  }
  void operator()(const PasteCellsRecord& r) {
    out.Int32(r.flags);
    out.Address(r.target);
    out.Ranges(r.sourceRanges);
  }
  void operator()(const SetFlagRecord& r) {
    out.Int32(r.mask);
    // The value takes one byte with no padding, so the whole record is 9 bytes including its type.
    out.Byte(r.value);
  }
  void operator()(const AddAttributeRecord& r) {
    RangesAndSelection(r.flags, r.ranges, r.selectionId);
    out.CountedText(r.name);
    // The sign of the next count tells the two kinds of value apart. Text has a count of at least
    // 1, while bytes have their size negated: three bytes give -3 and an empty array gives 0.
    if (const auto* text = std::get_if<std::u16string>(&r.value)) {
      out.CountedText(*text);
    } else {
      const auto& bytes = std::get<std::vector<uint8_t>>(r.value);
      out.Int32(-static_cast<int32_t>(bytes.size()));
      out.Bytes(bytes);
    }
  }
  void operator()(const RemoveAttributeRecord& r) {
    RangesAndSelection(r.flags, r.ranges, r.selectionId);
    // Unlike the name in the add record this one has no count, so only the zero unit marks its
    // end.
    out.Text(r.name);
  }
  void operator()(const SetSelectionFlagsRecord& r) {
    out.Int32(r.flags);
    out.Int32(r.selectionId);
    out.Int32(r.selectionFlags);
  }
  void operator()(const ClearSelectionRecord& r) {
    out.Int32(r.flags);
    out.Int32(r.selectionId);
  }
  void operator()(const AddSelectionRecord& r) {
    SelectionRanges(r.flags, r.selectionId, r.ranges, r.sourceSelectionId);
  }
  void operator()(const SetSelectionRecord& r) {
    SelectionRanges(r.flags, r.selectionId, r.ranges, r.sourceSelectionId);
  }
  void operator()(const SnapShotRecord& r) { RangesAndSelection(r.flags, r.ranges, r.selectionId); }

 private:
  void CellText(int32_t flags, const CellAddress& target, const std::u16string& text) {
    out.Int32(flags);
    out.Address(target);
    out.CountedText(text);
  }
  void SheetSpan(int32_t flags, int32_t first, int32_t count) {
    out.Int32(flags);
    out.Int32(first);
    out.Int32(count);
  }
  void ShiftedRanges(int32_t flags, int32_t shiftMode, const RangeList& ranges) {
    out.Int32(flags);
    out.Int32(shiftMode);
    out.Ranges(ranges);
  }
  void RangesAndSelection(int32_t flags, const RangeList& ranges, int32_t selectionId) {
    out.Int32(flags);
    out.Ranges(ranges);
    out.Int32(selectionId);
  }
  void SelectionRanges(int32_t flags, int32_t selectionId, const RangeList& ranges,
                       int32_t sourceSelectionId) {
    out.Int32(flags);
    out.Int32(selectionId);
    out.Ranges(ranges);
    out.Int32(sourceSelectionId);
  }
};

// The fields after the type.
std::vector<uint8_t> EncodeJournalBody(const JournalRecord& record) {
  CJournalWriter writer;
  std::visit(CJournalEncoder{writer}, record);
  return writer.Take();
}

}  // namespace

std::vector<uint8_t> EncodeJournalRecord(const JournalRecord& record) {
  CJournalWriter writer;
  // The type number is the position of the alternative in the JournalRecord variant, so reordering
  // the variant renumbers the records.
  writer.Int32(static_cast<int32_t>(record.index()));
  std::vector<uint8_t> bytes = writer.Take();
  std::vector<uint8_t> body = EncodeJournalBody(record);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

void WriteJournalRecord(storage::IMemoryHandler& memory, const JournalRecord& record) {
  base::RefPtr<storage::IActionData> data =
      memory.AddActionData(static_cast<int32_t>(record.index()));
  // When the storage gives no action data the record is dropped and the caller is not told.
  if (!data) return;
  std::vector<uint8_t> body = EncodeJournalBody(record);
  data->Append(static_cast<int32_t>(body.size()), body.data());
}

}  // namespace sheet::data_handler::journal
