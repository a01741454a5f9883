/*
 * Fixes the byte form of the undo journal's records from both sides, encoder and decoder. Two
 * tables pin sizes and exact bytes, so the two can't drift together unnoticed. A shared list of
 * samples then goes through encode, decode and encode again, and through shortened and lengthened
 * copies. The last test damages single fields of well-formed records and looks for the reason in
 * the error text.
 */
#include "data_handler/undo/journal_records.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "storage/common/stored_objects.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler::journal {
namespace {

using storage::CellRange;

// An expected size is the fixed fields plus 20 bytes for each range and two for each UTF-16 unit,
// ending 0 included. ClearCellsRecord has type, flags, range count and a closing integer, 4 bytes
// apiece, so two ranges make 16 + 40 = 56.
TEST(ActionJournalEncode, RecordsHaveTheirTableSizes) {
  const RangeList two = {CellRange{0, 1, 2, 3, 4}, CellRange{0, 5, 6, 1, 1}};
  const struct {
    JournalRecord record;
    size_t size;
  } cases[] = {
      {SetNumberRecord{}, 32},
      {SetIntegerRecord{}, 28},
      {SetStringRecord{0, {}, u"x"}, 28},
      {SetFormulaRecord{0, {}, u"=A1"}, 24 + 2 * 4},
      {SetSheetNameRecord{0, 0, u"Sheet"}, 16 + 2 * 6},
      {InsertSheetsRecord{}, 16},
      {DeleteSheetsRecord{}, 16},
      {MoveSheetsRecord{}, 20},
      {InsertCellsRecord{0, 0, two, 0}, 20 + 40},
      {DeleteCellsRecord{0, 0, two, 0}, 20 + 40},
      {MoveCellsRecord{0, 0, two, {}, 0}, 32 + 40},
      {ClearCellsRecord{0, two, 0}, 16 + 40},
      {PasteCellsRecord{0, {}, two}, 24 + 40},
      {SetFlagRecord{}, 9},
      {AddAttributeRecord{0, two, 0, u"ab", std::u16string(u"v")}, 16 + 40 + 4 + 6 + 4 + 4},
      {AddAttributeRecord{0, {}, 0, u"ab", std::vector<uint8_t>{1, 2, 3}}, 16 + 4 + 6 + 4 + 3},
      {RemoveAttributeRecord{0, {}, 0, u"ab"}, 16 + 6},
      {SetSelectionFlagsRecord{}, 16},
      {ClearSelectionRecord{}, 12},
      {AddSelectionRecord{0, 0, two, 0}, 20 + 40},
      {SetSelectionRecord{0, 0, two, 0}, 20 + 40},
      {SnapShotRecord{0, two, 0}, 16 + 40},
      {UndoRedoRecord{0, UndoRedoRecord::Step::Redo, 3}, 16},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = EncodeJournalRecord(c.record);
    EXPECT_EQ(bytes.size(), c.size) << "type " << c.record.index();
    ASSERT_GE(bytes.size(), 4u);
    // The written type is the record's index in the JournalRecord variant, so reordering the
    // alternatives would change the stored format. The indexes stay below 256, which leaves the
    // other three bytes 0.
    EXPECT_EQ(bytes[0], c.record.index());
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
  }
}

// Exact bytes of the records whose layout has a twist: the counted text, the one-byte flag
// value, the negated byte count and the remove-attribute name without a count.
TEST(ActionJournalEncode, WritesTheExactBytes) {
  const CellRange range{1, 2, 3, -1, 5};
  // Five little-endian 32-bit integers: sheet, column, row, column count, row count. The count of
  // -1 becomes four bytes of 255.
  const std::vector<uint8_t> rangeBytes = {1, 0, 0,   0,   2,   0,   0, 0, 3, 0,
                                           0, 0, 255, 255, 255, 255, 5, 0, 0, 0};
  auto with = [](std::vector<uint8_t> head, const std::vector<uint8_t>& middle,
                 const std::vector<uint8_t>& tail) {
    head.insert(head.end(), middle.begin(), middle.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Text counts include the ending 0, so the single unit 0xe9 is stored with count 2. An attribute
  // value tells its kind by the sign of its count: the text t has 2, three bytes have -3, written
  // 0xfd 255 255 255, and an empty byte list has 0. A text can't have 0, as its ending unit
  // already makes 1.
  const struct {
    JournalRecord record;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {SetStringRecord{7, {1, 2, 3}, u"\u00e9"},
       {2, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0xe9, 0, 0, 0}},
      {SetFlagRecord{0x104, 1}, {13, 0, 0, 0, 4, 1, 0, 0, 1}},
      {SetNumberRecord{0, {0, 0, 0}, 1.0, 2},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 2, 0, 0, 0}},
      {SetIntegerRecord{0, {0, 0, 0}, -2},
       {1, 0, 0, 0, 0, 0, 0,    0,   0,   0,   0,   0,   0,   0,
        0, 0, 0, 0, 0, 0, 0xfe, 255, 255, 255, 255, 255, 255, 255}},
      {AddAttributeRecord{0, {range}, 9, u"n", std::vector<uint8_t>{0xaa, 0xbb, 0xcc}},
       with({14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, rangeBytes,
            {9, 0, 0, 0, 2, 0, 0, 0, 'n', 0, 0, 0, 0xfd, 255, 255, 255, 0xaa, 0xbb, 0xcc})},
      {AddAttributeRecord{0, {}, 0, u"n", std::vector<uint8_t>{}},
       {14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'n', 0, 0, 0, 0, 0, 0, 0}},
      {AddAttributeRecord{0, {}, 0, u"n", std::u16string(u"t")},
       {14, 0, 0, 0, 0,   0, 0, 0, 0, 0, 0, 0, 0,   0, 0, 0,
        2,  0, 0, 0, 'n', 0, 0, 0, 2, 0, 0, 0, 't', 0, 0, 0}},
      {RemoveAttributeRecord{3, {range}, 4, u"n"},
       with({15, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}, rangeBytes, {4, 0, 0, 0, 'n', 0, 0, 0})},
      {MoveCellsRecord{0, 1, {range}, {4, 5, 6}, 8},
       with({10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, rangeBytes,
            {4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 8, 0, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJournalRecord(c.record), c.bytes) << c.record.index();
}

// One record of every type with fields that tell their places apart.
std::vector<JournalRecord> SampleRecords() {
  // The second range has counts of -1, which must survive the trip, unlike a negative number of
  // ranges. Each sample has to encode to a form the decoder accepts, or the truncation test would
  // prove nothing.
  const RangeList ranges = {CellRange{0, 1, 2, 3, 4}, CellRange{2, 0, 7, -1, -1}};
  return {
      SetNumberRecord{1, {0, 2, 3}, -1.25e300, 4},
      SetIntegerRecord{2, {1, 0, 9}, INT64_MIN + 1},
      SetStringRecord{3, {0, 0, 0}, u"caf\u00e9 \U0001F600"},
      SetFormulaRecord{4, {0, 5, 6}, u"=SUM(A1:B2)"},
      SetSheetNameRecord{5, 1, u"Q1"},
      InsertSheetsRecord{6, 1, 2},
      DeleteSheetsRecord{7, 0, 1},
      MoveSheetsRecord{8, 0, 2, 3},
      InsertCellsRecord{9, 1, ranges, 0},
      DeleteCellsRecord{10, 0, {CellRange{0, 1, 1, 1, 1}}, 2},
      MoveCellsRecord{11, 1, ranges, {0, 8, 8}, 0},
      ClearCellsRecord{12, {}, 3},
      PasteCellsRecord{13, {1, 1, 1}, ranges},
      SetFlagRecord{0x40, 1},
      AddAttributeRecord{14, ranges, 0, u"CellFormat", std::u16string(u"0.00")},
      AddAttributeRecord{15, {}, 0, u"Blob", std::vector<uint8_t>{0, 255, 7}},
      AddAttributeRecord{16, {}, 4, u"Empty", std::vector<uint8_t>{}},
      AddAttributeRecord{17, {}, 0, u"EmptyText", std::u16string()},
      RemoveAttributeRecord{18, ranges, 0, u"CellFormat"},
      SetSelectionFlagsRecord{19, 1, 5},
      ClearSelectionRecord{20, 2},
      AddSelectionRecord{21, 1, ranges, 0},
      SetSelectionRecord{22, 2, {}, 1},
      SnapShotRecord{23, ranges, 0},
      UndoRedoRecord{0, UndoRedoRecord::Step::Redo, 24},
  };
}

// Comparing two encodings covers what the encoder writes for each type. A field that both
// directions skipped wouldn't show there, so some fields are also compared by name at the end.
TEST(ActionJournalDecode, EveryRecordComesBackAsItWasWritten) {
  std::set<size_t> types;
  for (const JournalRecord& record : SampleRecords()) {
    const std::vector<uint8_t> bytes = EncodeJournalRecord(record);
    const auto decoded = DecodeJournalRecord(bytes);
    ASSERT_TRUE(decoded.has_value()) << record.index() << ": " << decoded.error();
    EXPECT_EQ(decoded->index(), record.index());
    EXPECT_EQ(EncodeJournalRecord(*decoded), bytes) << record.index();
    types.insert(record.index());
  }
  // Ties the samples to the variant: a record type added without a sample leaves the set one short
  // and fails here.
  EXPECT_EQ(types.size(), std::variant_size_v<JournalRecord>);

  // The fields themselves, for the kinds whose layout varies.
  const auto text = DecodeJournalRecord(EncodeJournalRecord(SetStringRecord{3, {0, 4, 5}, u"ab"}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::get<SetStringRecord>(*text).text, u"ab");
  EXPECT_EQ(std::get<SetStringRecord>(*text).target, (CellAddress{0, 4, 5}));
  const auto blob = DecodeJournalRecord(
      EncodeJournalRecord(AddAttributeRecord{1, {}, 2, u"n", std::vector<uint8_t>{}}));
  ASSERT_TRUE(blob.has_value());
  const auto& attribute = std::get<AddAttributeRecord>(*blob);
  EXPECT_EQ(attribute.selectionId, 2);
  EXPECT_EQ(attribute.name, u"n");
  // A stored count of 0 has to come back as an empty byte list, not as an empty text, so the
  // alternative is checked before its content.
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(attribute.value));
  EXPECT_TRUE(std::get<std::vector<uint8_t>>(attribute.value).empty());
}

// A deletion's record says in two high bits of its flags word whether its ranges were whole
// columns; the caller's own flags come back without them. A record stored without those bits
// (as builds before them wrote it) reads as unstated and is written back as it was.
TEST(ActionJournalDecode, DeletionRecordsSayWhetherTheirColumnsWereWhole) {
  const RangeList column = {CellRange{0, 1, 0, 1, 12}};
  // The third and fourth rows pass kDeletedWholeColumns in the caller's own flags. The encoder has
  // to drop it and set the bits from rows alone: with Used, it is stored as kDeletedRowsStated and
  // read back as 0, not as WholeColumns.
  const struct {
    EDeletedRows rows;
    int32_t callerFlags;
    int32_t storedFlags;
    int32_t readFlags;
  } cases[] = {
      {EDeletedRows::Used, 5, 5 | kDeletedRowsStated, 5},
      {EDeletedRows::WholeColumns, 5, 5 | kDeletedRowsStated | kDeletedWholeColumns, 5},
      {EDeletedRows::WholeColumns, kDeletedWholeColumns | 1,
       1 | kDeletedRowsStated | kDeletedWholeColumns, 1},
      {EDeletedRows::Used, kDeletedWholeColumns, kDeletedRowsStated, 0},
      {EDeletedRows::Unstated, 5, 5, 5},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes =
        EncodeJournalRecord(DeleteCellsRecord{c.callerFlags, 0, column, 0, c.rows});
    ASSERT_EQ(bytes.size(), 20u + 20u);
    EXPECT_EQ(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24, c.storedFlags);
    const auto decoded = DecodeJournalRecord(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    const auto& record = std::get<DeleteCellsRecord>(*decoded);
    EXPECT_EQ(record.rows, c.rows);
    EXPECT_EQ(record.flags, c.readFlags);
    EXPECT_EQ(record.ranges, column);
    // The decoded flags no longer hold the two bits, so equal bytes show that rows alone restores
    // them and that Unstated adds none.
    EXPECT_EQ(EncodeJournalRecord(record), bytes);
  }
}

// Covers each prefix, from no bytes to one byte short. RemoveAttributeRecord is the tight case:
// its name runs to the end without a count, so a cut shows only as a missing ending 0 or half a
// unit. The added byte leaves half a unit too.
TEST(ActionJournalDecode, EveryTruncationAndEveryExtraByteIsRefused) {
  for (const JournalRecord& record : SampleRecords()) {
    const std::vector<uint8_t> bytes = EncodeJournalRecord(record);
    for (size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_FALSE(DecodeJournalRecord(std::span(bytes).first(cut)).has_value())
          << record.index() << " cut at " << cut;
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(DecodeJournalRecord(longer).has_value()) << record.index();
  }
}

// Overwrites four bytes, lowest first like the encoder's integers, and keeps the length. at()
// throws beyond the end, so a wrong offset fails the test instead of writing outside the vector.
void PutInt32(std::vector<uint8_t>& bytes, size_t at, int32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// Records whose counts, lengths or ends were changed in place; each must be refused, and the
// message must say why.
TEST(ActionJournalDecode, CorruptCountsLengthsAndEndsAreRefused) {
  // The offsets in the table follow from these records. The count in text is at 20, after type,
  // flags and a 12-byte address; the range count in clear is at 8. In blob and attributeText, the
  // name count at 16 and a two-unit name put the value count at 24.
  const RangeList one = {CellRange{0, 0, 0, 1, 1}};
  const std::vector<uint8_t> text = EncodeJournalRecord(SetStringRecord{0, {}, u"abc"});
  const std::vector<uint8_t> name = EncodeJournalRecord(SetSheetNameRecord{0, 0, u"S"});
  const std::vector<uint8_t> clear = EncodeJournalRecord(ClearCellsRecord{0, one, 0});
  const std::vector<uint8_t> blob =
      EncodeJournalRecord(AddAttributeRecord{0, {}, 0, u"n", std::vector<uint8_t>{1, 2}});
  const std::vector<uint8_t> attributeText =
      EncodeJournalRecord(AddAttributeRecord{0, {}, 0, u"n", std::u16string(u"v")});
  const std::vector<uint8_t> remove = EncodeJournalRecord(RemoveAttributeRecord{0, {}, 0, u"n"});
  const std::vector<uint8_t> undo = EncodeJournalRecord(UndoRedoRecord{0, {}, 1});
  const auto changed = [](std::vector<uint8_t> bytes, size_t at, int32_t value) {
    PutInt32(bytes, at, value);
    return bytes;
  };
  // Replaces the closing 0 of a text that ends the record. The length still fits, so the missing
  // end is the one reason left for refusal.
  const auto lastUnit = [](std::vector<uint8_t> bytes, uint16_t unit) {
    bytes[bytes.size() - 2] = static_cast<uint8_t>(unit);
    bytes[bytes.size() - 1] = static_cast<uint8_t>(unit >> 8);
    return bytes;
  };
  // Counts are moved just off their true value and out to the limits of int32_t. text holds 4
  // units: 3 makes the last unit read a c instead of 0, and 5 asks for 10 bytes where 8 are left.
  // blob holds 2 bytes, so -3 asks for one too many and -1 leaves one over. INT32_MIN has no
  // positive int32_t counterpart, so negating it needs a wider type. Type 22 is one past the last
  // index and has to move when a type is added.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* says;
  } cases[] = {
      {"type -1", changed(text, 0, -1), "unknown action type -1"},
      {"type 22", changed(text, 0, 22), "unknown action type 22"},
      {"type max", changed(text, 0, INT32_MAX), "unknown action type"},
      {"text length 0", changed(text, 20, 0), "below 1"},
      {"text length -1", changed(text, 20, -1), "below 1"},
      {"text length short", changed(text, 20, 3), "does not end in 0"},
      {"text length long", changed(text, 20, 5), "runs past"},
      {"text length huge", changed(text, 20, INT32_MAX), "runs past"},
      {"text without its 0", lastUnit(text, 'd'), "does not end in 0"},
      {"name without its 0", lastUnit(name, 'T'), "does not end in 0"},
      {"range count -1", changed(clear, 8, -1), "negative range count"},
      {"range count min", changed(clear, 8, INT32_MIN), "negative range count"},
      {"range count one more", changed(clear, 8, 2), "runs past"},
      {"range count one less", changed(clear, 8, 0), "beyond its fields"},
      {"range count huge", changed(clear, 8, INT32_MAX), "runs past"},
      {"byte size one more", changed(blob, 24, -3), "runs past"},
      {"byte size one less", changed(blob, 24, -1), "beyond its fields"},
      {"byte size min", changed(blob, 24, INT32_MIN), "runs past"},
      {"attribute text without its 0", lastUnit(attributeText, 'w'), "does not end in 0"},
      {"attribute text long", changed(attributeText, 24, 3), "runs past"},
      {"removed name without its 0", lastUnit(remove, 'm'), "no ending 0"},
      {"undo step 2", changed(undo, 8, 2), "unknown step 2"},
      {"undo back -1", changed(undo, 12, -1), "negative distance"},
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeJournalRecord(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_NE(decoded.error().find(c.says), std::string::npos) << c.what << ": " << decoded.error();
  }
}

}  // namespace
}  // namespace sheet::data_handler::journal
