// The part of an undoable action that the change manager sees.
//
// A request queued on behalf of an action keeps one counted reference to it. Just before the
// worker applies such a request it calls the action's Backup, so that the action records the
// state the request is about to change (for its later undo). Backup runs on the worker (or the
// inline thread), outside the structure lock for short requests and before the long change
// takes it; it may throw XOVM, which fails the request like any failure while it is applied.
#pragma once

#include "base/reference_count.h"

namespace sheet::data_handler {

class IInternalSpreadsheetAction : public base::IReferenceCount {
 public:
  virtual void Backup() = 0;
};

using ActionRef = base::RefPtr<IInternalSpreadsheetAction>;

}  // namespace sheet::data_handler
