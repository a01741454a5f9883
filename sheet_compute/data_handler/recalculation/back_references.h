// CBackReferences: for each cell, the formula cells that read it.
//
// An entry leads from a referenced cell X to a formula cell F. Each component (sheet, column,
// row) is stored as F's own coordinate when its absolute flag is set, else as F's coordinate
// minus X's. The column flag is set when the formula's reference has an absolute column or
// spans several columns, the row flag likewise, the sheet flag when the reference's sheet is
// absolute; so every cell of a referenced range receives an equal entry.
//
// This is the change manager's own index until the store keeps these entries in its attribute
// sets. Entries of one cell form a set (adding an entry twice keeps one), kept in insertion order.
//
// Since a range gives all its cells an equal entry, a range is kept as one record rather than
// one entry per cell: linking a running SUM(D1:Dr) costs one record, not r entries. The records
// that share an entry never overlap (adding one again takes only the cells it does not hold yet,
// removing one cuts it out of them), so each cell sees exactly the set the per-cell entries would
// hold, in the same order.
//
// Used by the worker only; no lock.
#pragma once

#include <algorithm>
#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "data_handler/recalculation/cell_address_hash.h"
#include "data_handler/recalculation/sheet_links.h"

namespace sheet::data_handler {

struct BackReference {
  int32_t sheet = 0;
  int32_t column = 0;
  int32_t row = 0;
  uint8_t absolute = 0;  // bit 0 column, bit 1 row, bit 2 sheet

  static constexpr uint8_t kColumn = 1;
  static constexpr uint8_t kRow = 2;
  static constexpr uint8_t kSheet = 4;

  friend bool operator==(const BackReference&, const BackReference&) = default;

  // The entry at X that leads to F.
  static BackReference Make(const CellAddress& x, const CellAddress& f, uint8_t absolute);
  // The formula cell this entry leads to from X.
  CellAddress Resolve(const CellAddress& x) const;
};

// A resolved rectangle of cells, bounds inclusive (wider than a CellRange's counts allow).
struct CellSpan {
  int32_t sheet = 0;
  int64_t firstColumn = 0;
  int64_t lastColumn = -1;
  int64_t firstRow = 0;
  int64_t lastRow = -1;

  static CellSpan OfCell(const CellAddress& x) {
    return {x.sheet, x.column, x.column, x.row, x.row};
  }
  friend bool operator==(const CellSpan&, const CellSpan&) = default;
  bool Contains(const CellAddress& x) const {
    return x.sheet == sheet && x.column >= firstColumn && x.column <= lastColumn &&
           x.row >= firstRow && x.row <= lastRow;
  }
  bool Intersects(const CellSpan& o) const {
    return sheet == o.sheet && firstColumn <= o.lastColumn && o.firstColumn <= lastColumn &&
           firstRow <= o.lastRow && o.firstRow <= lastRow;
  }
  bool IsEmpty() const { return lastColumn < firstColumn || lastRow < firstRow; }
  int64_t CellCount() const {
    return IsEmpty() ? 0 : (lastColumn - firstColumn + 1) * (lastRow - firstRow + 1);
  }
};

// Whether any of the spans contains the cell.
inline bool AnyContains(std::span<const CellSpan> spans, const CellAddress& x) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const CellSpan& span) { return span.Contains(x); });
}

class CBackReferences {
 public:
  // Back-references are listed by block: one column's cells from a row that is a multiple of
  // kBlockRows. An entry of a block names a record (which meets the block) and the rows of the
  // block that the record covers.
  static constexpr int32_t kBlockRows = 16;
  struct BlockEntry {
    uint32_t id = 0;
    uint8_t firstRow = 0;  // rows inside the block, 0 to kBlockRows - 1
    uint8_t lastRow = 0;
    bool Holds(uint32_t rowInBlock) const {
      return rowInBlock >= firstRow && rowInBlock <= lastRow;
    }
    // The record holds X, a cell of the entry's block.
    bool Holds(const CellAddress& x) const { return Holds(RowInBlock(x.row)); }
  };
  using BlockList = std::vector<BlockEntry>;
  static uint32_t RowInBlock(int64_t row) {
    return static_cast<uint32_t>(row & int64_t{kBlockRows - 1});
  }

