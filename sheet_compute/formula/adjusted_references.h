// A compiled formula's references rewritten for a structural edit (rows, columns or sheets
// inserted, deleted or moved), and the stored text that the rewrite gives the formula.
#pragma once

#include <string>
#include <vector>

#include "formula/formula_range_set.h"
#include "formula/formula_rep.h"
#include "formula/formula_tokens.h"
#include "formula/reference_shift.h"
#include "storage/references/cell_reference.h"

namespace sheet::formula {

struct AdjustedReferences {
  // The first reference of each range token that has one, in token order, as rewritten: what
  // CFormulaRep::RenderAdjustedText takes. Stops short at a deleted reference.
  std::vector<storage::CellReference> references;
  bool changed = false;  // some reference was rewritten
  bool deleted = false;  // some reference lost every cell it named
};

// Calls adjust(reference), which rewrites the reference in place and answers a SpanShift, on a
// copy of the first reference of each range token of the formula (none when it is null), in token
// order, up to the first one it answers Deleted for. The formula itself is left as it is.
template <class Adjust>
AdjustedReferences AdjustRangeReferences(const CFormulaRep* formula, Adjust&& adjust) {
  AdjustedReferences result;
  if (formula == nullptr) return result;
  size_t position = 0;
  while (const CRangeToken* token = formula->NextRangeToken(position)) {
    if (!token->RangeSet() || token->RangeSet()->GetCount() == 0) continue;
    storage::CellReference reference = *token->RangeSet()->GetReference(0);
    const SpanShift outcome = adjust(reference);
    if (outcome == SpanShift::Deleted) {
      result.deleted = true;
      break;
    }
    if (outcome == SpanShift::Changed) result.changed = true;
    result.references.push_back(reference);
  }
  return result;
}

// The stored text of the formula with its references rewritten; "=#REF!" once one was deleted.
inline std::u16string AdjustedText(const CFormulaRep& formula, const AdjustedReferences& adjusted) {
  return adjusted.deleted ? std::u16string(u"=#REF!")
                          : formula.RenderAdjustedText(adjusted.references);
}

}  // namespace sheet::formula
