// What the apply functions and the undoable actions need of the engine they write to: its change
// manager, memory handler and calculation engine. The data handler is the implementation; an
// action keeps it as a plain pointer (the caller releases its actions before the data handler).
// Any thread may ask once the engine has been assembled.
#pragma once

#include "base/reference_count.h"

namespace sheet::formula {
class CCalculationEngine;
}
namespace sheet::storage {
class CMemoryHandler;
}

namespace sheet::data_handler {

class CChangeManager;

class IEngineParts {
 public:
  virtual base::RefPtr<CChangeManager> GetChangeManager() const = 0;
  virtual base::RefPtr<storage::CMemoryHandler> GetMemoryHandler() const = 0;
  virtual base::RefPtr<formula::CCalculationEngine> GetCalculationEngine() const = 0;

 protected:
  ~IEngineParts() = default;
};

}  // namespace sheet::data_handler
