// The selection backup: saved ranges come back, later selections stay as they are, and the
// backup's references keep the saved area sets alive exactly as long as it lives.
#include "storage/sets/selection_backup.h"

#include <gtest/gtest.h>

#include "storage/common/counting_heap.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

class SelectionBackupTest : public ::testing::Test {
 protected:
  SelectionBackupTest() { memory_->Init(&heap_, &heap_); }

  int32_t NewSelection(const RangeList& ranges) {
    const int32_t id = memory_->CreateSelection();
    if (!ranges.empty()) memory_->GetSelection(id)->AddRanges(ranges);
    return id;
  }
  RangeList Ranges(int32_t id) { return memory_->GetSelectionRanges(id); }

  CountingHeap heap_;
  RefPtr<CMemoryHandler> memory_ = base::MakeRef<CMemoryHandler>();
};

const RangeList kA1B2{{0, 0, 0, 2, 2}};
const RangeList kC5{{0, 2, 4, 1, 1}};
const RangeList kSheet1{{1, 0, 0, 3, 3}};

TEST_F(SelectionBackupTest, RestoreGivesSavedSelectionsTheirRangesAndLeavesLaterOnes) {
  const int32_t first = NewSelection(kA1B2);
  const int32_t empty = NewSelection({});
  RefPtr<ISelectionBackup> backup = memory_->CreateSelectionBackup();
  // Three selections made after the backup, and the saved ones changed.
  std::vector<int32_t> later;
  for (const RangeList& r : {kC5, kSheet1, kA1B2}) later.push_back(NewSelection(r));
  memory_->GetSelection(first)->Clear();
  memory_->GetSelection(first)->AddRanges(kC5);
  memory_->GetSelection(empty)->AddRanges(kSheet1);

  backup->Restore();
  EXPECT_EQ(Ranges(first), kA1B2);
  EXPECT_TRUE(Ranges(empty).empty());
  EXPECT_EQ(Ranges(later[0]), kC5);
  EXPECT_EQ(Ranges(later[1]), kSheet1);
  EXPECT_EQ(Ranges(later[2]), kA1B2);
}

TEST_F(SelectionBackupTest, RestoresTwiceAndLeavesTheAreaSetsAliveWhenDestroyed) {
  const int32_t id = NewSelection(kA1B2);
  RefPtr<ISelectionBackup> backup = memory_->CreateSelectionBackup();
  for (const RangeList& changed : {kC5, kSheet1}) {
    memory_->GetSelection(id)->Clear();
    memory_->GetSelection(id)->AddRanges(changed);
    backup->Restore();
    EXPECT_EQ(Ranges(id), kA1B2);
  }
  const int32_t areaSetId = memory_->Sets().Selections().GetSelectionData(id)->AreaSetId();
  backup.reset();
  ASSERT_TRUE(memory_->AreaSets().GetAreaSet(areaSetId));
  EXPECT_EQ(memory_->AreaSets().GetAreaSet(areaSetId)->GetRanges(), kA1B2);
  EXPECT_EQ(Ranges(id), kA1B2);
  // The selection is the set's only holder again: clearing it frees the set.
  memory_->GetSelection(id)->Clear();
  EXPECT_FALSE(memory_->AreaSets().GetAreaSet(areaSetId));
}

TEST_F(SelectionBackupTest, KeepsSavedRangesAliveAfterTheSelectionMovesOn) {
  const int32_t id = NewSelection(kC5);
  RefPtr<CSelectionBackup> backup =
      base::MakeRef<CSelectionBackup>(memory_->Holders(), memory_->Sets().Selections());
  const int32_t saved = backup->Saved().at(id);
  // The selection's old set would die with this change without the backup's reference.
  memory_->GetSelection(id)->Clear();
  ASSERT_TRUE(memory_->AreaSets().GetAreaSet(saved));
  backup->Restore();
  EXPECT_EQ(Ranges(id), kC5);
}

TEST_F(SelectionBackupTest, SkipsSelectionsThatNoLongerExist) {
  const int32_t gone = NewSelection(kA1B2);
  const int32_t kept = NewSelection(kC5);
  RefPtr<ISelectionBackup> backup = memory_->CreateSelectionBackup();
  memory_->Sets().Selections().ReleaseSelection(gone);
  ASSERT_FALSE(memory_->GetSelection(gone));
  memory_->GetSelection(kept)->Clear();
  backup->Restore();
  EXPECT_FALSE(memory_->GetSelection(gone));
  EXPECT_EQ(Ranges(kept), kC5);
}

}  // namespace
}  // namespace sheet::storage
