/*
 * Turns a status code into text by its bits: codes of the module's own facility go through an id
 * table to a string resource, the others to the system's texts. FormatErrorMessage is where the
 * two routes part.
 */
#include "base/xovm.h"

#include "platform/message_texts.h"

namespace sheet::base {

const std::array<std::uint32_t, 31> ModuleMessageIds = {
    57345, 57346, 57347, 57348, 57349, 57349, 57352, 57350, 57351, 57354, 0,
    0,     0,     0,     0,     0,     0,     0,     57358, 0,     0,     0,
    0,     0,     0,     0,     57359, 57360, 0,     57361, 0};

XOVM::XOVM(OVMString message, std::uint32_t code, const platform::StringTableModule* module)
    : code_(code), message_(std::move(message)) {
  // These codes leave the message untouched. For others the line feed is added even if no text is
  // found.
  if (code == 0 || code == InternalErrorCode || code == 0xA0048211u) return;
  message_.AppendChar(u'\n');
  message_.AppendString(FormatErrorMessage(code, module));
}

const char* XOVM::what() const noexcept {
  try {
    // Making the UTF-8 form may throw, and an exception leaving this noexcept function would end
    // the program.
    return message_.Utf8Cached();
  } catch (...) {
    return "";
  }
}

OVMString FormatErrorMessage(std::uint32_t code, const platform::StringTableModule* module) {
  // The replacement has index 5 in ModuleMessageIds, so this code gets resource 57349.
  if (code == 0x80030105u) code = 0xA0048205u;
  const std::uint32_t facility = (code >> 16) & 0x1FFF;
  if (facility == 4 && (code & 0x20000000u) != 0 && (code & 0x8000u) != 0) {
    return LoadModuleErrorMessage(code, module);
  }
  std::u16string text = platform::SystemMessageText(code);
  // Texts shorter than two units are returned unchanged, without a full stop.
  if (text.size() >= 2) {
    if (text.ends_with(u"\r\n")) text.resize(text.size() - 2);
    if (text.empty() || text.back() != u'.') text.push_back(u'.');
  }
  return OVMString::FromWString(text);
}

OVMString LoadModuleErrorMessage(std::uint32_t code, const platform::StringTableModule* module) {
  if (code == InternalErrorCode || code == 0xA0048211u || code == 0xA004820Fu) return OVMString();
  if ((code & 0xFFFF0000u) != 0xA0040000u) return OVMString();
  const std::uint32_t low = code & 0xFFFF;
  if (low < 0x8200 || low - 0x8200 >= ModuleMessageIds.size()) return OVMString();
  const std::uint32_t id = ModuleMessageIds[low - 0x8200];
  if (id == 0) return OVMString();
  return OVMString::LoadResource(module, id);
}

}  // namespace sheet::base
