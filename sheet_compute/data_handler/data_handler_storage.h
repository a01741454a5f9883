// The data handler's storage operations, with a backing storage set on the memory handler
// (NoTarget without one), and the document's modified flag.
//
// Each storage operation waits for the queued changes and holds the worker off while it runs;
// the host calls them while nothing else uses the engine.
#pragma once

#include <cstdint>

#include "data_handler/data_handler_component.h"
#include "data_handler/data_handler_interface.h"

namespace sheet::data_handler {

class CDataHandlerStorage final : private CDataHandlerComponent {
 public:
  using CDataHandlerComponent::CDataHandlerComponent;

  // Replaces the document by the stored one and compiles its formulas again; InvalidArgument
  // when the storage does not load (the document is then empty).
  EErrorValue Load();
  // A full write to the storage; InvalidArgument when a write failed (the written positions are
  // then dropped).
  EErrorValue Save(int32_t unused);
  // Makes the positions of the last full write the stored ones (commit) or drops them; the host
  // commits or drops the storage's own state to match. InvalidArgument for a commit with no full
  // write finished since the last SaveChanges (nothing changes).
  EErrorValue SaveChanges(bool commit);
  // Ends the storage update that the host began.
  EErrorValue ResetStorage();
  EErrorValue IsModified(bool* modified);
  EErrorValue SetModified(bool modified);
};

}  // namespace sheet::data_handler
