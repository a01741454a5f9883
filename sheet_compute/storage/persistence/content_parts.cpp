// ContentParts: emptying every store of the memory handler.
#include "storage/persistence/content_parts.h"

namespace sheet::storage {

void ContentParts::ResetStores() const {
  holders.DetachAll();  // they give their references back while the objects still live
  sets.Reset();         // selections, attributes and range sets hold strings and area sets
  strings.Slots().ClearDirty();
  journal.ClearActionData();
  // Every stored object goes now; holders outside the memory handler must not outlive a reset.
  formulas.Reset();
  areaSets.Reset();
  strings.Reset();
  if (cells.HasStore()) cells.Store().RemoveSheetEntries(0, -1);
  strings.Slots().Reset();
  shared.MarkModified();
}

}  // namespace sheet::storage
