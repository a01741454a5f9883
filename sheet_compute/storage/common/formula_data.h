// CFormulaData: a formula entry of the formula table, the counted object behind IFormula, with
// the list of the cells that hold it. Ownership and threads as for the other stored objects
// (stored_objects.h). Apart from them so that the files that only name an entry do not compile
// the containers of its cell list.
#pragma once

#include <cstdint>
#include <string>

#include "base/reference_count.h"
#include "storage/common/stored_objects.h"
#include "storage/references/formula_cells.h"

namespace sheet::storage {

class CFormulaData final : public base::CReferenceCountImpl<IFormula> {
 public:
  CFormulaData(CFormulaTable* owner, int32_t id, int32_t textId)
      : owner_(owner), id_(id), textId_(textId) {}
  ~CFormulaData() override;

  int32_t GetId() const override { return id_; }
  std::u16string GetText() const override;
  RefPtr<IAreaSet> GetCells() const override;

  int32_t TextId() const { return textId_; }
  // The cells that hold this entry (worker only; GetCells hands readers a copy).
  CFormulaCells& Cells() { return cells_; }
  const CFormulaCells& Cells() const { return cells_; }
  // The area set that held the entry's cells when it was last saved or loaded (0 for none),
  // with one reference of the entry's. The list above is the live one; this set is brought up
  // to date by the next full write.
  int32_t StoredCellsId() const { return storedCellsId_; }
  void SetStoredCellsId(int32_t id) { storedCellsId_ = id; }
  void Detach() { owner_ = nullptr; }

 private:
  CFormulaTable* owner_;
  int32_t id_;
  int32_t textId_;
  int32_t storedCellsId_ = 0;
  CFormulaCells cells_;
};

}  // namespace sheet::storage
