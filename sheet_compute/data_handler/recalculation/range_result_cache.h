// CRangeResultCache: results of folds over one range (SUM(A1:J100), MAX(S002!T1:U100), ...)
// kept for the next formula that folds the same cells, so that a column of formulas reading one
// fixed block folds it once instead of once per row.
//
// An entry is keyed by the store (its serial), the function (its table id) and the resolved
// range, and holds the fold's status and result with the store's write clock read before the
// fold ran. It is answered only while the store reports no write to any column of the range and
// no structural change since that clock (CWriteStamps::UnwrittenSince): since the
// fold reads nothing but the values of those cells, the answer is then exactly what running it
// again would give. Direct-mapped and fixed in size: a new entry replaces whatever held its slot.
//
// Threads: used by one thread, the store's writer (the worker evaluating formulas); no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "formula/formula_value.h"
#include "storage/references/cell_range.h"
#include "storage/cells/cell_store.h"

namespace sheet::data_handler {

class CRangeResultCache {
 public:
  struct Key {
    uint64_t store = 0;
    int32_t function = 0;
    storage::CellRange range;
    friend bool operator==(const Key&, const Key&) = default;
  };

  CRangeResultCache();

  // The kept status (and, for NoError, the result) of the key when it still holds for `store`;
  // false, both untouched, otherwise.
  bool Find(const Key& key, const storage::CMemoryHandlerCellStore& store, base::EErrorValue& code,
            formula::FormulaValue& result);
  // Keeps the status and result of a fold of the key that started at write clock `clock`. A
  // result that is not a plain number (a text, a reference) is not kept.
  void Keep(const Key& key, uint64_t clock, base::EErrorValue code,
            const formula::FormulaValue& result);
  // Drops every entry.
  void Clear();

  uint64_t Hits() const { return hits_; }

 private:
  struct Entry {
    Key key;
    uint64_t clock = 0;  // 0: empty slot
    base::EErrorValue code = base::NoError;
    formula::FormulaValue result;
  };

  Entry& SlotOf(const Key& key);

  std::vector<Entry> slots_;
  uint64_t hits_ = 0;
};

}  // namespace sheet::data_handler
