// ISpreadsheetAction: an undoable change, handed back by a data-handler write that was given an
// action holder (the write itself then changes nothing).
//
// Do queues the change; Undo queues its inverse once the change has been applied; both return at
// once (in inline mode after applying). The engine keeps no list of actions: undo and redo
// stacks are the caller's. An action points into its data handler without keeping it alive, so
// the caller releases its actions before the data handler. Reference counts are atomic.
#pragma once

#include <string>

#include "base/error_value.h"
#include "base/reference_count.h"

namespace sheet::data_handler {

class ISpreadsheetAction : public base::IReferenceCount {
 public:
  // Queues the change; NoError.
  virtual base::EErrorValue Do() = 0;
  // Queues the inverse of the applied change and NoError. When Do has been queued but not yet
  // applied, it first waits for the queued changes (unless the calling thread holds a guard).
  // ActionPending, queuing nothing, while there is nothing to undo: Do not run, not yet applied,
  // already undone, or its change failed (a failed change altered nothing). NoTarget, queuing
  // nothing, when the action's selection no longer existed when its change was applied.
  virtual base::EErrorValue Undo() = 0;
  // The action's display name ("Dorrak Set Cell", ...).
  virtual void GetName(std::u16string& name) = 0;
};

}  // namespace sheet::data_handler
