// CPendingCells: the cells waiting for calculation, in calculation order.
//
// Cells are taken from the front, new work goes to the back and a cell that gives way goes back
// to the front. Each cell has at most one live entry: queuing a cell that is still pending moves
// it to the new place (its older entry is skipped), which yields the same final values as
// computing it at both places, since its later entry comes after everything it reads. Cells
// whose dependents still have to be queued are kept as roots until the worker expands them.
// A cell may also wait: it stays pending, with no place in the order, until it is queued again.
//
// Threads: the worker changes the list; any thread may ask Contains and Empty. Operations that
// change or read the entries lock an internal mutex; Empty reads an atomic count, and the root
// operations (worker only: no other thread reads the roots) take no lock.
#pragma once

#include <atomic>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "data_handler/recalculation/cell_address_hash.h"
#include "data_handler/recalculation/cell_marks.h"
#include "data_handler/recalculation/cell_stamps.h"

namespace sheet::data_handler {

class CPendingCells {
 public:
  // Queues the cell at the back (moving an entry it already has).
  void Append(const CellAddress& cell);
  // Append for each cell in order, under one lock.
  void AppendAll(const std::vector<CellAddress>& cells);
  // Queues the cell at the back unless it is pending; answers whether it was queued.
  bool AppendIfAbsent(const CellAddress& cell);
  // Queues the cell at the front (a cell that gave way).
  void PushFront(const CellAddress& cell);
  // Takes the front cell; false when no cell is pending. The cell is no longer pending.
  bool PopFront(CellAddress& cell);
  bool Contains(const CellAddress& cell);
  // Contains for a thread other than the worker, which also counts the cells that depend on the
  // roots: Unknown when roots are waiting to be expanded that the last root view does not cover.
  enum class Lookup { Pending, NotPending, Unknown };
  Lookup Find(const CellAddress& cell);
  // The cells that depend on the roots as they stand (worker only, between expansions): pending
  // for Find until the roots are expanded.
  void SetRootView(const std::vector<CellAddress>& dependents);
  // No cell pending and no root waiting (atomic read, no lock).
  bool Empty() const { return total_.load(std::memory_order_acquire) == 0; }
  size_t LiveCount();

  // The cells stay pending but leave the order (an entry they have is skipped) until they are
  // queued again (Append, AppendAll, PushFront).
  void MakeWaiting(const std::vector<CellAddress>& cells);
  // Pending cells that have a place in the order (worker only: waiting cells change there).
  size_t QueuedCount();

  // A changed cell whose dependents the worker queues later, all roots at once; a cell that is a
  // root already stays where it is.
  void AddRoot(const CellAddress& cell);
  bool HasRoots() const { return !roots_.empty(); }
  const std::vector<CellAddress>& Roots() const { return roots_; }
  // The roots, to be expanded; Find counts them as unexpanded until FinishExpansion.
  std::vector<CellAddress> TakeRoots();
  // The dependents of the roots taken are queued (or waiting): drops the root view.
  void FinishExpansion();

  // Renumbers the sheets of every entry and root: map gives the new sheet, or none to drop it.
  void RemapSheets(const std::function<std::optional<int32_t>(int32_t)>& map);
  // Moves every pending cell and root to map's answer, or drops it for none; order is kept.
  void RemapCells(const std::function<std::optional<CellAddress>(const CellAddress&)>& map);
  std::vector<CellAddress> LiveCells();
  void Clear();

 private:
  struct Entry {
    CellAddress cell;
    uint64_t stamp;
  };
  // A waiting cell's live stamp has this bit set; no entry carries it.
  static constexpr uint64_t kWaiting = uint64_t{1} << 63;
  uint64_t Stamp(const CellAddress& cell);
  void UpdateTotal() { total_.store(live_.Size() + roots_.size(), std::memory_order_release); }
  bool IsLive(const Entry& e) { return live_.Get(e.cell) == e.stamp; }
  void CompactIfSparse();

  std::mutex mutex_;
  std::deque<Entry> entries_;
  CCellStamps live_;  // cell -> stamp of its live entry
  std::vector<CellAddress> roots_;
  CCellMarks rootMarks_;  // marks roots_
  uint64_t nextStamp_ = 1;
  size_t waiting_ = 0;  // live cells with a waiting stamp
  std::atomic<size_t> total_{0};
  // Roots added and not expanded yet, those being expanded included (written by the worker).
  std::atomic<size_t> unexpandedRoots_{0};
  // Under the mutex: the cells that depend on the first viewCovers_ of them.
  boost::unordered_flat_set<CellAddress, CellAddressHash> rootView_;
  size_t viewCovers_ = 0;
};

}  // namespace sheet::data_handler
