/*
 * Turns each journal record into a flat little-endian byte string and back, and hands finished
 * records to the memory handler. Encoding visits the variant with CJournalEncoder, which picks the
 * field order for the alternative and writes through CJournalWriter. Decoding reads the type,
 * builds an empty alternative with that index and lets CJournalDecoder fill it through
 * CJournalReader, which remembers the first error. Encoder and decoder share no layout table, so a
 * field added, dropped or reordered in one must change in the other as well.
 */
#include "data_handler/undo/journal_records.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "storage/common/stored_objects.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler::journal {

namespace {

// Appends fields in the record's order, little-endian whatever the host.
class CJournalWriter {
 public:
  // Moves the buffer out, so call it once, after the last field.
  std::vector<uint8_t> Take() { return std::move(bytes_); }

  // The cast keeps the two's complement bit pattern, so -1 is written as FF FF FF FF and the
  // reader's cast back restores it.
  void Int32(int32_t value) { Raw(static_cast<uint32_t>(value)); }
  void Int64(int64_t value) { Raw(static_cast<uint64_t>(value)); }
  // Goes through the bit pattern, so negative zero and NaN payloads are carried over exactly.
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
    // An empty list is still four bytes, a count of 0, since the reader expects a count in every
    // case.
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
    // "ab" is written as 3 and then three units, ten bytes in all. An empty text counts as 1, so
    // the count is never 0; AddAttributeRecord relies on that to tell texts from bytes.
    Int32(static_cast<int32_t>(text.size() + 1));
    Text(text);
  }

 private:
  template <typename Unsigned>
  void Raw(Unsigned value) {
    // Signed callers must cast first, so that the shifts below work on plain bits. The lowest byte
    // goes out first: 0x12345678 becomes 78 56 34 12.
    static_assert(std::is_unsigned_v<Unsigned>);
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
      bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }

  std::vector<uint8_t> bytes_;
};

// The stored flags word of a deletion: the caller's flags with the two high bits that say
// whether its ranges were whole columns. An unstated record keeps its word as it was read.
int32_t DeletionFlags(const DeleteCellsRecord& r) {
  if (r.rows == EDeletedRows::Unstated) return r.flags;
  // Both bits are cleared before they are set from `rows`, so a bit left in `flags` cannot
  // contradict it. With flags 5, WholeColumns gives 0x60000005 and Used gives 0x40000005.
  const int32_t caller = r.flags & ~(kDeletedRowsStated | kDeletedWholeColumns);
  return caller | kDeletedRowsStated |
         (r.rows == EDeletedRows::WholeColumns ? kDeletedWholeColumns : 0);
}

// Visitor with one overload per record type; std::visit does not compile if an alternative lacks
// one. It writes into a writer owned by the caller, which must outlive it, and leaves out the
// type.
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
    // The stored word is put together here, because `flags` in the record holds the caller's bits
    // without the two that describe the rows.
    ShiftedRanges(DeletionFlags(r), r.shiftMode, r.ranges);
    out.Int32(r.selectionId);
  }
  void operator()(const MoveCellsRecord& r) {
    ShiftedRanges(r.flags, r.shiftMode, r.ranges);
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
    // This record has no flags word: the body is the mask and a single byte, five bytes in all.
    out.Int32(r.mask);
    out.Byte(r.value);
  }
  void operator()(const AddAttributeRecord& r) {
    RangesAndSelection(r.flags, r.ranges, r.selectionId);
    out.CountedText(r.name);
    // The sign of the next int32 tells the two kinds of value apart. A text writes its count, at
    // least 1; three bytes write -3, and an empty byte value writes 0, which the decoder reads as
    // bytes.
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
    // Written without a count, unlike the name in AddAttributeRecord, so the decoder has to scan
    // for the ending 0.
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
  void operator()(const UndoRedoRecord& r) {
    // The head is a method of its own because WriteUndoRedoRecord writes it alone and has `back`
    // added separately.
    UndoRedoHead(r);
    out.Int32(r.back);
  }
  // The fields before `back`.
  void UndoRedoHead(const UndoRedoRecord& r) {
    out.Int32(r.flags);
    out.Int32(static_cast<int32_t>(r.step));
  }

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
  // Common start of the insert, delete and move records; the callers write whatever follows the
  // ranges.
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
  // The type is left out because WriteJournalRecord passes it to AddActionData, while
  // EncodeJournalRecord puts it in front itself.
  CJournalWriter writer;
  std::visit(CJournalEncoder{writer}, record);
  return writer.Take();
}

