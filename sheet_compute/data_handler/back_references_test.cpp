#include "data_handler/back_references.h"

#include <gtest/gtest.h>

#include <vector>

namespace sheet::data_handler {
namespace {

std::vector<CellAddress> Dependents(const CBackReferences& refs, const CellAddress& x) {
  std::vector<CellAddress> out;
  refs.ForEachDependent(x, [&](const CellAddress& f) { out.push_back(f); });
  return out;
}

// Below and above the size from which a cell's entries are also hashed.
TEST(BackReferencesTest, EntriesStayASetInInsertionOrder) {
  for (const int readers : {5, 100}) {
    CBackReferences refs;
    const CellAddress x{0, 0, 0};
    std::vector<CellAddress> expected;
    for (int i = 1; i <= readers; ++i) {
      const CellAddress f{0, 1, i};
      refs.Add(x, BackReference::Make(x, f, 0));
      refs.Add(x, BackReference::Make(x, f, 0));  // a repeat keeps one
      expected.push_back(f);
    }
    EXPECT_EQ(Dependents(refs, x), expected);
    const CellAddress middle = expected[2];
    refs.Remove(x, BackReference::Make(x, middle, 0));
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(Dependents(refs, x), expected);
    refs.Add(x, BackReference::Make(x, middle, 0));  // back, at the end
    expected.push_back(middle);
    EXPECT_EQ(Dependents(refs, x), expected);
    for (const CellAddress& f : expected) refs.Remove(x, BackReference::Make(x, f, 0));
    EXPECT_FALSE(refs.HasDependents(x));
  }
}

TEST(BackReferencesTest, WideReadersDependOnEveryCellInside) {
  CBackReferences refs;
  const CellSpan column{0, 0, 0, 0, int64_t{1} << 31};
  const CellAddress reader{0, 1, 0};
  refs.AddWide(column, reader);
  refs.AddWide(column, reader);
  EXPECT_EQ(Dependents(refs, {0, 0, 123456789}), std::vector<CellAddress>{reader});
  EXPECT_TRUE(Dependents(refs, {0, 1, 5}).empty());
  EXPECT_TRUE(Dependents(refs, {1, 0, 5}).empty());
  EXPECT_TRUE(refs.HasDependents({0, 0, 7}));
  refs.RemoveWide(column, reader);
  EXPECT_FALSE(refs.HasDependents({0, 0, 7}));
}

}  // namespace
}  // namespace sheet::data_handler
