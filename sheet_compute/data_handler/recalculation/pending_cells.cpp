/*
 * Keeps cells in calculation order without searching the deque: entries_ holds the order, live_
 * holds the one stamp per cell that counts, and an entry whose stamp no longer matches is skipped
 * when it is met. Changed cells collect as roots; the worker takes them with TakeRoots, queues
 * their dependents and then calls FinishExpansion. Meanwhile Find answers other threads from
 * live_, the root view and the count of unexpanded roots. Changes to live cells or roots end in
 * UpdateTotal, which feeds Empty.
 */
#include "data_handler/recalculation/pending_cells.h"

namespace sheet::data_handler {

// The caller holds mutex_ and must push an entry with the returned stamp, or the cell stays
// pending with no place in the order.
uint64_t CPendingCells::Stamp(const CellAddress& cell) {
  if ((live_.Get(cell) & kWaiting) != 0) --waiting_;
  const uint64_t stamp = nextStamp_++;
  live_.Set(cell, stamp);
  return stamp;
}

void CPendingCells::MakeWaiting(const std::vector<CellAddress>& cells) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CellAddress& cell : cells) {
    if ((live_.Get(cell) & kWaiting) != 0) continue;
    // No entry has this stamp, so an entry the cell already has goes stale; a cell that was not
    // pending becomes pending here.
    live_.Set(cell, nextStamp_++ | kWaiting);
    ++waiting_;
  }
  UpdateTotal();
}

size_t CPendingCells::QueuedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.Size() - waiting_;
}

void CPendingCells::CompactIfSparse() {
  // With 100 live cells the rebuild starts at 1224 entries. At most 100 are kept, so each rebuild
  // drops enough stale entries to pay for its pass.
  if (entries_.size() < 2 * live_.Size() + 1024) return;
  std::deque<Entry> kept;
  for (const Entry& e : entries_) {
    if (IsLive(e)) kept.push_back(e);
  }
  entries_.swap(kept);
}

void CPendingCells::Append(const CellAddress& cell) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({cell, Stamp(cell)});
  CompactIfSparse();
  UpdateTotal();
}

// A cell listed twice keeps its last place: A, B, A is calculated as B, A.
void CPendingCells::AppendAll(const std::vector<CellAddress>& cells) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CellAddress& cell : cells) {
    entries_.push_back({cell, Stamp(cell)});
    CompactIfSparse();
  }
  UpdateTotal();
}

bool CPendingCells::AppendIfAbsent(const CellAddress& cell) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A waiting cell counts as present, so it is not queued and goes on waiting.
  if (live_.Contains(cell)) return false;
  entries_.push_back({cell, Stamp(cell)});
  UpdateTotal();
  return true;
}

void CPendingCells::PushFront(const CellAddress& cell) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_front({cell, Stamp(cell)});
  UpdateTotal();
}

// Returns false once no live entry is left, even if waiting cells or roots keep Empty false; cell
// is then unchanged.
bool CPendingCells::PopFront(CellAddress& cell) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!entries_.empty()) {
    const Entry e = entries_.front();
    entries_.pop_front();
    if (!IsLive(e)) continue;
    live_.Erase(e.cell);
    cell = e.cell;
    UpdateTotal();
    return true;
  }
  return false;
}

bool CPendingCells::Contains(const CellAddress& cell) {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.Contains(cell);
}

CPendingCells::Lookup CPendingCells::Find(const CellAddress& cell) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_.Contains(cell) || rootView_.contains(cell)) return Lookup::Pending;
  // If the view covers 3 roots and a fourth is added, 4 > 3 gives Unknown for a cell found in
  // neither set.
  return unexpandedRoots_.load(std::memory_order_acquire) > viewCovers_ ? Lookup::Unknown
                                                                        : Lookup::NotPending;
}

