#include "data_handler/back_references.h"

#include <algorithm>

namespace sheet::data_handler {

BackReference BackReference::Make(const CellAddress& x, const CellAddress& f, uint8_t absolute) {
  BackReference e;
  e.absolute = absolute;
  e.column = (absolute & kColumn) ? f.column : f.column - x.column;
  e.row = (absolute & kRow) ? f.row : f.row - x.row;
  e.sheet = (absolute & kSheet) ? f.sheet : f.sheet - x.sheet;
  return e;
}

CellAddress BackReference::Resolve(const CellAddress& x) const {
  return {(absolute & kSheet) ? sheet : x.sheet + sheet,
          (absolute & kColumn) ? column : x.column + column, (absolute & kRow) ? row : x.row + row};
}

void CBackReferences::Add(const CellAddress& x, const BackReference& entry) {
  std::vector<BackReference>& entries = cells_[x];
  // Formulas are usually linked in the order they are written, so a repeat is most likely the
  // last entry; a full scan is needed only for cells read by many formulas.
  if (std::find(entries.rbegin(), entries.rend(), entry) != entries.rend()) return;
  entries.push_back(entry);
}

void CBackReferences::Remove(const CellAddress& x, const BackReference& entry) {
  auto it = cells_.find(x);
  if (it == cells_.end()) return;
  std::vector<BackReference>& entries = it->second;
  auto at = std::find(entries.begin(), entries.end(), entry);
  if (at == entries.end()) return;
  entries.erase(at);
  if (entries.empty()) cells_.erase(it);
}

}  // namespace sheet::data_handler
