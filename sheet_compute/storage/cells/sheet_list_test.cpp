// The sheet list's marks: a key that stays with its sheet through every edit of the list, null
// entries included, and a count of the line edits made on it.
#include "storage/cells/sheet_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "storage/cells/lookup_caches.h"
#include "storage/cells/write_stamps.h"

namespace sheet::storage {
namespace {

struct SheetListBed {
  CWriteStamps stamps;
  CLookupCaches caches{stamps};
  CSheetList list{nullptr, stamps, caches};

  std::vector<uint64_t> Keys() const {
    std::vector<uint64_t> keys;
    for (int32_t s = 0; s < list.GetSheetCount(); ++s) keys.push_back(list.MarkOf(s).key);
    return keys;
  }
};

TEST(SheetListMarks, KeysFollowTheirSheets) {
  SheetListBed bed;
  CSheetList& list = bed.list;
  list.SetSheetName(0, u"A");
  list.InsertSheets(1, 2);  // two null entries
  list.EnsureSheet(4);      // grows past a third null entry
  const std::vector<uint64_t> k = bed.Keys();
  ASSERT_EQ(k.size(), 5u);
  for (size_t i = 0; i < k.size(); ++i) {
    EXPECT_NE(k[i], 0u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(k[i], k[j]);
  }
  list.MoveSheets(0, 2, 3);  // A and the first null entry behind the other three
  EXPECT_EQ(bed.Keys(), (std::vector<uint64_t>{k[2], k[3], k[4], k[0], k[1]}));
  list.DeleteSheets(1, 2);
  EXPECT_EQ(bed.Keys(), (std::vector<uint64_t>{k[2], k[0], k[1]}));
  EXPECT_EQ(list.IndexOfKey(k[0]), 1);
  EXPECT_EQ(list.IndexOfKey(k[3]), -1);
  EXPECT_EQ(list.IndexOfKey(0), -1);
  list.InsertSheets(0, 1);
  EXPECT_EQ(list.IndexOfKey(k[0]), 2);
  EXPECT_GT(list.MarkOf(0).key, k[4]) << "a new sheet gets a new key";
  EXPECT_EQ(list.MarkOf(7), SheetMark{});

  list.NoteLineEdit(2);
  const uint64_t once = list.MarkOf(2).lineEdits;
  list.NoteLineEdit(2);
  const uint64_t twice = list.MarkOf(2).lineEdits;
  EXPECT_NE(once, 0u);
  EXPECT_NE(twice, once);
  EXPECT_EQ(list.MarkOf(1).lineEdits, 0u);
  // An undo of the second edit gives the first value back; the next edit takes a value no
  // sheet had, not the one the undone edit had.
  list.RestoreLineEdits(2, once);
  EXPECT_EQ(list.MarkOf(2).lineEdits, once);
  list.NoteLineEdit(2);
  EXPECT_NE(list.MarkOf(2).lineEdits, once);
  EXPECT_NE(list.MarkOf(2).lineEdits, twice);

  // A deleted sheet brought back takes its mark again, unless the key is held elsewhere.
  const SheetMark gone = list.MarkOf(0);
  list.DeleteSheets(0, 1);
  list.InsertSheets(0, 1);
  EXPECT_NE(list.MarkOf(0), gone);
  list.RestoreMark(0, gone);
  EXPECT_EQ(list.MarkOf(0), gone);
  EXPECT_EQ(list.IndexOfKey(gone.key), 0);
  list.RestoreMark(1, gone);
  EXPECT_EQ(list.IndexOfKey(gone.key), 0) << "a key stays with one entry";

  SheetListBed copy;
  copy.list.CopyFrom(list);
  EXPECT_EQ(copy.Keys(), bed.Keys());
  EXPECT_EQ(copy.list.MarkOf(2), list.MarkOf(2));
  list.RemoveSheetEntries(0, -1);
  EXPECT_EQ(list.IndexOfKey(k[0]), -1);
}

}  // namespace
}  // namespace sheet::storage
