/*
 * Keeps a list of ranges that do not overlap and finds those that meet or adjoin a given range
 * without walking the whole list. An entry's position in entries_ is its identity in the tile
 * lists, the wide list and the four edge maps, and Append, Remove and Grow keep these and the
 * running hash sum in step. Merge cuts the new range out of the entries, absorbs neighbours
 * through the edge maps and stores the result. Compaction renumbers the entries, so positions must
 * not be kept across it. The slots at the end hold a state per area set id.
 */
#include "storage/references/area_set_index.h"

#include <algorithm>
#include <tuple>

namespace sheet::storage {
namespace {

constexpr int kTileShift = 3;               // tiles of 8 x 8 cells
// A range of 64 by 64 cells aligned to the tiles covers 8 x 8 of them and just fits; one more
// column makes 72 and sends it to the wide list.
constexpr size_t kMaxTilesPerEntry = 64;    // wider entries go to the wide list
constexpr size_t kMaxTilesPerQuery = 4096;  // larger queries scan every entry

// Each step can be undone, so different inputs give different results. Zero stays zero, and
// HashRange adds a constant before its first call.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// The low half goes through uint32_t so that a negative value does not spread its sign into the
// high half: Pack(1, -1) gives 0x00000001FFFFFFFF.
uint64_t Pack(int32_t a, int32_t b) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}

// Tile column and tile row have 21 bits each, so keys stay distinct only while both are
// non-negative and below 2^21, that is for cells below 2^24.
uint64_t TileKey(int32_t sheet, int32_t tileColumn, int32_t tileRow) {
  return (static_cast<uint64_t>(sheet) << 42) | (static_cast<uint64_t>(tileColumn) << 21) |
         static_cast<uint64_t>(tileRow);
}

bool RangeLess(const CellRange& a, const CellRange& b) {
  return std::tie(a.sheet, a.column, a.row, a.columnCount, a.rowCount) <
         std::tie(b.sheet, b.column, b.row, b.columnCount, b.rowCount);
}

RangeList SortedDistinct(const RangeList& list) {
  RangeList sorted = list;
  std::sort(sorted.begin(), sorted.end(), RangeLess);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

// Fills the gap with the last value, which loses the order; Intersecting sorts what it finds, so
// the order inside a tile does not matter.
void EraseValue(std::vector<uint32_t>& v, uint32_t value) {
  const auto it = std::find(v.begin(), v.end(), value);
  if (it == v.end()) return;
  *it = v.back();
  v.pop_back();
}

}  // namespace

uint64_t HashRange(const CellRange& r) {
  uint64_t h = Mix(Pack(r.sheet, r.column) + 0x9e3779b97f4a7c15ull);
  h = Mix(h ^ Pack(r.row, r.columnCount));
  return Mix(h ^ static_cast<uint32_t>(r.rowCount));
}

// The sum does not depend on the order of the ranges. The count includes repeats, so {A} and {A,
// A} have the same sum but are hashed with different counts.
uint64_t CombineRangeHash(uint64_t sumOfDistinct, size_t count) {
  return Mix(sumOfDistinct ^ Mix(static_cast<uint64_t>(count) + 0x632be59bd9b4e019ull));
}

// Must agree with SameRangeLists: lists it calls equal need equal hashes. Both branches add each
// distinct range once, and the sum may wrap without harm.
uint64_t HashRangeList(const RangeList& list) {
  uint64_t sum = 0;
  if (list.size() <= 16) {
    // Short lists (most formula entries' cells): skip repeats in place, without a sorted copy.
    for (auto it = list.begin(); it != list.end(); ++it)
      if (std::find(list.begin(), it, *it) == it) sum += HashRange(*it);
  } else {
    for (const CellRange& r : SortedDistinct(list)) sum += HashRange(r);
  }
  return CombineRangeHash(sum, list.size());
}

// Compares length and the set of distinct ranges, not how often each occurs: {A, A, B} equals {A,
// B, B}, and both also hash alike.
bool SameRangeLists(const RangeList& a, const RangeList& b) {
  if (a.size() != b.size()) return false;
  if (a.size() <= 8) {
    const auto inside = [](const RangeList& x, const RangeList& y) {
      return std::all_of(x.begin(), x.end(), [&](const CellRange& r) {
        return std::find(y.begin(), y.end(), r) != y.end();
      });
    };
    // Both directions are needed because of repeats: {A, A} lies inside {A, B}, but B is not in
    // {A, A}.
    return inside(a, b) && inside(b, a);
  }
  return SortedDistinct(a) == SortedDistinct(b);
}

// ------------------------------------------------------------------------------ CAreaSetIndex

size_t CAreaSetIndex::EdgeKeyHash::operator()(const EdgeKey& k) const {
  return static_cast<size_t>(Mix(Pack(k[0], k[1]) ^ Mix(Pack(k[2], k[3]))));
}

bool CAreaSetIndex::Qualifies(const CellRange& r) {
  // Counts are compared with the room left after the start instead of adding start and count,
  // which could overflow. A start beyond the limit leaves negative room and fails as well.
  return r.sheet >= 0 && r.sheet < kMaxSheet && r.column >= 0 && r.row >= 0 && r.columnCount > 0 &&
         r.rowCount > 0 && r.columnCount <= kIndexLimit - r.column &&
         r.rowCount <= kIndexLimit - r.row;
}

// Counts tiles touched, not filled: columns 6 to 9 reach tiles 0 and 1, so four columns count as
// two tiles.
size_t CAreaSetIndex::TileCount(const CellRange& r) {
  const size_t columns =
      static_cast<size_t>((r.LastColumn() >> kTileShift) - (r.column >> kTileShift) + 1);
  const size_t rows = static_cast<size_t>((r.LastRow() >> kTileShift) - (r.row >> kTileShift) + 1);
  return columns * rows;
}

// Returns false before visiting a single tile when the range spans more than `limit`, so callers
// can fall back without undoing anything. Append and Remove must use the same limit, or an entry
// would be looked for in the wrong place.
template <class F>
bool CAreaSetIndex::ForEachTile(const CellRange& r, size_t limit, F&& visit) {
  if (TileCount(r) > limit) return false;
  for (int32_t tc = r.column >> kTileShift; tc <= (r.LastColumn() >> kTileShift); ++tc) {
    for (int32_t tr = r.row >> kTileShift; tr <= (r.LastRow() >> kTileShift); ++tr) {
      visit(TileKey(r.sheet, tc, tr));
    }
  }
  return true;
}

// Returns nullptr when a range does not qualify or meets an earlier one, repeats included; the
// caller gets an index of the whole list or none.
std::unique_ptr<CAreaSetIndex> CAreaSetIndex::Build(const RangeList& list) {
  auto index = std::make_unique<CAreaSetIndex>();
  index->entries_.reserve(list.size());
  for (const CellRange& r : list) {
    if (!Qualifies(r) || !index->Intersecting(r).empty()) return nullptr;
    index->Append(r);
  }
  return index;
}

void CAreaSetIndex::Append(const CellRange& r) {
  // Holes at the end are referenced by no lookup: reuse them, so a list whose last range keeps
  // growing (cells added in order) stays the same size instead of compacting again and again.
  while (!entries_.empty() && !entries_.back().alive) entries_.pop_back();
  const auto position = static_cast<uint32_t>(entries_.size());
  entries_.push_back({r, true});
  ++liveCount_;
  hashSum_ += HashRange(r);
  if (!ForEachTile(r, kMaxTilesPerEntry, [&](uint64_t key) { tiles_[key].push_back(position); })) {
    wide_.push_back(position);
  }
  // Entries do not overlap, so no two live ones share a full edge, and one position per key is
  // enough. Bottom and right edges are keyed one past the end: a range starting at row 5 with 3
  // rows is in byBottom_ under row 8, just where a range starting at row 8 looks for it.
  byTop_[{r.sheet, r.column, r.columnCount, r.row}] = position;
  byBottom_[{r.sheet, r.column, r.columnCount, r.row + r.rowCount}] = position;
  byLeft_[{r.sheet, r.row, r.rowCount, r.column}] = position;
  byRight_[{r.sheet, r.row, r.rowCount, r.column + r.columnCount}] = position;
}

// Leaves a hole instead of closing the gap, so the positions of the other entries stay valid.
// Removing a hole again does nothing.
void CAreaSetIndex::Remove(uint32_t position) {
  Entry& e = entries_[position];
  if (!e.alive) return;
  e.alive = false;
  --liveCount_;
  const CellRange& r = e.range;
  hashSum_ -= HashRange(r);
  if (!ForEachTile(r, kMaxTilesPerEntry, [&](uint64_t key) {
        const auto it = tiles_.find(key);
        if (it == tiles_.end()) return;
        EraseValue(it->second, position);
        if (it->second.empty()) tiles_.erase(it);
      })) {
    EraseValue(wide_, position);
  }
  // A key is erased only while it still names this position, so an entry that has taken the key
  // over keeps it.
  const auto erase = [position](EdgeMap& map, const EdgeKey& key) {
    const auto it = map.find(key);
    if (it != map.end() && it->second == position) map.erase(it);
  };
  erase(byTop_, {r.sheet, r.column, r.columnCount, r.row});
  erase(byBottom_, {r.sheet, r.column, r.columnCount, r.row + r.rowCount});
  erase(byLeft_, {r.sheet, r.row, r.rowCount, r.column});
  erase(byRight_, {r.sheet, r.row, r.rowCount, r.column + r.columnCount});
}

// Returns the positions of live entries that meet the range, in ascending order and without
// repeats, whichever way they were found.
std::vector<uint32_t> CAreaSetIndex::Intersecting(const CellRange& range) const {
  std::vector<uint32_t> found;
  const auto consider = [&](uint32_t position) {
    const Entry& e = entries_[position];
    if (e.alive && e.range.Intersects(range)) found.push_back(position);
  };
  const bool viaTiles = ForEachTile(range, kMaxTilesPerQuery, [&](uint64_t key) {
    const auto it = tiles_.find(key);
    if (it == tiles_.end()) return;
    for (uint32_t position : it->second) consider(position);
  });
  if (viaTiles) {
    // Wide entries are in no tile and have to be tried separately. An entry listed in several
    // tiles is found once per tile, hence the sorting and removal of repeats.
    for (uint32_t position : wide_) consider(position);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
  } else {
    found.clear();
    for (uint32_t position = 0; position < entries_.size(); ++position) consider(position);
  }
  return found;
}

// Only entries that meet the range can help to cover it, so the full cover test runs on those
// alone.
bool CAreaSetIndex::Covers(const CellRange& range) const {
  const std::vector<uint32_t> meeting = Intersecting(range);
  if (meeting.empty()) return false;
  RangeList cover;
  cover.reserve(meeting.size());
  for (uint32_t position : meeting) cover.push_back(entries_[position].range);
  return RangeListCovers(cover, RangeList{range});
}

// Returns the lowest live position after `after` that merges with r into one range, or -1. Only
// entries sharing a whole edge with r can do so, which leaves at most four candidates, one per
// side.
int64_t CAreaSetIndex::NextAbsorbable(const CellRange& r, int64_t after) const {
  int64_t best = -1;
  const auto consider = [&](const EdgeMap& map, const EdgeKey& key) {
    const auto it = map.find(key);
    if (it == map.end()) return;
    const int64_t position = it->second;
    if (position <= after || (best >= 0 && position >= best)) return;
    const Entry& e = entries_[static_cast<size_t>(position)];
    // The merge is tried on a copy, so r stays as it is for the remaining sides.
    CellRange grown = r;
    if (e.alive && grown.MergeAdjacent(e.range)) best = position;
  };
  consider(byBottom_, {r.sheet, r.column, r.columnCount, r.row});             // above
  consider(byTop_, {r.sheet, r.column, r.columnCount, r.row + r.rowCount});   // below
  consider(byRight_, {r.sheet, r.row, r.rowCount, r.column});                 // left
  consider(byLeft_, {r.sheet, r.row, r.rowCount, r.column + r.columnCount});  // right
  return best;
}

// Entries that meet the cut are removed, and what is left of them is appended after the loop. A
// trimmed entry therefore moves to the end of the list, while untouched ones keep their order.
void CAreaSetIndex::Subtract(const CellRange& cut) {
  RangeList pending;
  RangeList pieces;
  for (uint32_t position : Intersecting(cut)) {
    CellRange overlap;
    pieces.clear();
    cut.Subtract(entries_[position].range, overlap, pieces);
    Remove(position);
    pending.insert(pending.end(), pieces.begin(), pieces.end());
  }
  for (const CellRange& piece : pending) Append(piece);
  CompactIfSparse();
}

void CAreaSetIndex::Merge(CellRange range) {
  // Taking the new range out first keeps the entries from overlapping, on which the edge maps
  // rely. This may compact the list, so positions are collected only afterwards.
  Subtract(range);
  // Whole passes from the front until one absorbs nothing; within a pass the entries after the
  // last absorbed one are tried in order against the grown range. Absorbed entries lie inside
  // the grown range, so no edge lookup finds them again: they are removed after the passes.
  std::vector<uint32_t> absorbedPositions;
  bool absorbed = true;
  // Absorbed entries still count as live until they are removed, so the loop also ends once all
  // live entries have been absorbed.
  while (absorbed && liveCount_ > absorbedPositions.size()) {
    absorbed = false;
    int64_t cursor = -1;
    for (int64_t next = NextAbsorbable(range, cursor); next >= 0;
         next = NextAbsorbable(range, cursor)) {
      // Cannot fail, since NextAbsorbable has just tried the same merge. With rows 0 to 2 of a
      // column stored and row 3 arriving, the bottom edge key finds the entry and the range
      // becomes rows 0 to 3.
      range.MergeAdjacent(entries_[static_cast<size_t>(next)].range);
      absorbedPositions.push_back(static_cast<uint32_t>(next));
      cursor = next;
      absorbed = true;
    }
  }
  // The usual way cells arrive: the last range grows. Appending the grown range would put it
  // back in the same list place, so update the entry where it is instead of re-listing every
  // tile the range covers.
  if (absorbedPositions.size() == 1 && IsLastLive(absorbedPositions.front())) {
    Grow(absorbedPositions.front(), range);
  } else {
    for (uint32_t position : absorbedPositions) Remove(position);
    Append(range);
  }
  // Compaction has to wait until here, because it would renumber the entries that
  // absorbedPositions refers to.
  CompactIfSparse();
}

bool CAreaSetIndex::IsLastLive(uint32_t position) const {
  for (size_t i = position + 1; i < entries_.size(); ++i) {
    if (entries_[i].alive) return false;
  }
  return entries_[position].alive;
}

// Replaces the range of an entry in place. The position must be that of the last live entry,
// because everything after it is dropped, and the grown range must contain the old one. The live
// count does not change.
void CAreaSetIndex::Grow(uint32_t position, const CellRange& grown) {
  // Holes at the end are referenced by no lookup (see Append).
  entries_.resize(position + 1);
  Entry& e = entries_[position];
  const CellRange old = e.range;
  // Unsigned arithmetic wraps, so the sum comes out right even when the new hash is smaller than
  // the old one.
  hashSum_ += HashRange(grown) - HashRange(old);
  const bool oldListed = TileCount(old) <= kMaxTilesPerEntry;
  const bool grownListed = TileCount(grown) <= kMaxTilesPerEntry;
  // A grown range spans at least the old one's tiles, so a wide entry stays wide.
  if (oldListed && grownListed) {
    // List the entry only in the tiles the old range did not reach.
    const int32_t oldFirstColumn = old.column >> kTileShift;
    const int32_t oldLastColumn = old.LastColumn() >> kTileShift;
    const int32_t oldFirstRow = old.row >> kTileShift;
    const int32_t oldLastRow = old.LastRow() >> kTileShift;
    for (int32_t tc = grown.column >> kTileShift; tc <= (grown.LastColumn() >> kTileShift); ++tc) {
      for (int32_t tr = grown.row >> kTileShift; tr <= (grown.LastRow() >> kTileShift); ++tr) {
        const bool listed =
            tc >= oldFirstColumn && tc <= oldLastColumn && tr >= oldFirstRow && tr <= oldLastRow;
        if (!listed) tiles_[TileKey(grown.sheet, tc, tr)].push_back(position);
      }
    }
  } else if (oldListed) {
    // The entry has become too wide for the tiles. It leaves every tile it was listed in before
    // joining the wide list, so that Remove, which will look only in the wide list, leaves no
    // stale position behind.
    ForEachTile(old, kMaxTilesPerEntry, [&](uint64_t key) {
      const auto it = tiles_.find(key);
      if (it == tiles_.end()) return;
      EraseValue(it->second, position);
      if (it->second.empty()) tiles_.erase(it);
    });
    wide_.push_back(position);
  }
  // Growing keeps some edges (a column growing down keeps its top): those keys stay put.
  const auto rekey = [position](EdgeMap& map, const EdgeKey& from, const EdgeKey& to) {
    if (from != to) {
      const auto it = map.find(from);
      if (it != map.end() && it->second == position) map.erase(it);
    }
    // Set even when the key has not changed, so the map names this entry in either case.
    map[to] = position;
  };
  rekey(byTop_, {old.sheet, old.column, old.columnCount, old.row},
        {grown.sheet, grown.column, grown.columnCount, grown.row});
  rekey(byBottom_, {old.sheet, old.column, old.columnCount, old.row + old.rowCount},
        {grown.sheet, grown.column, grown.columnCount, grown.row + grown.rowCount});
  rekey(byLeft_, {old.sheet, old.row, old.rowCount, old.column},
        {grown.sheet, grown.row, grown.rowCount, grown.column});
  rekey(byRight_, {old.sheet, old.row, old.rowCount, old.column + old.columnCount},
        {grown.sheet, grown.row, grown.rowCount, grown.column + grown.columnCount});
  e.range = grown;
}

RangeList CAreaSetIndex::Ranges() const {
  RangeList list;
  list.reserve(liveCount_);
  for (const Entry& e : entries_) {
    if (e.alive) list.push_back(e.range);
  }
  return list;
}

// Rebuilds once holes clearly outnumber live entries. With 10 live entries up to 84 places are
// kept, and the 85th triggers it; the fixed 64 spares small lists.
void CAreaSetIndex::CompactIfSparse() {
  if (entries_.size() <= 2 * liveCount_ + 64) return;
  // The live ranges are copied out before everything is cleared. Appending them again keeps their
  // order but gives them new positions from 0.
  const RangeList live = Ranges();
  entries_.clear();
  liveCount_ = 0;
  hashSum_ = 0;
  tiles_.clear();
  wide_.clear();
  byTop_.clear();
  byBottom_.clear();
  byLeft_.clear();
  byRight_.clear();
  for (const CellRange& r : live) Append(r);
}

// ------------------------------------------------------------------------------ CAreaSetSlots

AreaSetSlotState& CAreaSetSlots::At(int32_t id) {
  // Ids start at 1, so id 1 is slot 0. The id must be positive here: 0 would turn into a huge
  // index. Missing slots up to the id are created with default state.
  const auto index = static_cast<size_t>(id - 1);
  if (slots_.size() <= index) slots_.resize(index + 1);
  return slots_[index];
}

void CAreaSetSlots::Clear(int32_t id) {
  const auto index = static_cast<size_t>(id - 1);
  // Unlike At, this accepts any id and never grows the table; the index computed from an id of 0
  // or less is not used.
  if (id <= 0 || index >= slots_.size()) return;
  slots_[index] = AreaSetSlotState{};
}

}  // namespace sheet::storage
