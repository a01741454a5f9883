/*
 * Checks StayApartWith on small link graphs, each built in a fresh CSheetLinks by replaying
 * additions and removals. A table covers chains, rings, diamonds and repeated records, and a
 * second test covers use after Clear. Links are written reader first, so {0, 1, 1} makes sheet 0
 * read sheet 1.
 */
#include "data_handler/recalculation/sheet_links.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sheet::data_handler {
namespace {

struct Link {
  int32_t reader;
  int32_t read;
  int delta;  // +1 adds a record, -1 removes one
};

TEST(SheetLinksTest, SheetsStayApartUntilALinkLeadsBack) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    int32_t sheet;
    std::vector<int32_t> reads;
    bool apart;
  };
  // In the chain read from its end, 0 reads 1 and 1 reads 2, so letting 2 read 0 closes a ring and
  // gives false. Where the links already hold a ring, the answer is false even for an unlinked
  // sheet such as 5 or 7.
  const std::vector<Case> cases = {
      {"nothing linked", {}, 0, {}, true},
      {"reads its own sheet", {}, 3, {3, 3}, true},
      {"a chain, read on", {{0, 1, 1}, {1, 2, 1}}, 2, {3}, true},
      {"a chain, read from its end", {{0, 1, 1}, {1, 2, 1}}, 2, {0}, false},
      {"a chain, a link it has", {{0, 1, 1}, {1, 2, 1}}, 0, {1}, true},
      {"two sheets read each other", {{0, 1, 1}, {1, 0, 1}}, 5, {}, false},
      {"a ring of three", {{0, 1, 1}, {1, 2, 1}, {2, 0, 1}}, 7, {8}, false},
      {"the link leading back is gone", {{0, 1, 1}, {1, 0, 1}, {1, 0, -1}}, 0, {}, true},
      {"one of two records of the link is gone",
       {{0, 1, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, -1}},
       0,
       {},
       false},
      {"a record within a sheet is no link", {{0, 0, 1}, {0, 1, 1}}, 1, {2}, true},
      {"a removal never added changes nothing", {{1, 0, -1}, {0, 1, 1}}, 1, {0}, false},
      {"a diamond", {{0, 1, 1}, {0, 2, 1}, {1, 3, 1}, {2, 3, 1}}, 3, {4}, true},
      {"a diamond, closed", {{0, 1, 1}, {0, 2, 1}, {1, 3, 1}, {2, 3, 1}}, 3, {4, 0}, false},
  };
  for (const Case& c : cases) {
    CSheetLinks links;
    for (const Link& l : c.links) {
      if (l.delta > 0) {
        links.Add(l.reader, l.read);
      } else {
        links.Remove(l.reader, l.read);
      }
    }
    EXPECT_EQ(links.StayApartWith(c.sheet, c.reads), c.apart) << c.name;
    // Asking again gives the same answer (the search's scratch starts over).
    EXPECT_EQ(links.StayApartWith(c.sheet, c.reads), c.apart) << c.name;
  }
}

TEST(SheetLinksTest, ClearForgetsEveryLink) {
  CSheetLinks links;
  links.Add(0, 1);
  links.Add(1, 0);
  EXPECT_FALSE(links.StayApartWith(0, {}));
  // The question above has already recorded the cycle, so Clear must reset that verdict along with
  // the counts.
  links.Clear();
  EXPECT_TRUE(links.StayApartWith(0, {}));
  links.Add(2, 3);
  const std::vector<int32_t> reads{2};
  // Sheet 3 reading 2 closes a ring with the link added after Clear.
  EXPECT_FALSE(links.StayApartWith(3, reads));
}

}  // namespace
}  // namespace sheet::data_handler
