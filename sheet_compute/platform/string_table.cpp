/*
 * Builds the program's one string table on first use.
 */
#include "platform/string_table.h"

namespace sheet::platform {

const StringTableModule& ProgramStrings() {
  // Static initialization runs the lambda once; concurrent first callers wait for the filled
  // table.
  static const StringTableModule module = [] {
    StringTableModule m;
    m.Add(20007, u"Sheet calculator");
    m.Add(20008,
          u"The regional settings of this user could not be read. Numbers and dates are "
          u"formatted with the default conventions.");
    return m;
  }();
  return module;
}

}  // namespace sheet::platform
