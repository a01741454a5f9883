/*
 * Throws base::XOVM out of line, so callers need no xovm.h.
 */
#include "storage/common/internal_error.h"

#include "base/xovm.h"

namespace sheet::storage {

void ThrowInternalError(const char16_t* message) { throw base::XOVM(message); }

}  // namespace sheet::storage
