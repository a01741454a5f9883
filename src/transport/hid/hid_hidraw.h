// The HID seam on hidapi's hidraw back end (Debian's libhidapi-hidraw).
// hid_init runs once per process, at the first `make_hidraw_api`.
#pragma once

#include <memory>

#include "transport/hid/hid_api.h"

namespace tavo::transport::hid {

std::shared_ptr<HidApi> make_hidraw_api();

}  // namespace tavo::transport::hid
