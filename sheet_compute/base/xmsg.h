// The standard exception with a narrow message, raised by OVMString on an impossible size.
#pragma once

#include <exception>
#include <string>

namespace sheet::base {

class xmsg : public std::exception {
 public:
  explicit xmsg(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace sheet::base
