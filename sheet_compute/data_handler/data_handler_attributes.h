// The data handler's named attributes: lookups behind the read check, additions and removals
// queued on the change manager (or built as actions with a holder). Lookups without a match
// answer EmptyCell; the range, cell and selection forms of the writes answer NoTarget for a null
// target.
#pragma once

#include <cstdint>
#include <string>

#include "data_handler/cell_contents.h"
#include "data_handler/client_objects.h"
#include "data_handler/data_handler_component.h"
#include "data_handler/data_handler_interface.h"

namespace sheet::data_handler {

// Serves four kinds of target: the document, a cell, a range and a selection. The Data and Text
// forms of an addition differ only in how they build the value, and the cell forms treat the cell
// as a range of one. Since a write without a holder is only queued, a caller that wants to read it
// back first waits for the queue or takes a consistency guard. The base is private, which keeps
// the handler, manager and memory members away from callers.
class CDataHandlerAttributes final : private CDataHandlerComponent {
 public:
  using CDataHandlerComponent::CDataHandlerComponent;

  // Finds document attributes only; one that lies on cells is not found by its name here.
  EErrorValue GetAttribute(int32_t flags, const std::u16string& name,
                           RefPtr<storage::CAttributeValue>* value);
  // Finds only attributes whose area contains the cell, so it does not fall back to a document
  // attribute of the same name.
  EErrorValue GetCellAttribute(int32_t flags, const CellAddress* cell, const std::u16string& name,
                               RefPtr<storage::CAttributeValue>* value);
  // The list forms replace the content of `out` and answer NoError with an empty list when nothing
  // matches.
  EErrorValue GetDocumentAttributes(int32_t flags, AttributeList* out);
  EErrorValue GetCellAttributes(int32_t flags, const CellAddress* cell, AttributeList* out);
  EErrorValue GetAttributesInRange(int32_t flags, const CellRange* range, AttributeList* out);
  // Answers NoTarget for a null selection and for one without ranges; only the latter clears
  // `out`.
  EErrorValue GetAttributesInSelection(int32_t flags, ISelection* selection, AttributeList* out);
  // `bytes` may be null only when `size` is 0. A negative size answers InvalidArgument.
  EErrorValue AddDocumentAttributeData(int32_t flags, const std::u16string& name, int32_t size,
                                       const void* bytes, ActionHolder* action);
  EErrorValue AddDocumentAttributeText(int32_t flags, const std::u16string& name,
                                       const std::u16string& text, ActionHolder* action);
  // Ranges outside the sheet bounds answer InvalidArgument, with or without a holder.
  EErrorValue AddRangeAttributeData(int32_t flags, const CellRange* range,
                                    const std::u16string& name, int32_t size, const void* bytes,
                                    ActionHolder* action);
  EErrorValue AddRangeAttributeText(int32_t flags, const CellRange* range,
                                    const std::u16string& name, const std::u16string& text,
                                    ActionHolder* action);
  EErrorValue AddSelectionAttributeData(int32_t flags, ISelection* selection,
                                        const std::u16string& name, int32_t size, const void* bytes,
                                        ActionHolder* action);
  EErrorValue AddSelectionAttributeText(int32_t flags, ISelection* selection,
                                        const std::u16string& name, const std::u16string& text,
                                        ActionHolder* action);
  EErrorValue AddCellAttributeData(int32_t flags, const CellAddress* cell,
                                   const std::u16string& name, int32_t size, const void* bytes,
                                   ActionHolder* action);
  EErrorValue AddCellAttributeText(int32_t flags, const CellAddress* cell,
                                   const std::u16string& name, const std::u16string& text,
                                   ActionHolder* action);
  EErrorValue RemoveDocumentAttribute(int32_t flags, const std::u16string& name,
                                      ActionHolder* action);
  // Takes the name off the given cells; the rest of a larger area keeps its attribute.
  EErrorValue RemoveRangeAttribute(int32_t flags, const CellRange* range,
                                   const std::u16string& name, ActionHolder* action);
  EErrorValue RemoveSelectionAttribute(int32_t flags, ISelection* selection,
                                       const std::u16string& name, ActionHolder* action);
  EErrorValue RemoveCellAttribute(int32_t flags, const CellAddress* cell,
                                  const std::u16string& name, ActionHolder* action);
};

}  // namespace sheet::data_handler
