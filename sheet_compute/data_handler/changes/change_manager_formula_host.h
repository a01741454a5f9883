// IFormulaHost: the formula operations that the store and the paste path call back into,
// implemented by the change manager. UnlinkFormula is the store's unlink observer. Called on the
// thread that applies requests (the worker, or the inline caller).
#pragma once

#include <cstdint>
#include <string>

#include "base/cell_address.h"
#include "storage/references/cell_range.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

class IFormulaHost : public storage::IFormulaUnlinkObserver {
 public:
  virtual void SetFormulaText(storage::RangeList& changed, const base::CellAddress& cell,
                              const std::u16string& text) = 0;
  virtual void GetFormulaText(std::u16string& text, const base::CellAddress& cell,
                              int32_t formulaId) = 0;
  // SetFormulaText for a text in the stored form (bracket references relative to the cell,
  // functions by id): how formulas travel between engines, whose sheets and names differ.
  virtual void SetStoredFormulaText(storage::RangeList& changed, const base::CellAddress& cell,
                                    const std::u16string& text) = 0;

 protected:
  ~IFormulaHost() = default;
};

}  // namespace sheet::data_handler
