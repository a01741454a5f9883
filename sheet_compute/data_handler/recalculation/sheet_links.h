// CSheetLinks: which sheets read which other sheets.
//
// The back-references count here every record that leads from a cell of one sheet to a formula
// on another. While those links never lead from a sheet back to itself through other sheets,
// every cycle of formula references stays on one sheet, so a search for a cycle through a cell
// need not leave the cell's sheet. That is the usual workbook (a summary reads its details, a
// sheet reads the one before it), and it keeps the cycle check of a formula in a workbook of
// many linked sheets from walking through the sheets around it.
//
// Used by the thread that owns the back-references alone; no lock.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <span>
#include <vector>

namespace sheet::data_handler {

class CSheetLinks {
 public:
  // One more (or one less) record leading from a cell of `readSheet` to a formula on
  // `readerSheet`; a record within one sheet is not counted.
  void Add(int32_t readerSheet, int32_t readSheet) {
    if (readerSheet != readSheet) Change(readerSheet, readSheet, +1);
  }
  void Remove(int32_t readerSheet, int32_t readSheet) {
    if (readerSheet != readSheet) Change(readerSheet, readSheet, -1);
  }
  void Clear();

  // Whether no sheet would reach itself through other sheets if a formula on `sheet` read the
  // sheets `reads` too (on top of the links counted).
  bool StayApartWith(int32_t sheet, std::span<const int32_t> reads);

 private:
  static uint64_t Key(int32_t readerSheet, int32_t readSheet) {
    return (uint64_t{static_cast<uint32_t>(readerSheet)} << 32) | static_cast<uint32_t>(readSheet);
  }
  void Change(int32_t readerSheet, int32_t readSheet, int delta);
  // Rebuilds the sheets each sheet reads and whether they hold a cycle.
  void Refresh();
  // Whether `from` reads `to`, directly or through other sheets.
  bool Reaches(int32_t from, int32_t to);

  boost::unordered_flat_map<uint64_t, uint32_t> counts_;  // Key -> records
  bool stale_ = false;                                    // a link appeared or went since Refresh
  bool apart_ = true;  // no cycle among the sheets (as of Refresh)
  boost::unordered_flat_map<int32_t, std::vector<int32_t>> reads_;
  boost::unordered_flat_map<int32_t, uint8_t> state_;  // scratch of the searches
  std::vector<int32_t> stack_;
};

}  // namespace sheet::data_handler
