/*
 * Checks the text forms, range conversion and merging of CellReference, and also the error texts
 * and CAttributeValue. Most parsing cases sit in tables that pair a text with the expected result,
 * while a randomized test sends references through ToText and Parse and compares them. Base
 * addresses are written as {sheet, column, row}, all 0-based. Where a parse is expected to fail,
 * just the return value is checked, because the outputs may be half written.
 */
#include "storage/references/cell_reference.h"

#include <gtest/gtest.h>

#include <random>

#include "base/reference_count.h"
#include "storage/interfaces/attribute_value.h"
#include "storage/common/error_text.h"

namespace sheet::storage {
namespace {

// Arguments follow the order first, last, absolute for columns, then the same for rows, then the
// sheet and its flag.
CellReference Ref(int c0, int c1, bool ca, int r0, int r1, bool ra, int sheet, bool sa) {
  return CellReference({c0, c1, ca}, {r0, r1, ra}, sheet, sa);
}

TEST(CellReference, BracketTextExamples) {
  EXPECT_EQ(Ref(1, 1, false, 0, 0, false, 0, false).ToText(), u"[0;1,0]");
  EXPECT_EQ(Ref(0, 0, true, 0, 0, true, 2, true).ToText(), u"[$2;$0,$0]");
  EXPECT_EQ(Ref(0, 1, false, 0, 2, false, 0, false).ToText(), u"[0;0:1,0:2]");
  // Negative offsets are valid while the part is relative; the same number after "$" is refused in
  // the next test.
  EXPECT_EQ(Ref(-3, -3, false, 0, 0, false, -1, false).ToText(), u"[-1;-3,0]");
}

TEST(CellReference, ParseBracketForm) {
  struct Case {
    std::u16string_view text;
    bool ok;
    CellReference want;
  };
  const Case cases[] = {
      {u"[$1;2,3]", true, Ref(2, 2, false, 3, 3, false, 1, true)},
      {u"[2,3]", true, Ref(2, 2, false, 3, 3, false, 0, false)},
      {u"[0;0:1,$4:6]trailing", true, Ref(0, 1, false, 4, 6, true, 0, false)},
      {u"[0:1;2,3]", false, {}},          // a sheet part with two bounds
      {u"[0;2]", false, {}},              // no ","
      {u"[0;$-1,0]", false, {}},          // absolute and negative
      {u"0;1,2]", false, {}},             // no "["
      {u"[0;1,2", false, {}},             // no "]"
      {u"[0;1x,2]", false, {}},           // a second character that is not ":"
      {u"[0;99999999999,2]", false, {}},  // beyond int32
  };
  for (const Case& c : cases) {
    CellReference r;
    // The message copies char16_t units into char, which stays readable because the case texts are
    // ASCII.
    EXPECT_EQ(r.Parse(c.text), c.ok) << std::string(c.text.begin(), c.text.end());
    if (c.ok) {
      EXPECT_EQ(r, c.want);
    }
  }
}

// Spans are built as first plus 0 to 3, so they are ordered, and a width of 0 covers the
// single-number form. Absolute starts are drawn from 0 up, since ParseSpan refuses negative
// indexes. The fixed seed lets a failure be repeated with the same build.
TEST(CellReference, TextRoundTripsForOrderedSpans) {
  std::mt19937 rng(3);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 2000; ++i) {
    const bool ca = pick(0, 1), ra = pick(0, 1), sa = pick(0, 1);
    const int c0 = ca ? pick(0, 50) : pick(-50, 50), r0 = ra ? pick(0, 50) : pick(-50, 50);
    const CellReference ref =
        Ref(c0, c0 + pick(0, 3), ca, r0, r0 + pick(0, 3), ra, sa ? pick(0, 5) : pick(-5, 5), sa);
    CellReference back;
    ASSERT_TRUE(back.Parse(ref.ToText()));
    ASSERT_EQ(back, ref);
  }
}

// Expected columns and rows are 0-based, so "B3" is column 1, row 2. The two long row cases sit on
// either side of the limit: 2147483648 is the last row whose index fits int32.
TEST(CellReference, A1CellParsing) {
  struct Case {
    std::u16string_view text;
    bool ok;
    int column, row;
    bool ca, ra;
  };
  const Case cases[] = {
      {u"B3", true, 1, 2, false, false},
      {u"$C$10", true, 2, 9, true, true},
      {u"A0", true, 0, 0, false, false},
      {u"12", true, 0, 11, false, false},
      {u"aa1", true, 26, 0, false, false},
      {u"$ABCD5", true, 27, 4, true, false},
      {u"", false, 0, 0, false, false},
      {u"$", false, 0, 0, false, false},
      {u"AB", false, 0, 0, false, false},
      {u"A$", false, 0, 0, false, false},
      {u"A1x", false, 0, 0, false, false},
      {u"A-1", false, 0, 0, false, false},
      {u"A2147483648", true, 0, 2147483647, false, false},
      {u"A2147483649", false, 0, 0, false, false},  // the row does not fit
      {u"A99999999999999999999999", false, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    A1Cell cell;
    EXPECT_EQ(CellReference::ParseA1Cell(c.text, cell), c.ok)
        << std::string(c.text.begin(), c.text.end());
    // After a failure the column and row were not assigned, so there is nothing to compare.
    if (!c.ok) continue;
    EXPECT_EQ(cell.column, c.column);
    EXPECT_EQ(cell.row, c.row);
    EXPECT_EQ(cell.columnAbsolute, c.ca);
    EXPECT_EQ(cell.rowAbsolute, c.ra);
  }
}

TEST(CellReference, ParseA1WithSheetsAndBase) {
  // The name "2" maps to index 0 on purpose: a result of 0 proves the name was used, a result of 2
  // would mean the number was.
  const SheetIndexLookup names = [](std::u16string_view name) {
    return name == u"2" ? 0 : name == u"Data" ? 1 : -1;
  };
  // With a base of all zeros, offsets equal indexes, so the first cases test corner order and
  // flags alone.
  const CellAddress base{0, 0, 0};
  CellReference r;
  ASSERT_TRUE(r.ParseA1(names, u"B2:A1", base));
  EXPECT_EQ(r, Ref(0, 1, false, 0, 1, false, 0, false));
  EXPECT_FALSE(r.ParseA1(names, u"A1:$B2", base));
  // A sheet named "2" wins over sheet number 2, and is absolute.
  ASSERT_TRUE(r.ParseA1(names, u"2!C3", base));
  EXPECT_EQ(r, Ref(2, 2, false, 2, 2, false, 0, true));
  // The base is far from A1 to show that absolute parts, including a sheet found by name, ignore
  // it.
  ASSERT_TRUE(r.ParseA1(names, u"Data!$A$1", {3, 4, 5}));
  EXPECT_EQ(r, Ref(0, 0, true, 0, 0, true, 1, true));
  // A numbered sheet is relative to the base unless written with "$".
  ASSERT_TRUE(r.ParseA1(nullptr, u"3!D5", {1, 2, 2}));
  // "D5" is column 3, row 4. Less the base column 2 and row 2 that leaves offsets 1 and 2, and
  // sheet 3 less base sheet 1 leaves 2.
  EXPECT_EQ(r, Ref(1, 1, false, 2, 2, false, 2, false));
  ASSERT_TRUE(r.ParseA1(nullptr, u"$3!D5", {1, 2, 2}));
  EXPECT_EQ(r.sheet, 3);
  EXPECT_TRUE(r.sheetAbsolute);
  // With no lookup the sheet part must be a number, and "Nope" has no digits.
  EXPECT_FALSE(r.ParseA1(nullptr, u"Nope!A1", base));
}

TEST(CellReference, DisplayText) {
  // The base is cell C4 on sheet 0.
  const CellAddress base{0, 2, 3};
  // Column 2 - 1 = 1 is "B"; row 3 + 1 = 4 is written as 5. Sheet offset 0 leaves out the sheet
  // part.
  EXPECT_EQ(Ref(-1, -1, false, 1, 1, false, 0, false).ToDisplayText(base), u"B5");
  EXPECT_EQ(Ref(0, 1, true, 0, 4, true, 2, true).ToDisplayText(base), u"$2!$A$1:$B$5");
  // A relative sheet is shown as its resulting index, 0 + 1 = 1, and without "$".
  EXPECT_EQ(Ref(0, 0, false, 0, 0, false, 1, false).ToDisplayText(base), u"1!C4");
  const SheetIndexLookup none;
  CellReference back;
  ASSERT_TRUE(back.ParseA1(none, u"$A$1:$B$5", base));
  EXPECT_EQ(back.ToDisplayText(base), u"$A$1:$B$5");
}

// The steps build on each other: the first merge extends the rows to 0:2, and without it the
// second, whose rows are 0:2, would not share an edge of equal length.
TEST(CellReference, MergeAdjacent) {
  CellReference r = Ref(0, 1, false, 0, 1, false, 0, false);
  EXPECT_TRUE(r.MergeAdjacent(Ref(0, 1, false, 2, 2, false, 0, false)));
  EXPECT_EQ(r, Ref(0, 1, false, 0, 2, false, 0, false));
  EXPECT_TRUE(r.MergeAdjacent(Ref(2, 3, false, 0, 2, false, 0, false)));
  EXPECT_EQ(r, Ref(0, 3, false, 0, 2, false, 0, false));
  // The spans would touch the current reference, so the flag is the sole reason for refusal; in
  // the next case it is the sheet.
  EXPECT_FALSE(r.MergeAdjacent(Ref(0, 3, true, 3, 3, false, 0, false)));   // flags differ
  EXPECT_FALSE(r.MergeAdjacent(Ref(0, 3, false, 3, 3, false, 1, false)));  // sheets differ
}

TEST(CellReference, ToRange) {
  // The result lists sheet, column, row, column count and row count. Columns are relative, so 5 +
  // 1 = 6; rows are absolute and stay at 0 with 3 - 0 + 1 = 4 rows.
  EXPECT_EQ(Ref(1, 2, false, 0, 3, true, 0, false).ToRange({2, 5, 5}), (CellRange{2, 6, 0, 2, 4}));
  EXPECT_EQ(Ref(0, 0, true, 0, 0, true, 1, true).ToRange({2, 5, 5}), (CellRange{1, 0, 0, 1, 1}));
}

// The pairs 25 and 26, and 701 and 702, are where the text gains a letter, so a mistake in the
// carry shows there.
TEST(ColumnLetters, BijectiveBase26) {
  EXPECT_EQ(ColumnLetters(0), u"A");
  EXPECT_EQ(ColumnLetters(25), u"Z");
  EXPECT_EQ(ColumnLetters(26), u"AA");
  EXPECT_EQ(ColumnLetters(27), u"AB");
  EXPECT_EQ(ColumnLetters(701), u"ZZ");
  EXPECT_EQ(ColumnLetters(702), u"AAA");
  EXPECT_EQ(ColumnLetters(-1), u"");
}

// Each pair is checked in both directions, so a code and its text must map to each other.
TEST(ErrorText, CodesAndTexts) {
  const std::pair<base::EErrorValue, std::u16string_view> table[] = {
      {base::ErrorForm, u"#FORM!"},     {base::ErrorFunc, u"#FUNC!"},
      {base::ErrorCirc, u"#CIRC!"},     {base::ErrorRef, u"#REF!"},
      {base::ErrorDivZero, u"#DIV/0!"}, {base::ErrorNull, u"#NULL!"},
      {base::ErrorNum, u"#NUM!"},       {base::ErrorNA, u"#N/A"},
      {base::ErrorName, u"#NAME?"},     {base::ErrorValue, u"#VALUE!"},
  };
  for (const auto& [code, text] : table) {
    EXPECT_EQ(ErrorTextFromCode(code), text);
    EXPECT_EQ(ErrorCodeFromText(text), code);
  }
  // Matching is exact: lower case or a trailing space gives NoError.
  EXPECT_EQ(ErrorCodeFromText(u"#n/a"), base::NoError);
  EXPECT_EQ(ErrorCodeFromText(u"#N/A "), base::NoError);
  EXPECT_EQ(ErrorTextFromCode(base::NoError), u"");
  EXPECT_EQ(ErrorTextFromCode(base::ActionPending), u"");
  EXPECT_TRUE(WStringEqualsText(u"abc", u"abc"));
  EXPECT_FALSE(WStringEqualsText(u"abc", u"ab"));
  EXPECT_TRUE(WStringEqualsText(u"", nullptr));
}

TEST(AttributeValue, TextAndBytes) {
  auto text = base::MakeRef<CAttributeValue>(u"General");
  EXPECT_TRUE(text->IsText());
  EXPECT_EQ(text->GetText(), u"General");
  EXPECT_EQ(text->GetDataSize(), 0);

  unsigned char bytes[3] = {1, 2, 3};
  auto copied = base::MakeRef<CAttributeValue>(3, bytes, true);
  // The source is changed after construction; the value still holding 1 shows that it has its own
  // copy.
  bytes[0] = 9;
  EXPECT_FALSE(copied->IsText());
  EXPECT_TRUE(copied->WasCopied());
  EXPECT_EQ(copied->GetData()[0], 1);

  // The test keeps no pointer to this array and does not free it, unlike the local buffer above,
  // which is why false is passed here.
  auto adopted = base::MakeRef<CAttributeValue>(2, new unsigned char[2]{7, 8}, false);
  EXPECT_EQ(adopted->GetData()[1], 8);
  EXPECT_FALSE(adopted->WasCopied());
}

}  // namespace
}  // namespace sheet::storage
