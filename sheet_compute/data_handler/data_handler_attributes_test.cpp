/*
 * Checks attribute lookups, additions and removals through the public data handler, together with
 * the cell contents that include attributes. Most cases start from AttributeDocument, which queues
 * one attribute for each kind of target and waits until they are in place. Tests that write and
 * then read take a consistency guard in between, so that the queued changes are visible. Lists and
 * contents are often filled with marker values first, which shows whether a call replaced them or
 * left them alone.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "data_handler/data_handler.h"
#include "platform/bstr.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::LongChangeBehindHeldGuard;
using testing::TestEngine;

// Keeps the order and the duplicates of the list, so comparisons check both.
std::vector<std::u16string> Names(const AttributeList& list) {
  std::vector<std::u16string> names;
  for (const auto& [name, value] : list) names.push_back(name);
  return names;
}

// A null reference gives a marker text, so one table can expect both found and missing values.
std::u16string TextOf(const RefPtr<storage::CAttributeValue>& value) {
  return value ? value->GetText() : u"<none>";
}

// A document with a document attribute "Title", "Note" on B2:C3, "Mark" on cell E5 and "Pick"
// on a selection of A10:A11.
struct AttributeDocument {
  TestEngine e;
  RefPtr<ISelection> selection;

  AttributeDocument() {
    e.handler->CreateSelection(0, &selection);
    // The numbers are sheet, column, row, column count and row count, counted from 0: column 0,
    // row 9, 1 wide and 2 high is A10:A11.
    selection->SetRange(0, {0, 0, 9, 1, 2}, nullptr);
    const CellRange b2c3{0, 1, 1, 2, 2};
    const CellAddress e5 = At("E5");
    EXPECT_EQ(e.handler->AddDocumentAttributeText(0, u"Title", u"Report", nullptr), base::NoError);
    EXPECT_EQ(e.handler->AddRangeAttributeText(0, &b2c3, u"Note", u"n", nullptr), base::NoError);
    EXPECT_EQ(e.handler->AddCellAttributeText(0, &e5, u"Mark", u"m", nullptr), base::NoError);
    EXPECT_EQ(e.handler->AddSelectionAttributeText(0, selection.get(), u"Pick", u"p", nullptr),
              base::NoError);
    // The additions above are only queued. Without this wait, a test that reads with no guard
    // could miss them.
    e.handler->WaitForQueuedChanges();
  }
};

TEST(DataHandlerAttributesTest, LookupsFindDocumentAndCellAttributesByName) {
  AttributeDocument d;
  auto& h = *d.e.handler;
  const CellAddress b2 = At("B2");
  const CellAddress a1 = At("A1");
  struct Case {
    const CellAddress* cell;  // null: GetAttribute
    std::u16string name;
    EErrorValue status;
    std::u16string value;
  };
  // The rows cross the two lookups: each must ignore the other's attributes, "title" shows that
  // case matters, and A1 lies outside the area of "Note".
  const Case cases[] = {
      {nullptr, u"Title", base::NoError, u"Report"},
      {nullptr, u"Note", base::EmptyCell, u"<none>"},  // only on an area
      {nullptr, u"title", base::EmptyCell, u"<none>"},
      {&b2, u"Note", base::NoError, u"n"},
      {&b2, u"Title", base::EmptyCell, u"<none>"},
      {&a1, u"Note", base::EmptyCell, u"<none>"},
  };
  for (const Case& c : cases) {
    // A new reference for each row, since a lookup without a match leaves the old value in place.
    RefPtr<storage::CAttributeValue> value;
    const EErrorValue s = c.cell == nullptr ? h.GetAttribute(0, c.name, &value)
                                            : h.GetCellAttribute(0, c.cell, c.name, &value);
    EXPECT_EQ(s, c.status) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(TextOf(value), c.value);
  }
}

TEST(DataHandlerAttributesTest, ListsCollectTheAttributesThatCoverTheTarget) {
  AttributeDocument d;
  auto& h = *d.e.handler;
  // The stale entry must be gone after the call, which shows that the list is replaced and not
  // extended.
  AttributeList list{{u"stale", nullptr}};
  EXPECT_EQ(h.GetDocumentAttributes(0, &list), base::NoError);
  EXPECT_EQ(Names(list), std::vector<std::u16string>{u"Title"});

  struct Case {
    CellRange range;
    std::vector<std::u16string> names;
  };
  // The second row is C3:D4, which shares only C3 with the B2:C3 of "Note" and still finds it. The
  // fifth is A10 alone, one cell of the selection's two.
  const Case cases[] = {
      {{0, 1, 1, 1, 1}, {u"Note"}},
      {{0, 2, 2, 2, 2}, {u"Note"}},  // a one-range area only needs to
                                     // meet a one-range list
      {{0, 4, 4, 1, 1}, {u"Mark"}},
      {{0, 7, 7, 3, 3}, {}},
      {{0, 0, 9, 1, 1}, {u"Pick"}},
  };
  for (const Case& c : cases) {
    list = {{u"stale", nullptr}};
    EXPECT_EQ(h.GetAttributesInRange(0, &c.range, &list), base::NoError);
    EXPECT_EQ(Names(list), c.names) << c.range.column << "," << c.range.row;
  }
  const CellAddress c3 = At("C3");
  EXPECT_EQ(h.GetCellAttributes(0, &c3, &list), base::NoError);
  EXPECT_EQ(Names(list), std::vector<std::u16string>{u"Note"});
  EXPECT_EQ(h.GetAttributesInSelection(0, d.selection.get(), &list), base::NoError);
  EXPECT_EQ(Names(list), std::vector<std::u16string>{u"Pick"});

  RefPtr<ISelection> empty;
  h.CreateSelection(0, &empty);
  // Filled again, because a selection without ranges must clear the list although it answers
  // NoTarget.
  list = {{u"stale", nullptr}};
  EXPECT_EQ(h.GetAttributesInSelection(0, empty.get(), &list), base::NoTarget);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(h.GetAttributesInSelection(0, nullptr, &list), base::NoTarget);
}

TEST(DataHandlerAttributesTest, DataFormsKeepACopyOfTheBytes) {
  TestEngine e;
  auto& h = *e.handler;
  unsigned char bytes[] = {1, 2, 3};
  const CellAddress a1 = At("A1");
  EXPECT_EQ(h.AddDocumentAttributeData(0, u"Blob", 3, bytes, nullptr), base::NoError);
  // Size 2 of a buffer of 3 bytes: the stored value must follow the size given, as checked below.
  EXPECT_EQ(h.AddCellAttributeData(0, &a1, u"Cell", 2, bytes, nullptr), base::NoError);
  bytes[0] = 9;  // the caller's buffer changes after the call
  // Both refused calls use the name "Bad", so the last lookup can show that neither queued
  // anything.
  EXPECT_EQ(h.AddDocumentAttributeData(0, u"Bad", -1, bytes, nullptr), base::InvalidArgument);
  EXPECT_EQ(h.AddDocumentAttributeData(0, u"Bad", 4, nullptr, nullptr), base::InvalidArgument);
  // Stands in for waiting on the queue: the additions are visible to the reads made while it is
  // held.
  auto guard = h.GetConsistentAccessGuard();
  RefPtr<storage::CAttributeValue> value;
  ASSERT_EQ(h.GetAttribute(0, u"Blob", &value), base::NoError);
  ASSERT_FALSE(value->IsText());
  ASSERT_EQ(value->GetDataSize(), 3);
  // Still 1, although the buffer now begins with 9.
  EXPECT_EQ(value->GetData()[0], 1);
  EXPECT_EQ(value->GetData()[2], 3);
  ASSERT_EQ(h.GetCellAttribute(0, &a1, u"Cell", &value), base::NoError);
  EXPECT_EQ(value->GetDataSize(), 2);
  EXPECT_EQ(h.GetAttribute(0, u"Bad", &value), base::EmptyCell);
}

TEST(DataHandlerAttributesTest, RemovalsTakeTheirTargetsOnly) {
  AttributeDocument d;
  auto& h = *d.e.handler;
  const CellAddress e5 = At("E5");
  // One cell of the four that "Note" covers, so the removal has to split an area and not drop the
  // attribute.
  const CellRange b2{0, 1, 1, 1, 1};
  EXPECT_EQ(h.RemoveDocumentAttribute(0, u"Title", nullptr), base::NoError);
  EXPECT_EQ(h.RemoveCellAttribute(0, &e5, u"Mark", nullptr), base::NoError);
  EXPECT_EQ(h.RemoveRangeAttribute(0, &b2, u"Note", nullptr), base::NoError);
  EXPECT_EQ(h.RemoveSelectionAttribute(0, d.selection.get(), u"Pick", nullptr), base::NoError);
  auto guard = h.GetConsistentAccessGuard();
  RefPtr<storage::CAttributeValue> value;
  EXPECT_EQ(h.GetAttribute(0, u"Title", &value), base::EmptyCell);
  EXPECT_EQ(h.GetCellAttribute(0, &e5, u"Mark", &value), base::EmptyCell);
  const CellAddress b2cell = At("B2");
  const CellAddress c3 = At("C3");
  EXPECT_EQ(h.GetCellAttribute(0, &b2cell, u"Note", &value), base::EmptyCell);
  // C3 keeps "Note" after its removal from B2.
  EXPECT_EQ(h.GetCellAttribute(0, &c3, u"Note", &value), base::NoError);
  const CellAddress a10 = At("A10");
  EXPECT_EQ(h.GetCellAttribute(0, &a10, u"Pick", &value), base::EmptyCell);
}

TEST(DataHandlerAttributesTest, WritesRefuseNullTargetsAndHoldersWaitForDo) {
  TestEngine e;
  auto& h = *e.handler;
  ActionHolder holder;
  unsigned char byte = 1;
  const CellRange range{0, 0, 0, 1, 1};
  EXPECT_EQ(h.AddSelectionAttributeText(0, nullptr, u"n", u"v", nullptr), base::NoTarget);
  EXPECT_EQ(h.AddSelectionAttributeData(0, nullptr, u"n", 1, &byte, nullptr), base::NoTarget);
  EXPECT_EQ(h.RemoveSelectionAttribute(0, nullptr, u"n", nullptr), base::NoTarget);
  EXPECT_EQ(h.AddRangeAttributeText(0, nullptr, u"n", u"v", nullptr), base::NoTarget);
  EXPECT_EQ(h.AddCellAttributeText(0, nullptr, u"n", u"v", nullptr), base::NoTarget);
  EXPECT_EQ(h.RemoveCellAttribute(0, nullptr, u"n", nullptr), base::NoTarget);
  // The null target is noticed before an action is built, so the holder stays empty.
  EXPECT_EQ(h.AddSelectionAttributeText(0, nullptr, u"n", u"v", &holder), base::NoTarget);
  EXPECT_FALSE(holder);
  // With a holder the write becomes an action that changes nothing until its Do.
  EXPECT_EQ(h.AddRangeAttributeText(0, &range, u"n", u"v", &holder), base::ActionPending);
  ASSERT_TRUE(holder);
  ActionHolder removal;
  // This action is never done; building it alone must not affect the document.
  EXPECT_EQ(h.RemoveDocumentAttribute(0, u"n", &removal), base::ActionPending);
  {
    // The inner scope ends this guard before Do runs. The list read under it is empty because both
    // actions are still pending.
    auto guard = h.GetConsistentAccessGuard();
    AttributeList list;
    EXPECT_EQ(h.GetAttributesInRange(0, &range, &list), base::NoError);
    EXPECT_TRUE(list.empty());
  }
  EXPECT_EQ(holder->Do(), base::NoError);
  auto guard = h.GetConsistentAccessGuard();
  AttributeList list;
  EXPECT_EQ(h.GetAttributesInRange(0, &range, &list), base::NoError);
  EXPECT_EQ(list.size(), 1u);
}

TEST(DataHandlerAttributesTest, ReadsAreRefusedWhileALongChangeWaits) {
  AttributeDocument d;
  auto& h = *d.e.handler;
  // Holds the engine in the state where reads are refused until Release is called.
  LongChangeBehindHeldGuard longChange(d.e);
  RefPtr<storage::CAttributeValue> value;
  AttributeList list{{u"kept", nullptr}};
  EXPECT_EQ(h.GetAttribute(0, u"Title", &value), base::LongChangeRunning);
  EXPECT_EQ(h.GetDocumentAttributes(0, &list), base::LongChangeRunning);
  // The selection is null, yet the refusal comes first, because the id is resolved only after the
  // read check.
  EXPECT_EQ(h.GetAttributesInSelection(0, nullptr, &list), base::LongChangeRunning);
  // The "kept" entry survives all the refused reads, since the lists are cleared only once a read
  // is allowed.
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(value);
  longChange.Release();
  EXPECT_EQ(h.GetAttribute(1, u"Title", &value), base::NoError);
}

TEST(DataHandlerAttributesTest, CellContentsGatherValueFormulaAndAttributes) {
  AttributeDocument d;
  auto& h = *d.e.handler;
  d.e.Number(At("A2"), 4);
  d.e.Formula(At("B2"), u"=A2*2");
  d.e.Text(At("C2"), u"word");
  // Dividing by a text gives an error value, which the contents carry as the text "#VALUE!".
  d.e.Formula(At("D2"), u"=1/\"x\"");
  auto guard = h.GetConsistentAccessGuard();
  struct Case {
    const char* cell;
    EErrorValue status;
    int32_t kind;
    platform::VARTYPE vt;
    std::u16string formula;
    std::vector<std::u16string> attributes;
  };
  // B2 and C2 lie in the area of "Note", A2 and D2 do not. D2 has the same kind and type as the
  // plain text in C2, so only its formula tells them apart. H8 is empty and must leave the markers
  // below untouched.
  const Case cases[] = {
      {"A2", base::NoError, 3, platform::VT_R8, u"", {}},
      {"B2", base::NoError, 3, platform::VT_R8, u"=A2*2", {u"Note"}},
      {"C2", base::NoError, 1, platform::VT_BSTR, u"", {u"Note"}},
      {"D2", base::NoError, 1, platform::VT_BSTR, u"=1/\"x\"", {}},
      {"H8", base::EmptyCell, -5, platform::VT_EMPTY, u"kept", {u"kept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    CellContents contents;
    // A kind that no filled cell in the table has, so an unwritten field shows up.
    contents.kind = -5;
    contents.formula = u"kept";
    contents.attributes.emplace_back(u"kept", nullptr);
    const CellAddress cell = At(c.cell);
    EXPECT_EQ(h.GetCellContents(0, &cell, &contents), c.status);
    EXPECT_EQ(contents.kind, c.kind);
    EXPECT_EQ(contents.value->vt, c.vt);
    EXPECT_EQ(contents.formula, c.formula);
    EXPECT_EQ(Names(contents.attributes), c.attributes);
    if (c.vt == platform::VT_BSTR && std::string(c.cell) == "D2") {
      EXPECT_EQ(platform::BstrView(contents.value->bstrVal), u"#VALUE!");
    }
  }
}

}  // namespace
}  // namespace sheet::data_handler