  // Adds `entry` at every cell of the span; the entry must lead to the same formula cell from
  // each of them (it does for the cells of one reference). Cells that hold it already keep it in
  // its place. The span's cells must have coordinates of 0 or more.
  void Add(const CellSpan& span, const BackReference& entry);
  // Removes `entry` from every cell of the span that holds it.
  void Remove(const CellSpan& span, const BackReference& entry);
  void Add(const CellAddress& x, const BackReference& entry) { Add(CellSpan::OfCell(x), entry); }
  void Remove(const CellAddress& x, const BackReference& entry) {
    Remove(CellSpan::OfCell(x), entry);
  }
  // A formula cell that reads a span too large for records by block; it counts as a dependent
  // of every cell inside. Adding the same pair twice keeps one.
  void AddWide(const CellSpan& span, const CellAddress& reader);
  void RemoveWide(const CellSpan& span, const CellAddress& reader);
  // The formula cells that read X, in entry order.
  template <class F>
  void ForEachDependent(const CellAddress& x, F&& f) const {
    if (const BlockList* list = BlockOf(x)) {
      const uint32_t row = RowInBlock(x.row);
      for (const BlockEntry& e : *list) {
        if (e.Holds(row)) f(records_[e.id].reader);
      }
    }
    for (const WideReader& w : wide_) {
      if (w.span.Contains(x)) f(w.reader);
    }
  }
  // ForEachDependent in parts, for walks that keep state of their own per block: the entries
  // listed at X's block (null when none; each leads to a dependent of X when it holds X), then
  // the wide readers. Valid until the next Add, Remove or Clear.
  const BlockList* RecordsAt(const CellAddress& x) const { return BlockOf(x); }
  bool RecordContains(uint32_t id, const CellAddress& x) const { return records_[id].Contains(x); }
  const CellAddress& RecordReader(uint32_t id) const { return records_[id].reader; }
  template <class F>
  void ForEachWideDependent(const CellAddress& x, F&& f) const {
    for (const WideReader& w : wide_) {
      if (w.span.Contains(x)) f(w.reader);
    }
  }
  bool HasDependents(const CellAddress& x) const;
  // Whether the formula cell reads anything linked here (a record or a wide span).
  bool ReadsAnything(const CellAddress& reader) const;
  // Calls f(reader) for every formula cell that reads anything linked here: the readers of
  // records in the order their first record came, then the wide readers (one that has records
  // too may come twice).
  template <class F>
  void ForEachLinkedReader(F&& f) const {
    for (size_t block = 0; block < readerBlocks_.size(); ++block) {
      const CellAddress& key = readerBlockKeys_[block];
      for (size_t slot = 0; slot < readerBlocks_[block].size(); ++slot) {
        if (readerBlocks_[block][slot] == kNone) continue;
        f(CellAddress{key.sheet, key.column + static_cast<int32_t>(slot % kReaderColumns),
                      key.row + static_cast<int32_t>(slot / kReaderColumns)});
      }
    }
    for (const WideReader& w : wide_) f(w.reader);
  }
  // The number of live records (a record holds one entry for a rectangle of cells).
  size_t RecordCount() const { return records_.size() - freeRecords_.size(); }
  // The number of blocks that list records.
  size_t BlockCount() const { return blocks_.size(); }
  // Which sheets the records lead from and to.
  CSheetLinks& SheetLinks() { return sheetLinks_; }
  void Clear() {
    sheetLinks_.Clear();
    records_.clear();
    freeRecords_.clear();
    blocks_.clear();
    readerBlockIndex_.clear();
    readerBlocks_.clear();
    readerBlockKeys_.clear();
    lastReaderBlock_ = kNone;
    wide_.clear();
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // An entry held by every cell of a rectangle; it leads to `reader` from each of them.
  struct Record {
    int32_t sheet = 0;
    int32_t firstColumn = 0;
    int32_t lastColumn = -1;
    int32_t firstRow = 0;
    int32_t lastRow = -1;
    CellAddress reader;
    uint8_t absolute = 0;
    uint32_t nextOfReader = kNone;  // the reader's next record; kNone ends its chain

    bool Contains(const CellAddress& x) const {
      return x.sheet == sheet && x.column >= firstColumn && x.column <= lastColumn &&
             x.row >= firstRow && x.row <= lastRow;
    }
    CellSpan Span() const { return {sheet, firstColumn, lastColumn, firstRow, lastRow}; }
  };

  // A block is one column's cells from a row that is a multiple of kBlockRows; it lists the
  // records that reach into it in entry order (the order they were added; the pieces a removal
  // leaves of a record take its place). Every record listed meets the block, so it holds a cell
  // of the block exactly when it holds the cell's row: each entry keeps the rows of the block
  // its record covers, and a lookup reads only the records that hold the cell.
  static_assert(kBlockRows == 16);
  // The entry of a record with this span (which meets the block of `key`) in that block.
  static BlockEntry EntryIn(const CellAddress& key, uint32_t id, const CellSpan& span) {
    const int64_t first = std::max<int64_t>(span.firstRow, key.row);
    const int64_t last = std::min<int64_t>(span.lastRow, int64_t{key.row} + kBlockRows - 1);
    return {id, static_cast<uint8_t>(first - key.row), static_cast<uint8_t>(last - key.row)};
  }
  static CellAddress BlockKey(int32_t sheet, int64_t column, int64_t row) {
    return {sheet, static_cast<int32_t>(column),
            static_cast<int32_t>(row & ~int64_t{kBlockRows - 1})};
  }
  const BlockList* BlockOf(const CellAddress& x) const {
    const auto it = blocks_.find(BlockKey(x.sheet, x.column, x.row));
    return it == blocks_.end() ? nullptr : &it->second;
  }
  template <class F>
  static void ForEachBlockKey(const CellSpan& span, F&& visit);

  // A record put at the front of the reader's chain, whose head is `head`.
  uint32_t NewRecord(const CellSpan& span, const CellAddress& reader, uint8_t absolute,
                     uint32_t& head);
  // Unlinks the record from its reader's chain and frees it (its blocks are the caller's).
  void DropRecord(uint32_t id);
  // The records of the chain from `head` with the given flags that meet the span.
  void MatchingRecords(uint32_t head, uint8_t absolute, const CellSpan& span,
                       std::vector<uint32_t>& out) const;

  // Records by id in fixed chunks: a record never moves, and growing the list copies nothing
  // (a workbook links millions of them, one vector would copy them at each doubling).
  class CRecordList {
   public:
    size_t size() const { return size_; }
    Record& operator[](uint32_t id) { return chunks_[id / kChunk][id % kChunk]; }
    const Record& operator[](uint32_t id) const { return chunks_[id / kChunk][id % kChunk]; }
    void emplace_back() {
      if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<Record[]>(kChunk));
      (*this)[static_cast<uint32_t>(size_)] = Record();
      ++size_;
    }
    void clear() {
      chunks_.clear();
      size_ = 0;
    }

   private:
    static constexpr size_t kChunk = 8192;
    std::vector<std::unique_ptr<Record[]>> chunks_;
    size_t size_ = 0;
  };

