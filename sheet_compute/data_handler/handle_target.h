// The data handler as its handles and its components reach it.
//
// The handles of client_objects.h forward every operation to the data handler that made them,
// and the handler's components name it in the actions and changes they make. Both hold it as
// this interface: the public interface, the engine's parts that apply functions and undoable
// actions write to, and the operations on one cell or one selection that a handle forwards
// beyond the public interface. CDataHandler (data_handler.h) implements it; each operation
// behaves as the one of the same name there.
#pragma once

#include <cstdint>

#include "base/cell_address.h"
#include "base/error_value.h"
#include "base/reference_count.h"
#include "data_handler/cell_contents.h"
#include "data_handler/changes/engine_parts.h"
#include "data_handler/data_handler_interface.h"
#include "platform/variant.h"
#include "storage/references/cell_range.h"

namespace sheet::data_handler {

class ICell;

class IHandleTarget : public IDataHandler, public IEngineParts {
 public:
  // A cell's writes and reads beyond the public interface.
  virtual EErrorValue SetNumberKind(std::int32_t flags, const CellAddress* cell, double value,
                                    std::uint32_t kind, ActionHolder* action) = 0;
  virtual EErrorValue SetInteger(std::int32_t flags, const CellAddress* cell, std::int32_t value,
                                 ActionHolder* action) = 0;
  virtual EErrorValue SetInteger64(std::int32_t flags, const CellAddress* cell, std::int64_t value,
                                   ActionHolder* action) = 0;
  virtual EErrorValue GetValue(std::int32_t flags, const CellAddress* cell,
                               platform::VARIANT* value) = 0;
  virtual EErrorValue GetCellContents(std::int32_t flags, const CellAddress* cell,
                                      CellContents* contents) = 0;
  virtual EErrorValue GetNumberAndKind(std::int32_t flags, const CellAddress* cell,
                                       std::int32_t* kind, double* value) = 0;

  // A new handle for the cell.
  virtual EErrorValue GetCell(std::int32_t flags, const CellAddress* cell, RefPtr<ICell>* out) = 0;

  // The reads behind a selection handle's GetFlags and GetRange.
  virtual EErrorValue GetSelectionFlags(std::int32_t flags, std::int32_t selectionId,
                                        std::int32_t* selectionFlags) = 0;
  virtual EErrorValue GetSelectionRanges(std::int32_t flags, std::int32_t selectionId,
                                         storage::RangeList* ranges) = 0;
};

}  // namespace sheet::data_handler
