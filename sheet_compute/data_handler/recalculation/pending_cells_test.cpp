#include "data_handler/recalculation/pending_cells.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sheet::data_handler {
namespace {

std::vector<int> DrainRows(CPendingCells& pending) {
  std::vector<int> rows;
  CellAddress cell;
  while (pending.PopFront(cell)) rows.push_back(cell.sheet * 100 + cell.row);
  return rows;
}

TEST(PendingCellsTest, QueuingAPendingCellMovesItAndFrontPushResumesFirst) {
  CPendingCells pending;
  for (int row : {1, 2, 3}) pending.Append({0, 0, row});
  pending.Append({0, 0, 1});                        // moves behind 3
  EXPECT_FALSE(pending.AppendIfAbsent({0, 0, 2}));  // already pending: stays
  pending.PushFront({0, 0, 3});                     // a cell that gave way
  EXPECT_TRUE(pending.Contains({0, 0, 3}));
  EXPECT_EQ(DrainRows(pending), (std::vector<int>{3, 2, 1}));
  EXPECT_TRUE(pending.Empty());
  EXPECT_FALSE(pending.Contains({0, 0, 3}));
}

TEST(PendingCellsTest, AppendingABatchMovesPendingCellsLikeSingleAppends) {
  CPendingCells pending;
  for (int row : {1, 2, 3}) pending.Append({0, 0, row});
  pending.AppendAll({{0, 0, 2}, {0, 0, 4}, {0, 0, 1}});
  EXPECT_EQ(pending.LiveCount(), 4u);
  EXPECT_EQ(DrainRows(pending), (std::vector<int>{3, 2, 4, 1}));
  EXPECT_TRUE(pending.Empty());
}

TEST(PendingCellsTest, RootsKeepTheListNonEmptyUntilTaken) {
  CPendingCells pending;
  pending.AddRoot({0, 1, 1});
  EXPECT_FALSE(pending.Empty());
  EXPECT_EQ(pending.TakeRoots().size(), 1u);
  EXPECT_TRUE(pending.Empty());
}

// A cell changed again and again before the roots are expanded is one root; so are two roots
// that a move brings onto one cell. Taken, the roots may come again.
TEST(PendingCellsTest, ACellIsOneRootHoweverOftenItChanges) {
  CPendingCells pending;
  for (int i = 0; i < 1000; ++i) {
    pending.AddRoot({0, 1, 1});
    pending.AddRoot({0, 2, 1});
  }
  EXPECT_EQ(pending.Roots(), (std::vector<CellAddress>{{0, 1, 1}, {0, 2, 1}}));
  pending.RemapCells([](const CellAddress& c) { return CellAddress{0, 5, c.row}; });
  EXPECT_EQ(pending.Roots(), (std::vector<CellAddress>{{0, 5, 1}}));
  pending.AddRoot({0, 5, 1});
  EXPECT_EQ(pending.TakeRoots().size(), 1u);
  pending.AddRoot({0, 5, 1});
  EXPECT_EQ(pending.Roots().size(), 1u);
}

TEST(PendingCellsTest, SheetsAreRenumberedAndDeletedSheetsDropped) {
  CPendingCells pending;
  for (int sheet : {0, 1, 2}) pending.Append({sheet, 0, 7});
  pending.RemapSheets([](int32_t s) -> std::optional<int32_t> {
    if (s == 1) return std::nullopt;
    return s == 2 ? 1 : s;
  });
  EXPECT_EQ(DrainRows(pending), (std::vector<int>{7, 107}));
}

// The worker queues and takes cells while another thread asks whether cells are pending: the
// lookups share the list's index (and its last-lookup cache) only under the list's lock.
TEST(PendingCellsTest, OtherThreadsAskWhileTheWorkerQueuesAndTakes) {
  CPendingCells pending;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (int row = 0; row < 64; ++row) static_cast<void>(pending.Contains({0, row % 3, row}));
      static_cast<void>(pending.Empty());
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::vector<CellAddress> batch;
    for (int row = 0; row < 64; ++row) {
      pending.AppendIfAbsent({0, row % 3, row});
      batch.push_back({0, (row + 1) % 3, 63 - row});
    }
    pending.AppendAll(batch);
    CellAddress cell;
    while (pending.PopFront(cell)) {
    }
  }
  done = true;
  reader.join();
  EXPECT_TRUE(pending.Empty());
  EXPECT_EQ(pending.LiveCount(), 0u);
}

}  // namespace
}  // namespace sheet::data_handler
