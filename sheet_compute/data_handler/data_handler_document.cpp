/*
 * Answers the document-wide questions and writes of the data handler on the caller's thread. Reads
 * first test their out pointers; those that depend on the document's contents then go through
 * Guarded or StructureRead, so a refused read leaves the caller's variable as it was. Sheet and
 * flag writes build an action when a holder is given and otherwise call the matching Apply
 * function with the same arguments. Row properties bypass that queue and reach the store under
 * CStoreWriteLock. Questions about the change manager itself go straight to it.
 */
#include "data_handler/data_handler_document.h"

#include "data_handler/changes/apply_changes.h"
#include "data_handler/data_handler_guard.h"
#include "data_handler/undo/actions.h"

namespace sheet::data_handler {

namespace {
// The mask of a document flag bit; the bit number is taken modulo 32.
int32_t FlagMask(int32_t bit) {
  // Masking with 31 keeps the shift count in 0..31, since shifting a 32-bit value by more, or by a
  // negative count, is undefined. Bit 33 becomes 1 (mask 2) and -1 becomes 31. The shifted 1 is
  // unsigned so that bit 31 can be reached without signed overflow.
  return static_cast<int32_t>(1u << (static_cast<uint32_t>(bit) & 31u));
}
}  // namespace

EErrorValue CDataHandlerDocument::DefineRowProperty(int32_t flags, int32_t sheet, int32_t kind,
                                                    int32_t size) {
  // Although this writes, it passes the read check first: with flags bit 0 clear it is refused
  // during a long change instead of defining a property under it.
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    // Must be taken inside the guard. Taken earlier, it would keep the worker from applying the
    // very changes that the guard may be waiting for.
    CStoreWriteLock lock(*manager_);
    return memory_->DefineRowProperty(flags, sheet, kind, size);
  });
}

EErrorValue CDataHandlerDocument::SetRowProperty(int32_t flags, CellAddress key,
                                                 const void* bytes) {
  if (bytes == nullptr) return base::InvalidArgument;
  // There is no read check on this path, so a long change does not lead to LongChangeRunning here;
  // the call waits for the structure lock instead.
  CStoreWriteLock lock(*manager_);
  return memory_->SetRowProperty(flags, key, bytes);
}

EErrorValue CDataHandlerDocument::GetRowProperty(int32_t flags, CellAddress key, void* buffer) {
  if (buffer == nullptr) return base::InvalidArgument;
  // InvalidArgument can also come from Guarded, when a stored block cannot be read, so it does not
  // prove that the buffer was null.
  return Guarded(manager_, flags,
                 [&]() -> EErrorValue { return memory_->GetRowProperty(flags, key, buffer); });
}

EErrorValue CDataHandlerDocument::GetFunctionCatalog(std::u16string* xml) {
  if (xml == nullptr) return base::InvalidArgument;
  *xml = engine_->GetFunctionCatalogueXml();
  return base::NoError;
}

EErrorValue CDataHandlerDocument::GetSheetCount(int32_t flags, int32_t* count) {
  if (count == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    *count = memory_->GetSheetCount();
    return base::NoError;
  });
}

EErrorValue CDataHandlerDocument::GetSheetName(int32_t flags, int32_t sheet, std::u16string* name) {
  if (name == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    *name = memory_->GetSheetName(sheet);
    if (name->empty()) {
      // Digits are plain ASCII, so widening them char by char gives correct UTF-16: index 12
      // yields u"Sheet12".
      const std::string digits = std::to_string(sheet);
      *name = u"Sheet" + std::u16string(digits.begin(), digits.end());
    }
    return base::NoError;
  });
}

EErrorValue CDataHandlerDocument::GetSheetIndex(int32_t flags, const std::u16string& name,
                                                int32_t* sheet) {
  if (sheet == nullptr) return base::InvalidArgument;
  // NoError means only that the lookup ran. An unknown name is reported through the index (-1 in
  // the interface's contract), so callers must test both.
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    *sheet = memory_->GetSheetIndex(name);
    return base::NoError;
  });
}

EErrorValue CDataHandlerDocument::SetSheetName(int32_t flags, int32_t sheet,
                                               const std::u16string& name, ActionHolder* action) {
  // The holder decides the path: with one, the rename is packed into an action for the caller;
  // without one, it is queued at once.
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetSheetNameAction>(handler_, flags, sheet, name));
  }
  return ApplySetSheetName(handler_, nullptr, flags, sheet, name);
}

EErrorValue CDataHandlerDocument::InsertSheets(int32_t flags, int32_t position, int32_t count,
                                               ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CInsertSheetsAction>(handler_, flags, position, count));
  }
  return ApplyInsertSheets(handler_, nullptr, flags, position, count);
}

EErrorValue CDataHandlerDocument::DeleteSheets(int32_t flags, int32_t first, int32_t count,
                                               ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CDeleteSheetsAction>(handler_, flags, first, count));
  }
  return ApplyDeleteSheets(handler_, nullptr, flags, first, count);
}

EErrorValue CDataHandlerDocument::MoveSheets(int32_t flags, int32_t first, int32_t count,
                                             int32_t target, ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CMoveSheetsAction>(handler_, flags, first, count, target));
  }
  return ApplyMoveSheets(handler_, nullptr, flags, first, count, target);
}

EErrorValue CDataHandlerDocument::GetFlag(int32_t flags, int32_t bit, bool* value) {
  if (value == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    *value = memory_->TestDocumentFlag(FlagMask(bit));
    return base::NoError;
  });
}

EErrorValue CDataHandlerDocument::SetFlag(int32_t, int32_t bit, bool value, ActionHolder* action) {
  if (action != nullptr) {
    // Both paths receive the finished mask, not the bit number, so an action and a direct write
    // change the same bit.
    return HandBackAction(action, base::MakeRef<CSetFlagAction>(handler_, FlagMask(bit), value));
  }
  return ApplySetFlag(handler_, nullptr, FlagMask(bit), value);
}

EErrorValue CDataHandlerDocument::GetLastUsedRow(int32_t* row, int32_t sheet, int32_t firstColumn,
                                                 int32_t lastColumn) {
  if (row == nullptr) return base::InvalidArgument;
  // Without a flags argument the caller cannot ask to wait; after LongChangeRunning the row still
  // holds its old value.
  return StructureRead(*manager_,
                       [&] { *row = memory_->GetLastUsedRow(sheet, firstColumn, lastColumn); });
}

EErrorValue CDataHandlerDocument::GetLastUsedColumn(int32_t* column, int32_t sheet,
                                                    int32_t firstRow, int32_t lastRow) {
  if (column == nullptr) return base::InvalidArgument;
  return StructureRead(*manager_,
                       [&] { *column = memory_->GetLastUsedColumn(sheet, firstRow, lastRow); });
}

EErrorValue CDataHandlerDocument::IsCellPending(const CellAddress* cell, bool* pending) {
  // No guard is taken here or in IsBusy: waiting for consistency would first drain the queue that
  // is being asked about. The answer may be out of date once it is returned.
  if (cell == nullptr || pending == nullptr) return base::InvalidArgument;
  *pending = manager_->IsCellPending(*cell);
  return base::NoError;
}

EErrorValue CDataHandlerDocument::IsBusy(bool* busy) {
  if (busy == nullptr) return base::InvalidArgument;
  *busy = manager_->IsBusy();
  return base::NoError;
}

EErrorValue CDataHandlerDocument::SetChangeCallback(ChangeCallback callback) {
  manager_->SetChangeCallback(std::move(callback));
  return base::NoError;
}

}  // namespace sheet::data_handler