// Reads fields in the record's order; the first field that does not fit leaves an error and
// every later read returns zeros, so a decoder reads on and checks once at the end.
class CJournalReader {
 public:
  // Keeps a view and not a copy, so the bytes must stay alive while the reader is used.
  explicit CJournalReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  const std::string& Error() const { return error_; }
  void Fail(std::string error) {
    // Only the first error is kept, as later ones are mostly its consequences, such as a length of
    // 0 returned by a failed read.
    if (error_.empty()) error_ = std::move(error);
  }
  // The record must end here.
  void End() {
    if (error_.empty() && at_ != bytes_.size())
      Fail("record has " + std::to_string(bytes_.size() - at_) + " bytes beyond its fields");
  }

  int32_t Int32() { return static_cast<int32_t>(Raw<uint32_t>("int32")); }
  int64_t Int64() { return static_cast<int64_t>(Raw<uint64_t>("int64")); }
  double Double() { return std::bit_cast<double>(Raw<uint64_t>("double")); }
  uint8_t Byte() { return Raw<uint8_t>("byte"); }
  std::vector<uint8_t> Bytes(int64_t count) {
    // Have also turns down a negative count, so the iterator arithmetic below stays inside the
    // record.
    if (!Have(count, "bytes")) return {};
    std::vector<uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                             bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
    at_ += static_cast<size_t>(count);
    return out;
  }