  CRecordList records_;
  std::vector<uint32_t> freeRecords_;
  boost::unordered_flat_map<CellAddress, BlockList, CellAddressHash> blocks_;
  // Each reader's records form a chain through nextOfReader. The chain heads of neighbouring
  // readers share a block (formulas are linked in the order they are written, so one lookup
  // serves many), kept at a stable place in a deque.
  static constexpr int32_t kReaderColumns = 8;
  static constexpr int32_t kReaderRows = 4;
  using ReaderBlock = std::array<uint32_t, kReaderColumns * kReaderRows>;
  static CellAddress ReaderBlockKey(const CellAddress& reader) {
    return {reader.sheet, reader.column & ~(kReaderColumns - 1), reader.row & ~(kReaderRows - 1)};
  }
  static size_t ReaderSlot(const CellAddress& reader) {
    return static_cast<size_t>((reader.column & (kReaderColumns - 1)) +
                               kReaderColumns * (reader.row & (kReaderRows - 1)));
  }
  // The reader's chain head (kNone: no records); null when its block was never made and
  // `create` is not set.
  uint32_t* ChainHead(const CellAddress& reader, bool create);
  boost::unordered_flat_map<CellAddress, uint32_t, CellAddressHash> readerBlockIndex_;
  std::deque<ReaderBlock> readerBlocks_;
  std::vector<CellAddress> readerBlockKeys_;  // by block: its key
  CellAddress lastReaderKey_;
  uint32_t lastReaderBlock_ = kNone;
  std::vector<uint32_t> scratch_;

  struct WideReader {
    CellSpan span;
    CellAddress reader;
    friend bool operator==(const WideReader&, const WideReader&) = default;
  };
  std::vector<WideReader> wide_;  // in link order
  CSheetLinks sheetLinks_;
};

}  // namespace sheet::data_handler
