// The product code within a Ky serial number.
#pragma once

#include <string>
#include <string_view>

namespace tavo::sensors::ky::wire {

// The product code within a Ky serial number: the first two "-"-separated parts
// ("KY-WOK-00012" gives "KY-WOK"), or the second and third behind a leading
// upper-case "ZRN-" ("ZRN-KY-WOK-00012" gives "KY-WOK"). "Unknown" when the
// serial has no "-", or is "ZRN-" with only one more part. Never fails.
std::string product_name_from_serial(std::string_view serial_number);

}  // namespace tavo::sensors::ky::wire
