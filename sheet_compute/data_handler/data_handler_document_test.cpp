/*
 * Exercises the document-wide calls through the public handler, each test on engines of its own.
 * Reads with flags 1 wait for the writes queued before them, while LongChangeBehindHeldGuard sets
 * up the state in which reads with flags 0 must be refused.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/xovm.h"
#include "data_handler/data_handler.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::LongChangeBehindHeldGuard;
using testing::TestEngine;

TEST(DataHandlerDocumentTest, RowPropertiesAreDefinedWrittenAndRead) {
  TestEngine e;
  auto& h = *e.handler;
  // Kinds are numbered in the order they are defined.
  EXPECT_EQ(h.DefineRowProperty(1, 0, 0, 8), base::NoError);
  EXPECT_EQ(h.DefineRowProperty(1, 0, 1, 2), base::NoError);
  const CellAddress row5{0, 0, 5};
  // The middle field carries the property kind. Only kinds 0 and 1 are defined above, so writing
  // kind 2 must give ErrorNA.
  const CellAddress undefinedKind{0, 2, 5};
  const unsigned char written[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(h.SetRowProperty(0, row5, written), base::NoError);
  EXPECT_EQ(h.SetRowProperty(0, row5, nullptr), base::InvalidArgument);
  EXPECT_EQ(h.SetRowProperty(0, undefinedKind, written), base::ErrorNA);
  unsigned char read[8] = {};
  EXPECT_EQ(h.GetRowProperty(1, row5, read), base::NoError);
  EXPECT_EQ(std::memcmp(read, written, 8), 0);
  EXPECT_EQ(h.GetRowProperty(1, row5, nullptr), base::InvalidArgument);
  EXPECT_EQ(h.GetRowProperty(1, {0, 0, 2000}, read), base::EmptyCell);  // no block there yet
  {
    LongChangeBehindHeldGuard longChange(e);
    EXPECT_EQ(h.GetRowProperty(0, row5, read), base::LongChangeRunning);
    // Kind 3 would skip number 2, but the refusal comes from the read check, before the store sees
    // the kind.
    EXPECT_EQ(h.DefineRowProperty(0, 0, 3, 4), base::LongChangeRunning);
  }
}

TEST(DataHandlerDocumentTest, FlagBitsAreTakenModulo32) {
  TestEngine e;
  auto& h = *e.handler;
  struct Case {
    int32_t set;
    int32_t read;
    bool value;
  };
  // 33 and 37 wrap to 1 and 5, and -1 wraps to 31; the pair 2 and 3 shows that a neighbouring bit
  // stays clear.
  const Case cases[] = {{1, 33, true}, {33, 1, true}, {5, 37, true}, {2, 3, false}, {-1, 31, true}};
  for (const Case& c : cases) {
    // The first two cases both set bit 1; on a shared engine the second would pass even if its own
    // write did nothing.
    TestEngine fresh;
    EXPECT_EQ(fresh.handler->SetFlag(0, c.set, true, nullptr), base::NoError);
    // Starts as the opposite of the expected value, so a read that writes nothing fails the
    // comparison.
    bool value = !c.value;
    EXPECT_EQ(fresh.handler->GetFlag(1, c.read, &value), base::NoError);
    EXPECT_EQ(value, c.value) << c.set << " " << c.read;
  }
  bool value = false;
  EXPECT_EQ(h.GetFlag(0, 0, nullptr), base::InvalidArgument);
  LongChangeBehindHeldGuard longChange(e);
  EXPECT_EQ(h.GetFlag(0, 0, &value), base::LongChangeRunning);
}

TEST(DataHandlerDocumentTest, FunctionCatalogueListsTheFunctions) {
  TestEngine e;
  std::u16string xml;
  EXPECT_EQ(e.handler->GetFunctionCatalog(&xml), base::NoError);
  EXPECT_NE(xml.find(u"SUM"), std::u16string::npos);
  EXPECT_EQ(e.handler->GetFunctionCatalog(nullptr), base::InvalidArgument);
}

TEST(DataHandlerDocumentTest, SelectionCountAndSelectionsWaitOrAreRefused) {
  TestEngine e;
  RefPtr<ISelection> s;
  e.handler->CreateSelection(0, &s);
  LongChangeBehindHeldGuard longChange(e);
  int32_t count = -1;
  EXPECT_EQ(e.handler->GetSelectionCount(0, &count), base::LongChangeRunning);
  // The refused call must not have touched the caller's variable.
  EXPECT_EQ(count, -1);
  RefPtr<ISelection> listed;
  EXPECT_EQ(e.handler->GetSelection(0, 0, &listed), base::LongChangeRunning);
  longChange.Release();
  EXPECT_EQ(e.handler->GetSelectionCount(1, &count), base::NoError);
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace sheet::data_handler