  CellAddress Address() {
    CellAddress address;
    address.sheet = Int32();
    address.column = Int32();
    address.row = Int32();
    return address;
  }
  RangeList Ranges() {
    const int32_t count = Int32();
    // Fail comes first so that the message names the count; Have then sees the error and the
    // method returns an empty list.
    if (count < 0) Fail("negative range count " + std::to_string(count));
    // The product is taken in 64 bits: 300,000,000 ranges need 6,000,000,000 bytes, more than an
    // int32 holds. Checking before the vector is made keeps a corrupt count from causing a huge
    // allocation.
    if (!Have(int64_t{count} * kRangeSize, "range list")) return {};
    RangeList ranges(static_cast<size_t>(count));
    for (storage::CellRange& range : ranges) {
      range.sheet = Int32();
      range.column = Int32();
      range.row = Int32();
      range.columnCount = Int32();
      range.rowCount = Int32();
    }
    return ranges;
  }
  // `units` code units, the last of them the ending 0.
  std::u16string CountedText(int32_t units, const char* what) {
    // A length below 1 leaves an error, so Have returns false and `units - 1` below is never
    // negative.
    if (units < 1) Fail(std::string(what) + " length " + std::to_string(units) + " below 1");
    if (!Have(int64_t{units} * 2, what)) return {};
    std::u16string text;
    text.reserve(static_cast<size_t>(units - 1));
    // With units 3 this reads two units, and the check after the loop consumes the third, which
    // must be 0. A 0 among the earlier units is kept as part of the text.
    for (int32_t i = 0; i + 1 < units; ++i)
      text.push_back(static_cast<char16_t>(Raw<uint16_t>(what)));
    if (Raw<uint16_t>(what) != 0) Fail(std::string(what) + " does not end in 0");
    return text;
  }
  std::u16string CountedText(const char* what) { return CountedText(Int32(), what); }
  // Units up to the first 0, which must lie within the record.
  std::u16string Text(const char* what) {
    std::u16string text;
    while (error_.empty()) {
      // A single leftover byte is not a unit, so it counts as a missing end too. The subtraction
      // cannot wrap, because at_ never passes the size.
      if (bytes_.size() - at_ < 2) {
        Fail(std::string(what) + " has no ending 0");
        break;
      }
      const auto unit = static_cast<char16_t>(Raw<uint16_t>(what));
      // The ending 0 is consumed but not stored, which leaves the reader at the next field.
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  }

 private:
  // Five int32 of four bytes, as Ranges reads them; it must change along with the fields of a
  // range.
  static constexpr int64_t kRangeSize = 20;

  // The bounds check that reads pass before at_ moves. It compares with the bytes left instead of
  // adding to at_, so a large count cannot overflow: at offset 12 of 16 bytes, a count of 8
  // exceeds the 4 left and fails.
  bool Have(int64_t count, const char* what) {
    if (!error_.empty()) return false;
    if (count < 0 || count > static_cast<int64_t>(bytes_.size() - at_)) {
      Fail(std::string(what) + " at offset " + std::to_string(at_) + " runs past the record's " +
           std::to_string(bytes_.size()) + " bytes");
      return false;
    }
    return true;
  }
  template <typename Unsigned>
  Unsigned Raw(const char* what) {
    // A failed read returns 0 and leaves at_ where it was, so the offset in the message is that of
    // the field that did not fit.
    if (!Have(sizeof(Unsigned), what)) return 0;
    Unsigned value = 0;
    // Each byte is widened to the target type before the shift; without that, shifting a promoted
    // int by 32 or more for an int64 would be undefined.
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
      value |= static_cast<Unsigned>(static_cast<Unsigned>(bytes_[at_ + i]) << (8 * i));
    at_ += sizeof(Unsigned);
    return value;
  }

  std::span<const uint8_t> bytes_;
  // Offset of the next unread byte, never beyond bytes_.size().
  size_t at_ = 0;
  // Empty as long as all reads fitted; once set, it stops further reading.
  std::string error_;
};

// Fills one record from the fields after the type.
struct CJournalDecoder {
  // Mirrors the encoder's field order. The overloads do not report failure themselves: fields may
  // hold zeros after an error, and DecodeJournalRecord discards such a record.
  CJournalReader& in;

