/*
 * Pins the byte format of EncodeJournalRecord in two ways. The first test checks the total size
 * and the type number of a sample of each record kind, and the second compares whole encodings for
 * the layouts that are easiest to get wrong. Both need only record values, with no storage behind
 * them. A failure here means the stored format has changed.
 */
#include "data_handler/action_journal.h"

#include <gtest/gtest.h>

#include "storage/memory_handler.h"
#include "storage/stored_objects.h"

namespace sheet::data_handler::journal {
namespace {

using storage::CellRange;

TEST(ActionJournalEncode, RecordsHaveTheirTableSizes) {
  // Two ranges of five 4-byte fields add 40 bytes, written apart in the sizes below.
  // MoveCellsRecord, for example, has 32 fixed bytes: type, flags, shift mode, range count, a
  // 12-byte address and the selection id.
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
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = EncodeJournalRecord(c.record);
    EXPECT_EQ(bytes.size(), c.size) << "type " << c.record.index();
    // Stops the test before the type bytes are indexed if the result is too short.
    ASSERT_GE(bytes.size(), 4u);
    // The type numbers here fit in one byte, so the low byte must equal the index and the other
    // three must be zero.
    EXPECT_EQ(bytes[0], c.record.index());
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
  }
}

// Exact bytes of the records whose layout has a twist: the counted text, the one-byte flag
// value, the negated byte count and the remove-attribute name without a count.
TEST(ActionJournalEncode, WritesTheExactBytes) {
  // The -1 checks that a negative count is written as four 255 bytes.
  const CellRange range{1, 2, 3, -1, 5};
  const std::vector<uint8_t> rangeBytes = {1, 0, 0,   0,   2,   0,   0, 0, 3, 0,
                                           0, 0, 255, 255, 255, 255, 5, 0, 0, 0};
  // Joins the bytes before the ranges, the ranges and the bytes after them, so the expected range
  // bytes are spelled out once.
  auto with = [](std::vector<uint8_t> head, const std::vector<uint8_t>& middle,
                 const std::vector<uint8_t>& tail) {
    head.insert(head.end(), middle.begin(), middle.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The values are chosen to show byte order and sign: mask 0x104 gives 4, 1, 0, 0, and three
  // attribute bytes give the count 0xfd, 255, 255, 255. The empty byte array has count 0 and
  // nothing after it, while the text "t" has count 2 for its unit and the ending zero.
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
  // The index is printed on failure because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(EncodeJournalRecord(c.record), c.bytes) << c.record.index();
}

}  // namespace
}  // namespace sheet::data_handler::journal
