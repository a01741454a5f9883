/*
 * Turns reference text into lists of cell references, answers questions about such a list and
 * walks the cells it covers without visiting one twice. A parsed list can be moved into a range
 * set, which does not change it afterwards. The iterator resolves and cuts the references once, at
 * construction, and from then on works only on its own pieces.
 */
#include "formula/formula_range_set.h"

namespace sheet::formula {

// On failure the references read before the bad one stay in the vector, so only the return value
// tells whether the list is usable.
bool ParseReferenceText(std::u16string_view text, const CellAddress& base, bool storedForm,
                        const storage::SheetIndexLookup& lookup,
                        std::vector<CellReference>& references) {
  references.clear();
  if (text.empty() || text.back() == u']') {
    while (!text.empty()) {
      const size_t close = text.find(u']');
      if (!storedForm || close == std::u16string_view::npos) return false;
      CellReference reference;
      if (!reference.Parse(text.substr(0, close + 1))) return false;
      references.push_back(reference);
      // With "[0;1,1][0;2,2]" the first "]" is at 6, so 7 characters are parsed and dropped and
      // the second reference starts the next pass.
      text.remove_prefix(close + 1);
    }
    return true;
  }
  CellReference reference;
  if (!reference.ParseA1(lookup, text, base)) return false;
  references.push_back(reference);
  return true;
}

CFormulaRangeSet::CFormulaRangeSet(std::vector<CellReference> references)
    : references_(std::move(references)) {}

int32_t CFormulaRangeSet::GetCount() { return static_cast<int32_t>(references_.size()); }

const CellReference* CFormulaRangeSet::GetReference(int32_t index) {
  if (index < 0 || index >= GetCount()) return nullptr;
  return &references_[static_cast<size_t>(index)];
}

bool CFormulaRangeSet::IsEmpty() { return references_.empty(); }

bool CFormulaRangeSet::IsSingleCell() {
  if (references_.size() != 1) return false;
  const CellReference& r = references_.front();
  return r.columns.first == r.columns.last && r.rows.first == r.rows.last;
}

CellAddress CFormulaRangeSet::GetFirstAddress(const CellAddress& base) {
  if (references_.empty()) return {-1, -1, -1};
  CellRange range = references_.front().ToRange(base);
  return {range.sheet, range.column, range.row};
}

std::u16string CFormulaRangeSet::GetText() {
  if (references_.size() == 1) return references_.front().ToText();
  std::u16string text;
  for (const CellReference& r : references_) text += r.ToText();
  return text;
}

std::u16string CFormulaRangeSet::GetDisplayText(const CellAddress& base) {
  if (references_.size() == 1) return references_.front().ToDisplayText(base);
  std::u16string text;
  for (const CellReference& r : references_) text += r.ToDisplayText(base);
  return text;
}

CFormulaRangeIterator::CFormulaRangeIterator(IFormulaRangeSet& rangeSet, const CellAddress& base) {
  for (int32_t i = 0; i < rangeSet.GetCount(); ++i) {
    CellRange next = rangeSet.GetReference(i)->ToRange(base);
    // Stored pieces must have cells: GetAddress divides by the row count, and Next enters a new
    // piece without checking its size.
    if (next.columnCount <= 0 || next.rowCount <= 0) continue;
    // Cut the new range against every piece taken so far; what remains is new.
    std::vector<CellRange> remaining{next};
    for (const CellRange& taken : pieces_) {
      std::vector<CellRange> cut;
      for (const CellRange& piece : remaining) {
        CellRange overlap;
        // Gathers the parts of piece outside taken. If A1:A3 is taken, A2:A5 leaves A4:A5.
        taken.Subtract(piece, overlap, cut);
      }
      remaining = std::move(cut);
      if (remaining.empty()) break;
    }
    pieces_.insert(pieces_.end(), remaining.begin(), remaining.end());
  }
}

bool CFormulaRangeIterator::IsDone() { return current_ >= pieces_.size(); }

CellAddress CFormulaRangeIterator::GetAddress() {
  const CellRange& piece = pieces_[current_];
  const uint64_t rows = static_cast<uint64_t>(piece.rowCount);
  // In a piece of 3 rows and 2 columns, position 4 is one column right (4 / 3) and one row down (4
  // % 3).
  return {piece.sheet, static_cast<int32_t>(piece.column + static_cast<int64_t>(position_ / rows)),
          static_cast<int32_t>(piece.row + static_cast<int64_t>(position_ % rows))};
}

bool CFormulaRangeIterator::Next() {
  if (IsDone()) return false;
  ++position_;
  const CellRange& piece = pieces_[current_];
  // The product is formed in 64 bits: 100,000 rows by 100,000 columns exceed 32 bits.
  if (position_ >=
      static_cast<uint64_t>(piece.rowCount) * static_cast<uint64_t>(piece.columnCount)) {
    ++current_;
    position_ = 0;
  }
  return !IsDone();
}

}  // namespace sheet::formula
