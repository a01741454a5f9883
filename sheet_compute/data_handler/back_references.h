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
    if (auto it = cells_.find(x); it != cells_.end()) {
      for (const BackReference& e : it->second.list) f(e.Resolve(x));
    }
    for (const WideReader& w : wide_) {
      if (w.span.Contains(x)) f(w.reader);
    }
  }
  bool HasDependents(const CellAddress& x) const;
  size_t CellCount() const { return cells_.size(); }
  void Clear() {
    cells_.clear();
    wide_.clear();
  }

 private:
  // A cell read by many formulas also keeps its entries in a hashed set, so that adding one
  // does not scan them all.
  struct Entries {
    std::vector<BackReference> list;
    std::unique_ptr<boost::unordered_flat_set<BackReference, BackReference::Hash>> members;
  };
  static constexpr size_t kHashedFrom = 32;

  boost::unordered_flat_map<CellAddress, Entries, CellAddressHash> cells_;

  struct WideReader {
    CellSpan span;
    CellAddress reader;
    friend bool operator==(const WideReader&, const WideReader&) = default;
  };
  std::vector<WideReader> wide_;  // in link order
};

}  // namespace sheet::data_handler
