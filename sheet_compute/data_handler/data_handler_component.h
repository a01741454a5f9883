// What each component of the data handler works with.
//
// CDataHandler (data_handler.h) is the engine's public face; behind it, one component per job of
// its interface does the work (values and formulas, structural edits, the clipboard, ...). A
// component lives inside its handler and is made with it. It reaches the handler's partners
// through the handler's own fields, so CDataHandler::Initialize sets them for every component at
// once, and it names the handler (as handle_target.h shows it, never the face) in the actions,
// changes and handles it makes.
#pragma once

#include "base/reference_count.h"
#include "data_handler/changes/change_manager.h"
#include "data_handler/handle_target.h"
#include "formula/calculation_engine.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

// The partners of a data handler, in the order the handler keeps them.
struct DataHandlerPartners {
  base::RefPtr<storage::CMemoryHandler> memory;
  base::RefPtr<formula::CCalculationEngine> engine;
  base::RefPtr<CChangeManager> manager;
};

class CDataHandlerComponent {
 public:
  CDataHandlerComponent(IHandleTarget& handler, const DataHandlerPartners& partners)
      : handler_(handler),
        memory_(partners.memory),
        engine_(partners.engine),
        manager_(partners.manager) {}
  CDataHandlerComponent(const CDataHandlerComponent&) = delete;
  CDataHandlerComponent& operator=(const CDataHandlerComponent&) = delete;

 protected:
  IHandleTarget& handler_;
  const base::RefPtr<storage::CMemoryHandler>& memory_;
  const base::RefPtr<formula::CCalculationEngine>& engine_;
  const base::RefPtr<CChangeManager>& manager_;
};

}  // namespace sheet::data_handler
