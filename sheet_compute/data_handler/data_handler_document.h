// The data handler's document-wide operations: sheets, row properties, document flags, the
// function catalogue, the used extents of a sheet and the change manager's state.
//
// Sheet writes follow the write convention of every write (queued, or an action with a holder).
// Row-property writes go straight to the store with the worker held off. The used extents take
// no guard: they read under the structure lock and are refused while a long change runs.
#pragma once

#include <cstdint>
#include <string>

#include "data_handler/data_handler_component.h"
#include "data_handler/data_handler_interface.h"

namespace sheet::data_handler {

class CDataHandlerDocument final : private CDataHandlerComponent {
 public:
  using CDataHandlerComponent::CDataHandlerComponent;

  EErrorValue DefineRowProperty(int32_t flags, int32_t sheet, int32_t kind, int32_t size);
  EErrorValue SetRowProperty(int32_t flags, CellAddress key, const void* bytes);
  EErrorValue GetRowProperty(int32_t flags, CellAddress key, void* buffer);

  EErrorValue GetSheetCount(int32_t flags, int32_t* count);
  // An unnamed sheet reads "Sheet" and its 0-based index.
  EErrorValue GetSheetName(int32_t flags, int32_t sheet, std::u16string* name);
  EErrorValue GetSheetIndex(int32_t flags, const std::u16string& name, int32_t* sheet);
  EErrorValue SetSheetName(int32_t flags, int32_t sheet, const std::u16string& name,
                           ActionHolder* action);
  EErrorValue InsertSheets(int32_t flags, int32_t position, int32_t count, ActionHolder* action);
  EErrorValue DeleteSheets(int32_t flags, int32_t first, int32_t count, ActionHolder* action);
  EErrorValue MoveSheets(int32_t flags, int32_t first, int32_t count, int32_t target,
                         ActionHolder* action);

  // The bit number is taken modulo 32.
  EErrorValue GetFlag(int32_t flags, int32_t bit, bool* value);
  EErrorValue SetFlag(int32_t flags, int32_t bit, bool value, ActionHolder* action);
  EErrorValue GetFunctionCatalog(std::u16string* xml);
  EErrorValue GetLastUsedRow(int32_t* row, int32_t sheet, int32_t firstColumn, int32_t lastColumn);
  EErrorValue GetLastUsedColumn(int32_t* column, int32_t sheet, int32_t firstRow, int32_t lastRow);
  EErrorValue IsCellPending(const CellAddress* cell, bool* pending);
  EErrorValue IsBusy(bool* busy);
  EErrorValue SetChangeCallback(ChangeCallback callback);
};

}  // namespace sheet::data_handler
