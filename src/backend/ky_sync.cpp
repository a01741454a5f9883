/*
 * Appends the debug text of a KySync to `out`, field by field, through the shared record builder.
 */
#include "backend/ky_sync.h"

#include "util/debug_text.h"

namespace tavo::backend {

void KySync::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "KySync")
      .field("usbsync_at", usbsync_at)
      .field("elapsed_us", elapsed_us)
      .field("uptime_us", uptime_us)
      .field("sof_count", sof_count);
}

}  // namespace tavo::backend
