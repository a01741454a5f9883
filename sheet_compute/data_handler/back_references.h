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
// Used by the worker only; no lock.
#pragma once

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "data_handler/cell_address_hash.h"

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
  struct Hash {
    size_t operator()(const BackReference& e) const noexcept {
      return CellAddressHash{}({e.sheet, e.column, e.row}) ^ e.absolute;
    }
  };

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

  friend bool operator==(const CellSpan&, const CellSpan&) = default;
  bool Contains(const CellAddress& x) const {
    return x.sheet == sheet && x.column >= firstColumn && x.column <= lastColumn &&
           x.row >= firstRow && x.row <= lastRow;
  }
};

class CBackReferences {
 public:
  void Add(const CellAddress& x, const BackReference& entry);
  void Remove(const CellAddress& x, const BackReference& entry);
  // A formula cell that reads a span too large for per-cell entries; it counts as a dependent
  // of every cell inside. Adding the same pair twice keeps one.
  void AddWide(const CellSpan& span, const CellAddress& reader);
  void RemoveWide(const CellSpan& span, const CellAddress& reader);
  // The formula cells that read X, in entry order.
  template <class F>
  void ForEachDependent(const CellAddress& x, F&& f) const {
    if (const Entries* entries = Find(x)) {
      for (const BackReference& e : entries->list) f(e.Resolve(x));
    }
    for (const WideReader& w : wide_) {
      if (w.span.Contains(x)) f(w.reader);
    }
  }
  bool HasDependents(const CellAddress& x) const;
  // The number of cells that hold entries.
  size_t CellCount() const { return cellCount_; }
  void Clear() {
    blocks_.clear();
    lastBlock_ = nullptr;
    cellCount_ = 0;
    wide_.clear();
  }

 private:
  // A cell read by many formulas also keeps its entries in a hashed set, so that adding one
  // does not scan them all.
  struct Entries {
    std::vector<BackReference> list;  // empty: the cell holds no entries
    std::unique_ptr<boost::unordered_flat_set<BackReference, BackReference::Hash>> members;
  };
  static constexpr size_t kHashedFrom = 32;

  // The cells of one column from a row that is a multiple of kBlockRows: a formula reads whole
  // ranges, whose cells fall into few blocks, so linking one looks up few keys (the last block
  // used is kept at hand) and touches neighbouring memory.
  static constexpr int32_t kBlockRows = 16;
  struct Block {
    std::array<Entries, kBlockRows> cells;
    int32_t used = 0;  // cells with entries
  };
  static CellAddress BlockKey(const CellAddress& x) {
    return {x.sheet, x.column, x.row & ~(kBlockRows - 1)};
  }
  static size_t SlotOf(const CellAddress& x) {
    return static_cast<size_t>(x.row & (kBlockRows - 1));
  }
  const Entries* Find(const CellAddress& x) const {
    const auto it = blocks_.find(BlockKey(x));
    if (it == blocks_.end()) return nullptr;
    const Entries& entries = it->second->cells[SlotOf(x)];
    return entries.list.empty() ? nullptr : &entries;
  }
  // The block of the key, or null; created when `create` is set.
  Block* BlockAt(const CellAddress& key, bool create);

  boost::unordered_flat_map<CellAddress, std::unique_ptr<Block>, CellAddressHash> blocks_;
  CellAddress lastKey_;
  Block* lastBlock_ = nullptr;
  size_t cellCount_ = 0;

  struct WideReader {
    CellSpan span;
    CellAddress reader;
    friend bool operator==(const WideReader&, const WideReader&) = default;
  };
  std::vector<WideReader> wide_;  // in link order
};

}  // namespace sheet::data_handler
