/*
 * Turns a fixed message into a thrown frame::XOVM; control never returns.
 */
#include "storage/internal_error.h"

#include "frame/xovm.h"

namespace sheet::storage {

void ThrowInternalError(const char16_t* message) { throw frame::XOVM(message); }

}  // namespace sheet::storage
