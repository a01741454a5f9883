/*
 * Finds references in formula texts with a plain character scan, then searches among the formula
 * cells for cycles. CellsOnCycles runs ReadAreas on each text, turns the areas into edges towards
 * the formula cells inside them, and runs one search per formula. No state outlives a call, so the
 * result depends on the arguments alone.
 */
#include "sheet/formula_cycles.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sheet::data_handler::testing {

std::vector<ReadArea> ReadAreas(const std::string& text, int32_t ownSheet) {
  std::vector<ReadArea> out;
  size_t i = 0;
  const auto cellAt = [&](size_t& at, int32_t& column, int32_t& row) {
    size_t j = at;
    if (j < text.size() && text[j] == '$') ++j;
    int64_t c = 0;
    const size_t letters = j;
    while (j < text.size() && text[j] >= 'A' && text[j] <= 'Z') c = c * 26 + (text[j++] - 'A' + 1);
    if (j == letters || j - letters > 3) return false;
    if (j < text.size() && text[j] == '$') ++j;
    const size_t digits = j;
    int64_t r = 0;
    // Stopping once r reaches 1 << 24 keeps the row within int32_t; digits left over then fail the
    // alphanumeric test below.
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && r < 1 << 24)
      r = r * 10 + (text[j++] - '0');
    if (j == digits || r == 0) return false;
    if (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '('))
      return false;
    column = static_cast<int32_t>(c - 1);
    row = static_cast<int32_t>(r - 1);
    at = j;
    return true;
  };
  while (i < text.size()) {
    int32_t sheet = ownSheet;
    size_t at = i;
    if (text[at] == '$' && at + 1 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[at + 1]))) {
      size_t j = at + 1;
      int32_t n = 0;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
        n = n * 10 + (text[j++] - '0');
      if (j < text.size() && text[j] == '!') {
        sheet = n;
        at = j + 1;
      }
    }
    // A match may not begin inside a word: without this, ABCD1, refused at A for its four letters,
    // would match as BCD1 one step later.
    const bool startsName =
        at > 0 && at == i && (std::isalnum(static_cast<unsigned char>(text[at - 1])));
    int32_t c0 = 0, r0 = 0;
    if (startsName || !cellAt(at, c0, r0)) {
      i = std::max(at, i + 1);
      continue;
    }
    int32_t c1 = c0, r1 = r0;
    if (at < text.size() && text[at] == ':') {
      size_t to = at + 1;
      if (cellAt(to, c1, r1)) at = to;
    }
    out.push_back({sheet, std::min(c0, c1), std::min(r0, r1), std::max(c0, c1), std::max(r0, r1)});
    i = at;
  }
  return out;
}

std::set<SheetCell> CellsOnCycles(const std::map<SheetCell, std::string>& formulas) {
  // The formula cells each formula reads.
  std::map<SheetCell, std::vector<SheetCell>> reads;
  for (const auto& [cell, text] : formulas) {
    std::vector<SheetCell>& to = reads[cell];
    for (const ReadArea& area : ReadAreas(text, std::get<0>(cell))) {
      for (int32_t c = area.firstColumn; c <= area.lastColumn; ++c) {
        // Keys sort by sheet, column, then row, so the rows of one column form a contiguous run,
        // and a tall area costs only the formulas in it.
        for (auto it = formulas.lower_bound({area.sheet, c, area.firstRow});
             it != formulas.end() && it->first <= SheetCell{area.sheet, c, area.lastRow}; ++it)
          to.push_back(it->first);
      }
    }
  }
  // A cell is on a cycle when a search from it comes back to it.
  std::set<SheetCell> onCycle;
  for (const auto& [start, ignored] : formulas) {
    std::set<SheetCell> seen;
    std::vector<SheetCell> stack{start};
    bool found = false;
    while (!stack.empty() && !found) {
      const SheetCell x = stack.back();
      stack.pop_back();
      for (const SheetCell& t : reads[x]) {
        // The start is tested before `seen`, so a formula naming itself is found at once. With A1
        // reading B1, and B1 and C1 reading each other, A1 is left out because no path returns to
        // it.
        if (t == start) {
          found = true;
          break;
        }
        if (seen.insert(t).second) stack.push_back(t);
      }
    }
    if (found) onCycle.insert(start);
  }
  return onCycle;
}

}  // namespace sheet::data_handler::testing