  void operator()(SetNumberRecord& r) {
    r.flags = in.Int32();
    r.target = in.Address();
    r.value = in.Double();
    r.valueKind = in.Int32();
  }
  void operator()(SetIntegerRecord& r) {
    r.flags = in.Int32();
    r.target = in.Address();
    r.value = in.Int64();
  }
  void operator()(SetStringRecord& r) { CellText(r.flags, r.target, r.text); }
  void operator()(SetFormulaRecord& r) { CellText(r.flags, r.target, r.text); }
  void operator()(SetSheetNameRecord& r) {
    r.flags = in.Int32();
    r.sheet = in.Int32();
    r.name = in.CountedText("sheet name");
  }
  void operator()(InsertSheetsRecord& r) { SheetSpan(r.flags, r.first, r.count); }
  void operator()(DeleteSheetsRecord& r) { SheetSpan(r.flags, r.first, r.count); }
  void operator()(MoveSheetsRecord& r) {
    SheetSpan(r.flags, r.first, r.count);
    r.target = in.Int32();
  }
  void operator()(InsertCellsRecord& r) {
    ShiftedRanges(r.flags, r.shiftMode, r.ranges);
    r.selectionId = in.Int32();
  }
  void operator()(DeleteCellsRecord& r) {
    ShiftedRanges(r.flags, r.shiftMode, r.ranges);
    r.selectionId = in.Int32();
    // Without the stated bit the whole-columns bit is not interpreted, and the word stays
    // untouched so that encoding it again gives the same bytes.
    if ((r.flags & kDeletedRowsStated) == 0) {
      r.rows = EDeletedRows::Unstated;
      return;
    }
    r.rows =
        (r.flags & kDeletedWholeColumns) != 0 ? EDeletedRows::WholeColumns : EDeletedRows::Used;
    // 0x60000005 ends up as flags 5 with WholeColumns; DeletionFlags puts the bits back when the
    // record is written.
    r.flags &= ~(kDeletedRowsStated | kDeletedWholeColumns);
  }
  void operator()(MoveCellsRecord& r) {
    ShiftedRanges(r.flags, r.shiftMode, r.ranges);
    r.target = in.Address();
    r.selectionId = in.Int32();
  }
  void operator()(ClearCellsRecord& r) { RangesAndSelection(r.flags, r.ranges, r.selectionId); }
  void operator()(PasteCellsRecord& r) {
    r.flags = in.Int32();
    r.target = in.Address();
    r.sourceRanges = in.Ranges();
  }
  void operator()(SetFlagRecord& r) {
    r.mask = in.Int32();
    r.value = in.Byte();
  }
  void operator()(AddAttributeRecord& r) {
    RangesAndSelection(r.flags, r.ranges, r.selectionId);
    r.name = in.CountedText("attribute name");
    // Above 0 it is a text's unit count, otherwise a negated byte count. It is widened before
    // negation because the lowest int32 has no positive counterpart in 32 bits.
    const int32_t size = in.Int32();
    if (size > 0)
      r.value = in.CountedText(size, "attribute text");
    else
      r.value = in.Bytes(-int64_t{size});
  }
  void operator()(RemoveAttributeRecord& r) {
    RangesAndSelection(r.flags, r.ranges, r.selectionId);
    r.name = in.Text("attribute name");
  }
  void operator()(SetSelectionFlagsRecord& r) {
    r.flags = in.Int32();
    r.selectionId = in.Int32();
    r.selectionFlags = in.Int32();
  }
  void operator()(ClearSelectionRecord& r) {
    r.flags = in.Int32();
    r.selectionId = in.Int32();
  }
  void operator()(AddSelectionRecord& r) {
    SelectionRanges(r.flags, r.selectionId, r.ranges, r.sourceSelectionId);
  }
  void operator()(SetSelectionRecord& r) {
    SelectionRanges(r.flags, r.selectionId, r.ranges, r.sourceSelectionId);
  }
  void operator()(SnapShotRecord& r) { RangesAndSelection(r.flags, r.ranges, r.selectionId); }
  void operator()(UndoRedoRecord& r) {
    r.flags = in.Int32();
    const int32_t step = in.Int32();
    // An unknown step is still cast below, which is defined for an enum with a fixed underlying
    // type, but the error keeps the record from being returned.
    if (step != static_cast<int32_t>(UndoRedoRecord::Step::Undo) &&
        step != static_cast<int32_t>(UndoRedoRecord::Step::Redo))
      in.Fail("unknown step " + std::to_string(step));
    r.step = static_cast<UndoRedoRecord::Step>(step);
    r.back = in.Int32();
    // 0 is accepted, as it stands for an action record that the journal may not hold.
    if (r.back < 0) in.Fail("negative distance " + std::to_string(r.back));
  }

 private:
  void CellText(int32_t& flags, CellAddress& target, std::u16string& text) {
    flags = in.Int32();
    target = in.Address();
    text = in.CountedText("cell text");
  }
  void SheetSpan(int32_t& flags, int32_t& first, int32_t& count) {
    flags = in.Int32();
    first = in.Int32();
    count = in.Int32();
  }
  void ShiftedRanges(int32_t& flags, int32_t& shiftMode, RangeList& ranges) {
    flags = in.Int32();
    shiftMode = in.Int32();
    ranges = in.Ranges();
  }
  void RangesAndSelection(int32_t& flags, RangeList& ranges, int32_t& selectionId) {
    flags = in.Int32();
    ranges = in.Ranges();
    selectionId = in.Int32();
  }
  void SelectionRanges(int32_t& flags, int32_t& selectionId, RangeList& ranges,
                       int32_t& sourceSelectionId) {
    flags = in.Int32();
    selectionId = in.Int32();
    ranges = in.Ranges();
    sourceSelectionId = in.Int32();
  }
};

// The empty record of a type: the alternative whose index is the type.
template <size_t... I>
JournalRecord EmptyRecordOfType(size_t type, std::index_sequence<I...>) {
  // Starts as the first alternative. The fold stops at the index equal to `type`: for 9, indexes 0
  // to 8 yield false, 9 emplaces a DeleteCellsRecord and the rest are skipped. A type out of range
  // would leave a SetNumberRecord, so the caller checks it first.
  JournalRecord record;
  ((type == I ? (record.emplace<I>(), true) : false) || ...);
  return record;
}

}  // namespace

