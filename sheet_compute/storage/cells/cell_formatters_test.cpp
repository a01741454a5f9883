/*
 * Checks which formatter a record's kind picks and what a cell shows through the memory handler.
 * The fake formatters answer with a letter, the format code and the number, so D(dd/mm,3)42 tells
 * that the date formatter ran, with which code and for which kind. The first test calls
 * FormatCellValue on bare records; the fixture's tests store cells in a CMemoryHandler and read
 * their texts back.
 */
#include "storage/cells/cell_formatters.h"

#include <gtest/gtest.h>

#include "sheet/fake_cell_formatters.h"
#include "storage/common/counting_heap.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

CellRecord Record(uint32_t kind, double number) {
  CellRecord r;
  r.SetKind(kind);
  r.SetFlags(kFlagHasValue);
  // FormatCellValue reads an integer record with Integer() and the others with Number(), so the
  // value must go in through the matching setter.
  if (kind == KindInteger) {
    r.SetInteger(static_cast<int64_t>(number));
  } else {
    r.SetNumber(number);
  }
  return r;
}

TEST(CellFormattersTest, EachKindGoesToItsFormatterFirstAndTheOtherSecond) {
  const CellFormatters formatters = MakeFakeCellFormatters();
  struct Case {
    uint32_t kind;
    std::u16string code;
    std::u16string want;
  };
  // The dd/mm row shows the fallback: the number formatter refuses the code, and the date
  // formatter then gets it with the record's own kind, 3.
  const Case cases[] = {
      {KindInteger, u"General", u"N(General)42"},
      {KindInteger, u"0.00", u"N(0.00)42"},
      {KindInteger, u"dd", u""},  // integers never go to the date formatter
      {KindNumber, u"General", u"N(General)42"},
      {KindNumber, u"dd/mm", u"D(dd/mm,3)42"},
      {KindNumber, u"x", u""},
      {KindDate4, u"General", u"D(General,4)42"},
      {KindDate5, u"General", u"D(General,5)42"},
      {KindDate7, u"dd", u"D(dd,7)42"},
      {KindDate6, u"0.0", u"N(0.0)42"},
      {KindDate6, u"x", u""},
      {KindNone, u"General", u""},
      {KindText, u"General", u""},
      {8, u"General", u""},
      {15, u"General", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatCellValue(Record(c.kind, 42), c.code, formatters), c.want) << "kind " << c.kind;
  }
  EXPECT_EQ(FormatCellValue(Record(KindNumber, 42), u"General", CellFormatters{}), u"");
}

class FormattedTextTest : public ::testing::Test {
 protected:
  FormattedTextTest() { mh_->Init(&heap_, &heap_); }

  // Declared before mh_ so that it is destroyed after it, since the handler is initialised with
  // pointers to this heap.
  CountingHeap heap_;
  RefPtr<CMemoryHandler> mh_ = base::MakeRef<CMemoryHandler>(MakeFakeCellFormatters);
};

TEST_F(FormattedTextTest, CellsShowUnderTheirCellFormat) {
  const CellAddress a1{0, 0, 0}, b1{0, 1, 0}, c1{0, 2, 0}, d1{0, 3, 0};
  mh_->InsertSheets(0, 1);
  mh_->SetNumber(a1, 7.0, KindNumber, false);
  mh_->SetInteger(b1, 8, false);
  mh_->SetText(c1, u"words", false, true);
  mh_->SetNumber(d1, 9.0, KindDate4, false);
  EXPECT_EQ(mh_->GetFormattedText(a1), u"N(General)7");
  EXPECT_EQ(mh_->GetFormattedText(b1), u"N(General)8");
  EXPECT_EQ(mh_->GetFormattedText(c1), u"words");
  EXPECT_EQ(mh_->GetFormattedText(d1), u"D(General,4)9");

  // The range starts at column 0, row 0 of sheet 0 and is four columns by one row, so it covers
  // all four cells. The integer in b1 then shows nothing, as it has no second formatter to fall
  // back on.
  mh_->AddAttributeToRanges({{0, 0, 0, 4, 1}}, u"CellFormat", u"dd");
  EXPECT_EQ(mh_->GetFormattedText(a1), u"D(dd,3)7");
  EXPECT_EQ(mh_->GetFormattedText(b1), u"");
  EXPECT_EQ(mh_->GetFormattedText(c1), u"words");
  EXPECT_EQ(mh_->GetFormattedText(d1), u"D(dd,4)9");
}

TEST_F(FormattedTextTest, EmptyCellsAndCellsWithoutABlockShowNothing) {
  mh_->InsertSheets(0, 1);
  mh_->SetNumber({0, 0, 0}, 1.0, KindNumber, false);
  EXPECT_EQ(mh_->GetFormattedText({0, 1, 0}), u"");
  EXPECT_EQ(mh_->GetFormattedText({0, 20, 5000}), u"");
  EXPECT_EQ(mh_->GetFormattedText({3, 0, 0}), u"");  // no such sheet

  RefPtr<CMemoryHandler> bare = base::MakeRef<CMemoryHandler>();
  bare->Init(&heap_, &heap_);
  bare->InsertSheets(0, 1);
  bare->SetNumber({0, 0, 0}, 1.0, KindNumber, false);
  EXPECT_EQ(bare->GetFormattedText({0, 0, 0}), u"");  // no formatters
}

}  // namespace
}  // namespace sheet::storage
