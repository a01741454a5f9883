/*
 * Keeps, for each referenced cell, the formula cells that read it, as rectangular records found by
 * two routes. Lookups go from a cell to its 16-row block and read the records listed there, then
 * the wide spans. Add and Remove resolve the entry to its reader, walk that reader's chain for
 * records with equal flags that meet the span, and change only the cells that differ. Records,
 * block lists, reader chains and sheet links must change together: each new record adds one sheet
 * link, which dropping it takes back.
 */
#include "data_handler/recalculation/back_references.h"

#include <algorithm>

namespace sheet::data_handler {
namespace {

// The parts of `from` outside `cut` (which meets it), appended to `out`: left, right, then the
// top and bottom parts between them.
void AppendSpanMinus(const CellSpan& from, const CellSpan& cut, std::vector<CellSpan>& out) {
  // The cut is clipped to the columns of `from`. For columns 0-4, rows 0-9 and a cut of columns
  // 2-6, rows 3-5, the clipped columns are 2-4, giving left 0-1 over all rows, no right part, then
  // columns 2-4 with rows 0-2 and rows 6-9.
  const int64_t firstColumn = std::max(from.firstColumn, cut.firstColumn);
  const int64_t lastColumn = std::min(from.lastColumn, cut.lastColumn);
  if (from.firstColumn < firstColumn) {
    out.push_back({from.sheet, from.firstColumn, firstColumn - 1, from.firstRow, from.lastRow});
  }
  if (lastColumn < from.lastColumn) {
    out.push_back({from.sheet, lastColumn + 1, from.lastColumn, from.firstRow, from.lastRow});
  }
  // Top and bottom use only the clipped columns, because the side parts already took the full
  // height; the parts therefore never overlap.
  if (from.firstRow < cut.firstRow) {
    out.push_back({from.sheet, firstColumn, lastColumn, from.firstRow, cut.firstRow - 1});
  }
  if (cut.lastRow < from.lastRow) {
    out.push_back({from.sheet, firstColumn, lastColumn, cut.lastRow + 1, from.lastRow});
  }
}

}  // namespace

BackReference BackReference::Make(const CellAddress& x, const CellAddress& f, uint8_t absolute) {
  BackReference e;
  e.absolute = absolute;
  // With X in column 3 and F in column 5, a relative entry stores 2 and an absolute one stores 5.
  // Resolved from column 4 they lead to columns 6 and 5.
  e.column = (absolute & kColumn) ? f.column : f.column - x.column;
  e.row = (absolute & kRow) ? f.row : f.row - x.row;
  e.sheet = (absolute & kSheet) ? f.sheet : f.sheet - x.sheet;
  return e;
}

CellAddress BackReference::Resolve(const CellAddress& x) const {
  return {(absolute & kSheet) ? sheet : x.sheet + sheet,
          (absolute & kColumn) ? column : x.column + column, (absolute & kRow) ? row : x.row + row};
}

template <class F>
void CBackReferences::ForEachBlockKey(const CellSpan& span, F&& visit) {
  // Starting at the block's first row keeps the last block from being missed: rows 10-35 visit 0,
  // 16 and 32, while stepping from 10 would stop after 26. The 64-bit row also lets the step pass
  // the largest 32-bit row without overflow.
  const int64_t firstBlockRow = span.firstRow & ~int64_t{kBlockRows - 1};
  for (int64_t column = span.firstColumn; column <= span.lastColumn; ++column) {
    for (int64_t row = firstBlockRow; row <= span.lastRow; row += kBlockRows) {
      visit(BlockKey(span.sheet, column, row));
    }
  }
}

uint32_t CBackReferences::NewRecord(const CellSpan& span, const CellAddress& reader,
                                    uint8_t absolute, uint32_t& head) {
  uint32_t id;
  if (freeRecords_.empty()) {
    id = static_cast<uint32_t>(records_.size());
    records_.emplace_back();
  } else {
    // Freed ids are handed out again, so an id says nothing about the age of its record.
    id = freeRecords_.back();
    freeRecords_.pop_back();
  }
  Record& r = records_[id];
  r.sheet = span.sheet;
  r.firstColumn = static_cast<int32_t>(span.firstColumn);
  r.lastColumn = static_cast<int32_t>(span.lastColumn);
  r.firstRow = static_cast<int32_t>(span.firstRow);
  r.lastRow = static_cast<int32_t>(span.lastRow);
  r.reader = reader;
  r.absolute = absolute;
  // The chain runs newest first. The order that lookups report comes from the block lists, not
  // from here.
  r.nextOfReader = head;
  head = id;
  sheetLinks_.Add(reader.sheet, span.sheet);
  return id;
}

uint32_t* CBackReferences::ChainHead(const CellAddress& reader, bool create) {
  const CellAddress key = ReaderBlockKey(reader);
  // Key and block index are cached as a pair, and kNone marks the pair as unset, as after Clear.
  if (lastReaderBlock_ == kNone || !(lastReaderKey_ == key)) {
    const auto it = readerBlockIndex_.find(key);
    if (it != readerBlockIndex_.end()) {
      lastReaderBlock_ = it->second;
    } else if (create) {
      lastReaderBlock_ = static_cast<uint32_t>(readerBlocks_.size());
      readerBlocks_.emplace_back();
      readerBlocks_.back().fill(kNone);
      readerBlockKeys_.push_back(key);
      readerBlockIndex_.emplace(key, lastReaderBlock_);
    } else {
      // Returning here leaves the cached pair as it was, so it still names an existing block.
      return nullptr;
    }
    lastReaderKey_ = key;
  }
  return &readerBlocks_[lastReaderBlock_][ReaderSlot(reader)];
}

void CBackReferences::DropRecord(uint32_t id) {
  sheetLinks_.Remove(records_[id].reader.sheet, records_[id].sheet);
  if (uint32_t* head = ChainHead(records_[id].reader, false)) {
    const uint32_t next = records_[id].nextOfReader;
    if (*head == id) {
      *head = next;
    } else {
      // The chain is singly linked, so the record before this one has to be found by walking from
      // the head.
      for (uint32_t at = *head; at != kNone; at = records_[at].nextOfReader) {
        if (records_[at].nextOfReader == id) {
          records_[at].nextOfReader = next;
          break;
        }
      }
    }
  }
  records_[id] = Record();
  // From here the id can be given to another record, so no block list may still name it.
  freeRecords_.push_back(id);
}

void CBackReferences::MatchingRecords(uint32_t head, uint8_t absolute, const CellSpan& span,
                                      std::vector<uint32_t>& out) const {
  out.clear();
  for (uint32_t at = head; at != kNone; at = records_[at].nextOfReader) {
    const Record& r = records_[at];
    // Equal flags are required because entries to the same reader with different flags are
    // separate members of a cell's set.
    if (r.absolute == absolute && r.Span().Intersects(span)) out.push_back(at);
  }
}

void CBackReferences::Add(const CellSpan& span, const BackReference& entry) {
  if (span.IsEmpty()) return;
  const CellAddress reader = entry.Resolve(
      {span.sheet, static_cast<int32_t>(span.firstColumn), static_cast<int32_t>(span.firstRow)});
  // This reference stays valid while records are added below, since NewRecord touches no reader
  // blocks.
  uint32_t& head = *ChainHead(reader, true);
  MatchingRecords(head, entry.absolute, span, scratch_);
  if (scratch_.empty()) {
    const uint32_t id = NewRecord(span, reader, entry.absolute, head);
    if (span.firstColumn == span.lastColumn && span.firstRow == span.lastRow) {
      const uint8_t row = static_cast<uint8_t>(RowInBlock(span.firstRow));
      blocks_[BlockKey(span.sheet, span.firstColumn, span.firstRow)].push_back({id, row, row});
    } else {
      ForEachBlockKey(
          span, [&](const CellAddress& key) { blocks_[key].push_back(EntryIn(key, id, span)); });
    }
    return;
  }
  // Only the cells that do not hold the entry yet get it.
  std::vector<CellSpan> pieces{span};
  std::vector<CellSpan> rest;
  // Each held record is cut out of what is left so far. Adding rows 0-9 when rows 3-5 are held
  // leaves 0-2 and 6-9, which become two new records; the held one keeps its place in its blocks.
  for (const uint32_t held : scratch_) {
    const CellSpan heldSpan = records_[held].Span();
    rest.clear();
    for (const CellSpan& piece : pieces) {
      if (piece.Intersects(heldSpan)) {
        AppendSpanMinus(piece, heldSpan, rest);
      } else {
        rest.push_back(piece);
      }
    }
    pieces.swap(rest);
  }
  for (const CellSpan& piece : pieces) {
    const uint32_t id = NewRecord(piece, reader, entry.absolute, head);
    ForEachBlockKey(
        piece, [&](const CellAddress& key) { blocks_[key].push_back(EntryIn(key, id, piece)); });
  }
}

void CBackReferences::Remove(const CellSpan& span, const BackReference& entry) {
  if (span.IsEmpty()) return;
  const CellAddress reader = entry.Resolve(
      {span.sheet, static_cast<int32_t>(span.firstColumn), static_cast<int32_t>(span.firstRow)});
  uint32_t* head = ChainHead(reader, false);
  if (head == nullptr) return;
  MatchingRecords(*head, entry.absolute, span, scratch_);
  if (scratch_.empty()) return;
  // The hits are fixed before any record changes. Pieces made in the loop lie outside the span, so
  // they need no visit of their own.
  const std::vector<uint32_t> hits = scratch_;
  std::vector<CellSpan> pieces;
  std::vector<uint32_t> pieceIds;
  BlockList replacement;
  for (const uint32_t id : hits) {
    const CellSpan old = records_[id].Span();
    pieces.clear();
    AppendSpanMinus(old, span, pieces);
    pieceIds.clear();
    for (const CellSpan& piece : pieces) {
      // The pieces get their ids while the old record is still live. Freeing it first could give
      // its id to a piece, and the search by id below relies on the two being different.
      pieceIds.push_back(NewRecord(piece, reader, entry.absolute, *head));
    }
    // The pieces take the old record's place in each of its blocks, so they keep its order.
    ForEachBlockKey(old, [&](const CellAddress& key) {
      const auto it = blocks_.find(key);
      if (it == blocks_.end()) return;
      BlockList& list = it->second;
      const auto at =
          std::find_if(list.begin(), list.end(), [id](const BlockEntry& e) { return e.id == id; });
      if (at == list.end()) return;
      // A piece is listed only in blocks it meets, as EntryIn requires. Removing rows 10-20 from a
      // record of rows 0-39 leaves 0-9 in block 0, 21-39 as rows 5-15 of block 16, and as rows 0-7
      // of block 32.
      const CellSpan block{key.sheet, key.column, key.column, key.row,
                           int64_t{key.row} + kBlockRows - 1};
      replacement.clear();
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].Intersects(block))
          replacement.push_back(EntryIn(key, pieceIds[i], pieces[i]));
      }
      const auto position = list.erase(at);
      list.insert(position, replacement.begin(), replacement.end());
      // Emptied lists are erased so that BlockCount counts only blocks that list records. `list`
      // and `it` are invalid afterwards, so this must stay the last step.
      if (list.empty()) blocks_.erase(it);
    });
    DropRecord(id);
  }
}

