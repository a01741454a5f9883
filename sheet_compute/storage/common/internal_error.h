// Raising the engine's internal-error exception from the store.
#pragma once

namespace sheet::storage {

// Throws XOVM with code 0xA0048210 (InternalErrorCode) and `message` unchanged.
[[noreturn]] void ThrowInternalError(const char16_t* message);

// An edit that would move cells past the last row or column.
[[noreturn]] inline void ThrowPastEnd() {
  ThrowInternalError(u"Cells would be moved beyond the last row or column");
}

}  // namespace sheet::storage
