/*
 * Each text is a function-local static handed out by reference, so it is built at the first call,
 * thread-safely under the language rules, and does not depend on the initialisation order of other
 * source files.
 */
#include "base/constant_texts.h"

namespace sheet::base {

const OVMString& GeneralFormatName() {
  static const OVMString text(u"General");
  return text;
}

const OVMString& PaddedNotAvailableText() {
  static const OVMString text(u" #N/A ");
  return text;
}

const OVMString& DateLongFormatName() {
  static const OVMString text(u"\u0001 DateLong");
  return text;
}

const OVMString& DateShortFormatName() {
  static const OVMString text(u"\u0001 DateShort");
  return text;
}

const OVMString& DateTimeFracFormatName() {
  static const OVMString text(u"\u0001 DateTimeFrac");
  return text;
}

const OVMString& TimeFracFormatName() {
  static const OVMString text(u"\u0001 TimeFrac");
  return text;
}

}  // namespace sheet::base
