/*
 * Builds the Windows-shaped interface path that identifies a device when it is listed and opened.
 */
#include "transport/dravon/dravon_platform.h"

#include <fmt/format.h>

#include "transport/dravon/dravon_text.h"

namespace tavo::transport::dravon {

std::u16string interface_path(std::uint16_t vendor_id, std::uint16_t product_id,
                              std::string_view instance) {
  std::string text = fmt::format("\\\\?\\usb#vid_{:04x}&pid_{:04x}#{}#{}", vendor_id, product_id,
                                 instance, kInterfaceClass);
  // Lowers ASCII letters alone, independent of the locale: "KY-WOK-00012" becomes "ky-wok-00012",
  // and other bytes stay as they are.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::u16string path = encode_utf16(text);
  path.push_back(u'\0');
  return path;
}

}  // namespace tavo::transport::dravon
