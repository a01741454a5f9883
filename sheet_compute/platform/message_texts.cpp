/*
 * Looks up the message text for a status code in two constant tables, one for Win32 error numbers
 * and one for whole status codes. The code's upper half decides which table is searched, and only
 * that one is. A code that is not found gives an empty string, so callers can test for that.
 */
#include "platform/message_texts.h"

#include <array>
#include <utility>

namespace sheet::platform {

namespace {

struct Entry {
  std::uint32_t code;
  const char16_t* text;
};

// Win32 error numbers (also reached through HRESULTs of facility 7).
constexpr std::array<Entry, 14> kWin32 = {{
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
}};

// Status codes of other facilities.
constexpr std::array<Entry, 6> kStatus = {{
    {0x80004001u, u"Not implemented\r\n"},
    {0x80004002u, u"No such interface supported\r\n"},
    {0x80004003u, u"Invalid pointer\r\n"},
    {0x80004004u, u"Operation aborted\r\n"},
    {0x80004005u, u"Unspecified error\r\n"},
    {0x8000FFFFu, u"Catastrophic failure\r\n"},
}};

}  // namespace

std::u16string SystemMessageText(std::uint32_t code) {
  // Thirteen bits above the low 16 hold the facility; the mask drops the severity bit, so
  // 0x80070005 gives 7.
  const std::uint32_t facility = (code >> 16) & 0x1FFF;
  // A plain number such as 5 has a zero upper half and shares the table with 0x80070005.
  if (facility == 7 || (code & 0xFFFF0000u) == 0) {
    const std::uint32_t number = code & 0xFFFF;
    for (const auto& e : kWin32) {
      if (e.code == number) return e.text;
    }
    return {};
  }
  // Compared whole: 0x80004005 has facility 0 but a nonzero upper half, so it lands here.
  for (const auto& e : kStatus) {
    if (e.code == code) return e.text;
  }
  return {};
}

}  // namespace sheet::platform
