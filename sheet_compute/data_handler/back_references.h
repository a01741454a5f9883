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

#include <cstdint>
#include <unordered_map>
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
  static BackReference Make(const CellAddress& x, const CellAddress& f, uint8_t absolute);
  // The formula cell this entry leads to from X.
  CellAddress Resolve(const CellAddress& x) const;
};

class CBackReferences {
 public:
  void Add(const CellAddress& x, const BackReference& entry);
  void Remove(const CellAddress& x, const BackReference& entry);
  // The formula cells that read X, in entry order.
  template <class F>
  void ForEachDependent(const CellAddress& x, F&& f) const {
    auto it = cells_.find(x);
    if (it == cells_.end()) return;
    for (const BackReference& e : it->second) f(e.Resolve(x));
  }
  bool HasDependents(const CellAddress& x) const { return cells_.contains(x); }
  size_t CellCount() const { return cells_.size(); }
  void Clear() { cells_.clear(); }

 private:
  std::unordered_map<CellAddress, std::vector<BackReference>, CellAddressHash> cells_;
};

}  // namespace sheet::data_handler