void CBackReferences::AddWide(const CellSpan& span, const CellAddress& reader) {
  const WideReader w{span, reader};
  // Only an identical span and reader count as a repeat. Overlapping spans of one reader stay
  // separate, and a cell in both reports that reader twice.
  if (std::find(wide_.begin(), wide_.end(), w) != wide_.end()) return;
  wide_.push_back(w);
  sheetLinks_.Add(reader.sheet, span.sheet);
}

void CBackReferences::RemoveWide(const CellSpan& span, const CellAddress& reader) {
  // The span must equal the one that was added; part of a wide span cannot be removed.
  const auto at = std::find(wide_.begin(), wide_.end(), WideReader{span, reader});
  if (at == wide_.end()) return;
  wide_.erase(at);
  sheetLinks_.Remove(reader.sheet, span.sheet);
}

bool CBackReferences::HasDependents(const CellAddress& x) const {
  if (const BlockList* list = BlockOf(x)) {
    const uint32_t row = RowInBlock(x.row);
    // A listed block is not enough, since its records may cover only other rows of the block.
    if (std::any_of(list->begin(), list->end(),
                    [row](const BlockEntry& e) { return e.Holds(row); }))
      return true;
  }
  return std::any_of(wide_.begin(), wide_.end(),
                     [&](const WideReader& w) { return w.span.Contains(x); });
}

bool CBackReferences::ReadsAnything(const CellAddress& reader) const {
  const auto it = readerBlockIndex_.find(ReaderBlockKey(reader));
  // A reader block stays after its chains have emptied, so the slot itself must be checked.
  if (it != readerBlockIndex_.end() && readerBlocks_[it->second][ReaderSlot(reader)] != kNone) {
    return true;
  }
  return std::any_of(wide_.begin(), wide_.end(),
                     [&](const WideReader& w) { return w.reader == reader; });
}

}  // namespace sheet::data_handler
