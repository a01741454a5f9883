// CWalkedSpans: the rectangles one search has walked already, so that a rectangle it meets again
// is walked only where it was not. Formulas that read nested or repeated rectangles (every cell
// of a row summing the same rows above, each row's rectangle holding the one above) would
// otherwise have the search walk the same cells once per formula it expands.
//
// Rectangles are kept by sheet and columns, their rows merged: a rectangle counts as walked
// where earlier ones with the same sheet and columns covered its rows; one with other columns is
// walked whole. Rectangles of fewer than kLeastCells cells are not kept (walking them again
// costs less than looking them up). Used by one search at a time; Clear between searches.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <map>
#include <vector>

#include "data_handler/recalculation/back_references.h"

namespace sheet::data_handler {

class CWalkedSpans {
 public:
  static constexpr int64_t kLeastCells = 32;

  void Clear();
  // Takes the span as walked and appends to `fresh` the parts of it not walked before, in the
  // order a walk of the whole span meets them (rows top to bottom); nothing when all of it was.
  // A span wider than `wholeAbove` cells comes back whole when any part of it is fresh.
  void Take(const CellSpan& span, std::vector<CellSpan>& fresh, int64_t wholeAbove);

 private:
  struct Columns {
    int32_t sheet = 0;
    int64_t first = 0;
    int64_t last = 0;
    friend bool operator==(const Columns&, const Columns&) = default;
  };
  struct ColumnsHash {
    size_t operator()(const Columns& c) const noexcept;
  };
  // Per sheet and columns: the rows walked, first row -> last row, disjoint and not adjacent.
  boost::unordered_flat_map<Columns, uint32_t, ColumnsHash> indexOf_;
  std::vector<std::map<int64_t, int64_t>> rows_;
  size_t used_ = 0;  // rows_[0, used_) belong to the current search
};

}  // namespace sheet::data_handler
