// Journal records of undoable actions: one flat little-endian byte record per action, written
// when the action is built and replayed in order to rebuild a document from its stored state.
//
// Every record starts with the int32 action type. Integers are little-endian two's complement,
// doubles IEEE 754 little-endian, texts UTF-16LE code units ended by a 0 unit; an address is
// three int32 {sheet, column, row}, a range five int32 {sheet, column, row, columns, rows}, a
// range list an int32 count followed by its ranges.
//
// Decoding checks every record against its type, its length and the counts it carries; a record
// that does not hold together is reported, never read past its end.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/cell_address.h"
#include "data_handler/changes/deleted_rows.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {
class IMemoryHandler;
}

namespace sheet::data_handler::journal {

using base::CellAddress;
using storage::RangeList;

struct SetNumberRecord {  // type 0
  int32_t flags = 0;
  CellAddress target;
  double value = 0;
  int32_t valueKind = 0;
};
struct SetIntegerRecord {  // type 1
  int32_t flags = 0;
  CellAddress target;
  int64_t value = 0;
};
struct SetStringRecord {  // type 2
  int32_t flags = 0;
  CellAddress target;
  std::u16string text;
};
struct SetFormulaRecord {  // type 3
  int32_t flags = 0;
  CellAddress target;
  std::u16string text;
};
struct SetSheetNameRecord {  // type 4
  int32_t flags = 0;
  int32_t sheet = 0;
  std::u16string name;
};
struct InsertSheetsRecord {  // type 5
  int32_t flags = 0;
  int32_t first = 0;
  int32_t count = 0;
};
struct DeleteSheetsRecord {  // type 6
  int32_t flags = 0;
  int32_t first = 0;
  int32_t count = 0;
};
struct MoveSheetsRecord {  // type 7
  int32_t flags = 0;
  int32_t first = 0;
  int32_t count = 0;
  int32_t target = 0;
};
struct InsertCellsRecord {  // type 8
  int32_t flags = 0;
  int32_t shiftMode = 0;
  RangeList ranges;
  int32_t selectionId = 0;
};
// Type 9: ranges as resolved when the action was built. Whether they were whole columns rides in
// two high bits of the stored flags word (kDeletedRowsStated, kDeletedWholeColumns), which
// `flags` holds without: a record stored without them reads as EDeletedRows::Unstated.
struct DeleteCellsRecord {
  int32_t flags = 0;
  int32_t shiftMode = 0;
  RangeList ranges;
  int32_t selectionId = 0;
  EDeletedRows rows = EDeletedRows::Used;
};
inline constexpr int32_t kDeletedRowsStated = 0x40000000;
inline constexpr int32_t kDeletedWholeColumns = 0x20000000;
struct MoveCellsRecord {  // type 10
  int32_t flags = 0;
  int32_t shiftMode = 0;
  RangeList ranges;
  CellAddress target;
  int32_t selectionId = 0;
};
struct ClearCellsRecord {  // type 11
  int32_t flags = 0;
  RangeList ranges;
  int32_t selectionId = 0;
};
struct PasteCellsRecord {  // type 12: carries no paste source, so replay cannot redo it
  int32_t flags = 0;
  CellAddress target;
  RangeList sourceRanges;
};
struct SetFlagRecord {  // type 13
  int32_t mask = 0;
  uint8_t value = 0;
};
// A text value, or a byte value (written as the negated byte count, then the bytes).
using AttributeRecordValue = std::variant<std::u16string, std::vector<uint8_t>>;
struct AddAttributeRecord {  // type 14
  int32_t flags = 0;
  RangeList ranges;
  int32_t selectionId = 0;
  std::u16string name;
  AttributeRecordValue value;
};
struct RemoveAttributeRecord {  // type 15
  int32_t flags = 0;
  RangeList ranges;
  int32_t selectionId = 0;
  std::u16string name;
};
struct SetSelectionFlagsRecord {  // type 16
  int32_t flags = 0;
  int32_t selectionId = 0;
  int32_t selectionFlags = 0;
};
struct ClearSelectionRecord {  // type 17
  int32_t flags = 0;
  int32_t selectionId = 0;
};
struct AddSelectionRecord {  // type 18
  int32_t flags = 0;
  int32_t selectionId = 0;
  RangeList ranges;
  int32_t sourceSelectionId = 0;
};
struct SetSelectionRecord {  // type 19
  int32_t flags = 0;
  int32_t selectionId = 0;
  RangeList ranges;
  int32_t sourceSelectionId = 0;
};
struct SnapShotRecord {  // type 20: laid out as a clear (selection id 0)
  int32_t flags = 0;
  RangeList ranges;
  int32_t selectionId = 0;
};

// Type 21: an action undone, or done again, after its own record (an action record of types
// 6, 8 to 12, 14 to 20, whose undo restores what its backup kept). `back` counts the records
// from that one to this, so that the journal's record `back` places earlier is the action's;
// 0 when the journal may not hold it (the record came before a storage switch or a load).
// Fields: flags (0), step, back; 16 bytes.
struct UndoRedoRecord {
  enum class Step : int32_t { Undo = 0, Redo = 1 };
  int32_t flags = 0;
  Step step = Step::Undo;
  int32_t back = 0;
};
inline constexpr int32_t kUndoRedoType = 21;

// Alternatives in action-type order: index() is the record's type.
using JournalRecord =
    std::variant<SetNumberRecord, SetIntegerRecord, SetStringRecord, SetFormulaRecord,
                 SetSheetNameRecord, InsertSheetsRecord, DeleteSheetsRecord, MoveSheetsRecord,
                 InsertCellsRecord, DeleteCellsRecord, MoveCellsRecord, ClearCellsRecord,
                 PasteCellsRecord, SetFlagRecord, AddAttributeRecord, RemoveAttributeRecord,
                 SetSelectionFlagsRecord, ClearSelectionRecord, AddSelectionRecord,
                 SetSelectionRecord, SnapShotRecord, UndoRedoRecord>;
static_assert(std::variant_size_v<JournalRecord> == kUndoRedoType + 1);

// The record's bytes, type first.
std::vector<uint8_t> EncodeJournalRecord(const JournalRecord& record);

// Reads one record; the error names what does not hold together (unknown type, a length that
// disagrees with the counts, a text without its end, a negative count).
std::expected<JournalRecord, std::string> DecodeJournalRecord(std::span<const uint8_t> bytes);

// Makes the record through the memory handler (AddActionData with the type, then the rest
// appended) and hands the finished record back to it (KeepActionData): with a backing storage
// it joins the stored journal, in the order the records are written, and its place in that
// order is returned; without one it is dropped (-1).
int64_t WriteJournalRecord(storage::IMemoryHandler& memory, const JournalRecord& record);

// Writes an undo or redo record of the action whose own record was written at `actionRecord`
// (a place WriteJournalRecord returned, or -1); the memory handler fills in how far back that
// record lies.
void WriteUndoRedoRecord(storage::IMemoryHandler& memory, UndoRedoRecord::Step step,
                         int64_t actionRecord);

}  // namespace sheet::data_handler::journal
