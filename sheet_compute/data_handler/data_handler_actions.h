// What the data handler does for undoable actions beyond building them: the backups that their
// undo restores, and the replay of the stored action journal.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/data_handler_component.h"
#include "data_handler/data_handler_interface.h"
#include "data_handler/data_handler_storage.h"
#include "data_handler/undo/journal_records.h"
#include "storage/references/cell_range.h"

namespace sheet::data_handler {

class CDataHandlerActions final : private CDataHandlerComponent {
 public:
  // `storage` is the handler's storage component, which loads the stored content for a replay.
  CDataHandlerActions(IHandleTarget& handler, const DataHandlerPartners& partners,
                      CDataHandlerStorage& storage)
      : CDataHandlerComponent(handler, partners), storage_(storage) {}

  // A backup of the ranges for an undo (deletion: made just before those ranges are deleted);
  // on the worker or under a consistency guard only.
  RefPtr<IDataBackup> CreateDataBackup(const storage::RangeList& ranges, bool deletion);
  // Queues again the changes of the stored journal onto the document (see CDataHandler).
  EErrorValue ReplayActionJournal(std::string* reason);

 private:
  // Queues the checked records in order, the action records that undo and redo records name
  // (`named`) as actions built again, which those records undo and do again.
  EErrorValue ReplayWithActions(const std::vector<journal::JournalRecord>& records,
                                const std::set<size_t>& named, std::string* reason);

  CDataHandlerStorage& storage_;
};

}  // namespace sheet::data_handler