std::vector<uint8_t> EncodeJournalRecord(const JournalRecord& record) {
  CJournalWriter writer;
  // The variant index is the stored type, so reordering the alternatives would change the meaning
  // of records already written. A ClearSelectionRecord starts with 11 00 00 00 and takes 12 bytes.
  writer.Int32(static_cast<int32_t>(record.index()));
  std::vector<uint8_t> bytes = writer.Take();
  std::vector<uint8_t> body = EncodeJournalBody(record);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::expected<JournalRecord, std::string> DecodeJournalRecord(std::span<const uint8_t> bytes) {
  CJournalReader reader(bytes);
  const int32_t type = reader.Int32();
  if (!reader.Error().empty()) return std::unexpected("record shorter than its type");
  constexpr size_t kTypes = std::variant_size_v<JournalRecord>;
  if (type < 0 || static_cast<size_t>(type) >= kTypes)
    return std::unexpected("unknown action type " + std::to_string(type));
  JournalRecord record =
      EmptyRecordOfType(static_cast<size_t>(type), std::make_index_sequence<kTypes>());
  // Visits by reference, so the overload chosen by the type fills `record` in place.
  std::visit(CJournalDecoder{reader}, record);
  // Must follow the visit: bytes left over mean that the length disagrees with the type or its
  // counts.
  reader.End();
  if (!reader.Error().empty())
    return std::unexpected("action type " + std::to_string(type) + ": " + reader.Error());
  return record;
}

int64_t WriteJournalRecord(storage::IMemoryHandler& memory, const JournalRecord& record) {
  base::RefPtr<storage::IActionData> data =
      memory.AddActionData(static_cast<int32_t>(record.index()));
  // Nothing is encoded if the handler gives no data object; -1 is also what WriteUndoRedoRecord
  // takes as an unknown place.
  if (!data) return -1;
  std::vector<uint8_t> body = EncodeJournalBody(record);
  data->Append(static_cast<int32_t>(body.size()), body.data());
  return memory.KeepActionData(std::move(data));
}

void WriteUndoRedoRecord(storage::IMemoryHandler& memory, UndoRedoRecord::Step step,
                         int64_t actionRecord) {
  base::RefPtr<storage::IActionData> data = memory.AddActionData(kUndoRedoType);
  if (!data) return;
  CJournalWriter writer;
  // Writes eight bytes, flags 0 and the step; the `back` given here is not written.
  CJournalEncoder{writer}.UndoRedoHead(UndoRedoRecord{0, step, 0});
  std::vector<uint8_t> head = writer.Take();
  data->Append(static_cast<int32_t>(head.size()), head.data());
  // With a known place the data is handed over without `back`, the last four of the record's 16
  // bytes, because the handler works out the distance from that place.
  if (actionRecord >= 0) {
    memory.KeepActionData(std::move(data), actionRecord);
    return;
  }
  const int32_t unknown = 0;  // the action's record was dropped: no storage when it was written
  // Appended straight from memory, which fits the little-endian format on any host because all
  // four bytes are 0.
  data->Append(sizeof unknown, &unknown);
  memory.KeepActionData(std::move(data));
}

}  // namespace sheet::data_handler::journal