void CPendingCells::SetRootView(const std::vector<CellAddress>& dependents) {
  boost::unordered_flat_set<CellAddress, CellAddressHash> view(dependents.begin(),
                                                               dependents.end());
  std::lock_guard<std::mutex> lock(mutex_);
  rootView_.swap(view);
  // The dependents must come from exactly the roots now in roots_, since this count vouches for
  // them.
  viewCovers_ = roots_.size();
}

void CPendingCells::FinishExpansion() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Roots added since TakeRoots stay counted. Calling this before the dependents are queued would
  // let Find answer NotPending for them.
  unexpandedRoots_.store(roots_.size(), std::memory_order_release);
  rootView_.clear();
  viewCovers_ = 0;
}

size_t CPendingCells::LiveCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.Size();
}

// The roots are the worker's alone and live_ changes only on the worker, so the worker reads its
// size without the lock; other threads see the roots only through the atomic count.
void CPendingCells::AddRoot(const CellAddress& cell) {
  // A root listed already is expanded with the others: changes of one cell between two
  // expansions keep one root.
  if (!rootMarks_.Insert(cell)) return;
  roots_.push_back(cell);
  unexpandedRoots_.fetch_add(1, std::memory_order_acq_rel);
  UpdateTotal();
}

std::vector<CellAddress> CPendingCells::TakeRoots() {
  std::vector<CellAddress> roots;
  roots.swap(roots_);
  // Lets a cell that changes during the expansion become a root again.
  rootMarks_.Clear();
  UpdateTotal();
  return roots;
}

void CPendingCells::RemapSheets(const std::function<std::optional<int32_t>(int32_t)>& map) {
  RemapCells([&](const CellAddress& cell) -> std::optional<CellAddress> {
    const std::optional<int32_t> sheet = map(cell.sheet);
    if (!sheet) return std::nullopt;
    return CellAddress{*sheet, cell.column, cell.row};
  });
}

// The map runs under mutex_, so it must not call this object's locking methods.
void CPendingCells::RemapCells(
    const std::function<std::optional<CellAddress>(const CellAddress&)>& map) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<Entry> entries;
  CCellStamps live;
  for (const Entry& e : entries_) {
    if (!IsLive(e)) continue;
    const std::optional<CellAddress> moved = map(e.cell);
    if (!moved) continue;
    entries.push_back({*moved, e.stamp});
    // When two queued cells move to one address, the later entry overwrites the stamp and the
    // earlier one goes stale.
    live.Set(*moved, e.stamp);
  }
  size_t waiting = 0;
  live_.ForEach([&](const CellAddress& cell, uint64_t stamp) {
    if ((stamp & kWaiting) == 0) return;
    const std::optional<CellAddress> moved = map(cell);
    // A queued place wins over waiting, and waiting cells that merge are counted once.
    if (!moved || live.Contains(*moved)) return;
    live.Set(*moved, stamp);
    ++waiting;
  });
  waiting_ = waiting;
  std::vector<CellAddress> roots;
  rootMarks_.Clear();
  for (const CellAddress& r : roots_) {
    const std::optional<CellAddress> moved = map(r);
    if (moved && rootMarks_.Insert(*moved)) roots.push_back(*moved);
  }
  entries_.swap(entries);
  live_ = std::move(live);
  roots_.swap(roots);
  // Roots already taken drop out of the count here, so a remap belongs between expansions.
  unexpandedRoots_.store(roots_.size(), std::memory_order_release);
  rootView_.clear();
  viewCovers_ = 0;
  UpdateTotal();
}

std::vector<CellAddress> CPendingCells::LiveCells() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CellAddress> cells;
  cells.reserve(live_.Size());
  // Walks live_ rather than entries_, so waiting cells are included and calculation order is not
  // promised.
  live_.ForEach([&](const CellAddress& cell, uint64_t) { cells.push_back(cell); });
  return cells;
}

void CPendingCells::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  live_.Clear();
  roots_.clear();
  rootMarks_.Clear();
  waiting_ = 0;
  unexpandedRoots_.store(0, std::memory_order_release);
  rootView_.clear();
  viewCovers_ = 0;
  UpdateTotal();
}

}  // namespace sheet::data_handler
