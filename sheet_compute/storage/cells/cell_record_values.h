// What the memory handler's value reads make of one cell record: the single definition shared by
// its per-address reads (GetNumber, ReadValue, ...) and by walks that read many records at once
// (CCellBlocks::ReadColumnRecords), so both give the same answers for every record.
#pragma once

#include <cstdint>
#include <limits>

#include "storage/cells/cell_record.h"

namespace sheet::storage {

// What GetNumber / GetInteger answer for a cell without a number (no value, or an error).
inline constexpr double kNoNumber = std::numeric_limits<double>::max();
inline constexpr int64_t kNoInteger = std::numeric_limits<int64_t>::max();

inline bool RecordHas(const CellRecord& r, uint32_t flag) { return (r.Flags() & flag) != 0; }
inline bool RecordHasValue(const CellRecord& r) { return RecordHas(r, kFlagHasValue); }
inline bool RecordIsError(const CellRecord& r) { return RecordHas(r, kFlagError); }
inline bool RecordNeedsCalculation(const CellRecord& r) {
  return RecordHas(r, kFlagNeedsCalculation);
}
inline bool RecordHasFormula(const CellRecord& r) { return r.FormulaId() != 0; }

inline double RecordNumber(const CellRecord& r) {
  return !RecordHasValue(r) || RecordIsError(r) ? kNoNumber : r.Number();
}

inline int64_t RecordInteger(const CellRecord& r) {
  return !RecordHasValue(r) || RecordIsError(r) ? kNoInteger : r.Integer();
}

// The kind when the record has a value (else 0), with the integer of kind 2 or the number of
// kinds 3 to 7 as RecordInteger / RecordNumber give them; the other output is left alone.
inline uint32_t RecordReadValue(const CellRecord& r, double& number, int64_t& integer) {
  if (!RecordHasValue(r)) return 0;
  const uint32_t kind = r.Kind();
  const bool error = RecordIsError(r);
  if (kind == KindInteger) {
    integer = error ? kNoInteger : r.Integer();
  } else if (kind >= KindNumber && kind <= KindDate7) {
    number = error ? kNoNumber : r.Number();
  }
  return kind;
}

}  // namespace sheet::storage
