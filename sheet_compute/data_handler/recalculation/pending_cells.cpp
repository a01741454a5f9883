#include "data_handler/recalculation/pending_cells.h"

namespace sheet::data_handler {

uint64_t CPendingCells::Stamp(const CellAddress& cell) {
  const uint64_t stamp = nextStamp_++;
  live_.Set(cell, stamp);
  return stamp;
}

void CPendingCells::CompactIfSparse() {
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

size_t CPendingCells::LiveCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.Size();
}

// The roots are the worker's alone and live_ changes only on the worker, so the worker reads its
// size without the lock; other threads see the roots only through the atomic count.
void CPendingCells::AddRoot(const CellAddress& cell) {
  roots_.push_back(cell);
  UpdateTotal();
}

std::vector<CellAddress> CPendingCells::TakeRoots() {
  std::vector<CellAddress> roots;
  roots.swap(roots_);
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
    live.Set(*moved, e.stamp);
  }
  std::vector<CellAddress> roots;
  for (const CellAddress& r : roots_) {
    if (const std::optional<CellAddress> moved = map(r)) roots.push_back(*moved);
  }
  entries_.swap(entries);
  live_ = std::move(live);
  roots_.swap(roots);
  UpdateTotal();
}

std::vector<CellAddress> CPendingCells::LiveCells() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CellAddress> cells;
  cells.reserve(live_.Size());
  live_.ForEach([&](const CellAddress& cell, uint64_t) { cells.push_back(cell); });
  return cells;
}

void CPendingCells::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  live_.Clear();
  roots_.clear();
  UpdateTotal();
}

}  // namespace sheet::data_handler
