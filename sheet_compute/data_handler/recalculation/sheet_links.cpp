/*
 * Counts records per pair of sheets and answers whether the sheets would stay free of cycles if
 * one of them read more sheets. Change keeps the counts and marks the graph stale only when a link
 * appears or goes; StayApartWith then has Refresh rebuild the adjacency and the cycle flag before
 * it searches. Refresh and Reaches share state_ as scratch, so each clears it first.
 */
#include "data_handler/recalculation/sheet_links.h"

namespace sheet::data_handler {

void CSheetLinks::Change(int32_t readerSheet, int32_t readSheet, int delta) {
  const uint64_t key = Key(readerSheet, readSheet);
  if (delta > 0) {
    if (++counts_[key] == 1) stale_ = true;
    return;
  }
  const auto it = counts_.find(key);
  if (it == counts_.end()) return;
  // Other records may still carry the link: a count of 2 drops to 1 and the graph stays as it was.
  if (--it->second == 0) {
    counts_.erase(it);
    stale_ = true;
  }
}

void CSheetLinks::Clear() {
  counts_.clear();
  reads_.clear();
  stale_ = false;
  apart_ = true;
}

void CSheetLinks::Refresh() {
  stale_ = false;
  reads_.clear();
  for (const auto& [key, count] : counts_) {
    reads_[static_cast<int32_t>(key >> 32)].push_back(static_cast<int32_t>(key & 0xffffffffu));
  }
  // Depth-first, iteratively: a sheet met again while still on the path closes a cycle.
  enum : uint8_t { kOnPath = 1, kDone = 2 };
  state_.clear();
  apart_ = true;
  struct Frame {
    int32_t sheet;
    size_t next;
  };
  std::vector<Frame> path;
  for (const auto& [start, unused] : reads_) {
    if (state_.contains(start)) continue;
    state_[start] = kOnPath;
    path.push_back({start, 0});
    while (!path.empty()) {
      Frame& top = path.back();
      const auto it = reads_.find(top.sheet);
      if (it != reads_.end() && top.next < it->second.size()) {
        const int32_t read = it->second[top.next++];
        const auto [at, fresh] = state_.try_emplace(read, kOnPath);
        if (fresh) {
          // The push may move the frames, so top must not be used after it; the loop fetches it
          // again.
          path.push_back({read, 0});
        } else if (at->second == kOnPath) {
          apart_ = false;
          return;
        }
        continue;
      }
      // A finished sheet met again closes no cycle, as when 1 and 2 both read 3.
      state_[top.sheet] = kDone;
      path.pop_back();
    }
  }
}

bool CSheetLinks::Reaches(int32_t from, int32_t to) {
  state_.clear();
  stack_.clear();
  stack_.push_back(from);
  state_[from] = 1;
  while (!stack_.empty()) {
    const int32_t sheet = stack_.back();
    stack_.pop_back();
    if (sheet == to) return true;
    const auto it = reads_.find(sheet);
    if (it == reads_.end()) continue;
    for (const int32_t read : it->second) {
      if (state_.try_emplace(read, 1).second) stack_.push_back(read);
    }
  }
  return false;
}

bool CSheetLinks::StayApartWith(int32_t sheet, std::span<const int32_t> reads) {
  if (stale_) Refresh();
  if (!apart_) return false;
  // A cycle through a new link runs from `sheet` to the sheet read and back; it needs only one
  // of them, since it passes `sheet` once.
  for (const int32_t read : reads) {
    // The sheet itself must be skipped, since Reaches would answer true for it at once. A link
    // already counted is covered by apart_.
    if (read == sheet || counts_.contains(Key(sheet, read))) continue;
    if (Reaches(read, sheet)) return false;
  }
  return true;
}

}  // namespace sheet::data_handler
