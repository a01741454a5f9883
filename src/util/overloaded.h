// A visitor made of lambdas, one per alternative of a std::variant.
#pragma once

namespace tavo::util {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace tavo::util
