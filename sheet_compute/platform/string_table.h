// String-table resources of a module: numbered UTF-16 texts that a module carries. A module is
// passed around as a pointer (null: no module). Texts are added before the module is shared;
// lookups are then read-only and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace sheet::platform {

class StringTableModule {
 public:
  void Add(std::uint32_t id, std::u16string text) { texts_[id] = std::move(text); }
  // The text of `id`, or null when the module has no such entry.
  const std::u16string* Find(std::uint32_t id) const {
    const auto it = texts_.find(id);
    return it == texts_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::uint32_t, std::u16string> texts_;
};

// The calculator program's own string table (message box caption 20007 and text 20008).
const StringTableModule& ProgramStrings();

}  // namespace sheet::platform
