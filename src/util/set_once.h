// A cell that is set at most once and read from any thread.
//
// `set` succeeds for the first caller only; later calls hand their value back.
// Once set, the value never changes, so a reference from `get` stays valid for
// the life of the cell. Reads after a successful `set` (on any thread) see the
// value. Share one cell between owners through std::shared_ptr<SetOnce<T>>.
//
// Debug text: "SetOnce(" + the value's debug text + ")" once set, and
// "SetOnce(<unset>)" while empty.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/debug_text.h"

namespace tavo::util {

template <typename T>
class SetOnce {
 public:
  static constexpr std::string_view kUnsetMarker = "<unset>";

  SetOnce() = default;
  explicit SetOnce(T value) : value_(std::move(value)), ready_(true) {}
  // Copies the value if `other` is set at the time of the copy.
  SetOnce(const SetOnce& other) {
    if (const T* v = other.get()) {
      value_.emplace(*v);
      ready_.store(true, std::memory_order_release);
    }
  }
  // Assigning would change a set value under its readers.
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores `value` if the cell is empty; otherwise hands `value` back.
  std::expected<void, T> set(T value) {
    std::lock_guard lock(write_mutex_);
    if (ready_.load(std::memory_order_relaxed)) return std::unexpected(std::move(value));
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return {};
  }

  // The value, or nullptr while the cell is empty.
  const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  bool is_set() const noexcept { return ready_.load(std::memory_order_acquire); }

  // A copy of the value, or none while empty.
  std::optional<T> value() const {
    if (const T* v = get()) return *v;
    return std::nullopt;
  }

  void fmt_debug(std::string& out) const {
    out.append("SetOnce(");
    if (const T* v = get())
      append_debug(out, *v);
    else
      out.append(kUnsetMarker);
    out.push_back(')');
  }

 private:
  std::mutex write_mutex_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace tavo::util
