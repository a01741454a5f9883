// A wide stream buffer that writes into an OVMString, and the output stream over it. The
// formatters build their results with OStringStream, which carries the formatting locale of
// LocaleInfo. Characters are wchar_t on the stream side and UTF-16 in the text (code points above
// U+FFFF become surrogate pairs). One thread at a time.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "base/ovm_string.h"

namespace sheet::base {

class StringStreamBuf : public std::wstreambuf {
 public:
  static constexpr int kRead = 1;
  static constexpr int kWrite = 2;

  // Writing appends to `text`; reading starts at its beginning.
  explicit StringStreamBuf(OVMString text = OVMString(), int mode = kRead | kWrite);

  // Terminates the written text, leaves the buffer in reading mode and returns the text, which
  // holds exactly what was written (after any text handed in).
  OVMString Finish();
  // The text as written so far.
  const OVMString& Text();

 protected:
  int_type overflow(int_type c) override;
  int sync() override;
  int_type underflow() override;
  std::streamsize xsputn(const wchar_t* s, std::streamsize n) override;

 private:
  void FlushPending();
  void Append(wchar_t c);

  static constexpr std::size_t kPending = 64;
  OVMString text_;
  int mode_;
  wchar_t pending_[kPending];
  std::wstring readCopy_;
};

class OStringStream : public std::wostream {
 public:
  OStringStream();
  StringStreamBuf* rdbuf() { return &buffer_; }
  OVMString Finish() { return buffer_.Finish(); }

 private:
  StringStreamBuf buffer_;
};

}  // namespace sheet::base
