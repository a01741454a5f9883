/*
 * Keeps the index from a cell to the formulas that read it. An entry is looked up by block, a run
 * of rows in one column, and then by slot within the block; a slot is a list that gains a hashed
 * set once it grows long. Add and Remove share the block last used, so a block must leave that
 * cache before it is freed. Spans too large for per-cell entries sit in a separate list that is
 * scanned linearly.
 */
#include "data_handler/back_references.h"

#include <algorithm>

namespace sheet::data_handler {

BackReference BackReference::Make(const CellAddress& x, const CellAddress& f, uint8_t absolute) {
  BackReference e;
  e.absolute = absolute;
  // With x at row 5 and f at row 8, a relative row is stored as 3, and Resolve from row 6 then
  // gives 9; with the row flag set, 8 is stored and every x resolves to row 8.
  e.column = (absolute & kColumn) ? f.column : f.column - x.column;
  e.row = (absolute & kRow) ? f.row : f.row - x.row;
  e.sheet = (absolute & kSheet) ? f.sheet : f.sheet - x.sheet;
  return e;
}

CellAddress BackReference::Resolve(const CellAddress& x) const {
  return {(absolute & kSheet) ? sheet : x.sheet + sheet,
          (absolute & kColumn) ? column : x.column + column, (absolute & kRow) ? row : x.row + row};
}

CBackReferences::Block* CBackReferences::BlockAt(const CellAddress& key, bool create) {
  if (lastBlock_ != nullptr && lastKey_ == key) return lastBlock_;
  Block* block = nullptr;
  if (create) {
    std::unique_ptr<Block>& slot = blocks_[key];
    if (!slot) slot = std::make_unique<Block>();
    block = slot.get();
  } else {
    const auto it = blocks_.find(key);
    if (it == blocks_.end()) return nullptr;
    block = it->second.get();
  }
  // Only a found or created block is cached, so a miss keeps the previous one. The cached pointer
  // survives a rehash of the map because blocks are held by unique_ptr.
  lastKey_ = key;
  lastBlock_ = block;
  return block;
}

void CBackReferences::Add(const CellAddress& x, const BackReference& entry) {
  Block& block = *BlockAt(BlockKey(x), true);
  Entries& entries = block.cells[SlotOf(x)];
  if (entries.members) {
    if (!entries.members->insert(entry).second) return;
  } else {
    // Formulas are usually linked in the order they are written, so a repeat is most likely the
    // last entry.
    if (std::find(entries.list.rbegin(), entries.list.rend(), entry) != entries.list.rend()) return;
    // The 32nd distinct entry builds the set from the 31 listed ones plus itself. From then on
    // list and set must hold the same entries.
    if (entries.list.size() + 1 >= kHashedFrom) {
      entries.members =
          std::make_unique<boost::unordered_flat_set<BackReference, BackReference::Hash>>(
              entries.list.begin(), entries.list.end());
      entries.members->insert(entry);
    }
  }
  if (entries.list.empty()) {
    ++block.used;
    ++cellCount_;
  }
  entries.list.push_back(entry);
}

void CBackReferences::Remove(const CellAddress& x, const BackReference& entry) {
  const CellAddress key = BlockKey(x);
  Block* block = BlockAt(key, false);
  if (block == nullptr) return;
  Entries& entries = block->cells[SlotOf(x)];
  if (entries.list.empty()) return;
  if (entries.members && entries.members->erase(entry) == 0) return;
  auto at = std::find(entries.list.begin(), entries.list.end(), entry);
  if (at == entries.list.end()) return;
  entries.list.erase(at);
  if (!entries.list.empty()) return;
  // Resetting the slot also drops the hashed set, so a refilled cell starts again with the plain
  // scan.
  entries = Entries();
  --cellCount_;
  if (--block->used > 0) return;
  // Must precede the erase, which frees the block; otherwise the next BlockAt with this key would
  // return a dangling pointer.
  if (lastBlock_ == block) lastBlock_ = nullptr;
  blocks_.erase(key);
}

void CBackReferences::AddWide(const CellSpan& span, const CellAddress& reader) {
  const WideReader w{span, reader};
  if (std::find(wide_.begin(), wide_.end(), w) == wide_.end()) wide_.push_back(w);
}

void CBackReferences::RemoveWide(const CellSpan& span, const CellAddress& reader) {
  const auto at = std::find(wide_.begin(), wide_.end(), WideReader{span, reader});
  if (at != wide_.end()) wide_.erase(at);
}

bool CBackReferences::HasDependents(const CellAddress& x) const {
  return Find(x) != nullptr || std::any_of(wide_.begin(), wide_.end(),
                                           [&](const WideReader& w) { return w.span.Contains(x); });
}

}  // namespace sheet::data_handler
