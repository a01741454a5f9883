// XOVM: the one exception type of the engine, raised where an internal expectation breaks.
// Ordinary failures are EErrorValue status codes instead. Every raise site uses
// InternalErrorCode, so the message reaches the catcher exactly as written:
//   throw XOVM(u"Invalid sheet requested");
// For other codes the constructor appends a line feed and the code's text (system text, or the
// module's string table for the calculator's own facility).
#pragma once

#include <array>
#include <cstdint>
#include <exception>

#include "base/ovm_string.h"

namespace sheet::platform {
class StringTableModule;
}

namespace sheet::base {

inline constexpr std::uint32_t InternalErrorCode = 0xA0048210u;

class XOVM : public std::exception {
 public:
  explicit XOVM(OVMString message, std::uint32_t code = InternalErrorCode,
                const platform::StringTableModule* module = nullptr);
  explicit XOVM(const char16_t* message) : XOVM(OVMString(message)) {}

  // The message as zero-terminated UTF-8, valid while the exception lives unchanged.
  const char* what() const noexcept override;
  OVMString GetMessage() const { return message_; }
  std::uint32_t GetCode() const { return code_; }

 private:
  std::uint32_t code_;
  mutable OVMString message_;
};

// Resource ids of the messages of the calculator's own facility (0xA0048200 + index); 0: none.
extern const std::array<std::uint32_t, 31> ModuleMessageIds;

// The text of a status code: the module's text for the calculator's own facility, else the
// system text without its trailing CR LF and ending in '.'; empty when there is none.
OVMString FormatErrorMessage(std::uint32_t code, const platform::StringTableModule* module);
OVMString LoadModuleErrorMessage(std::uint32_t code, const platform::StringTableModule* module);

}  // namespace sheet::base
