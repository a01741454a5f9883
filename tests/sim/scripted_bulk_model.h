// A bulk device model driven by the test: a device descriptor and string
// descriptors (the serial number at index 3 by default), bytes queued for the
// bulk IN pipe (each ready from a given time on), and a responder that queues
// a reply to every bulk OUT write. Safe to use from the test thread while a
// transport works on another.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_model.h"

namespace sim {

class ScriptedBulkModel final : public BulkDeviceModel {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Responder = std::function<Bytes(std::span<const std::uint8_t> written)>;

  static constexpr std::uint8_t kSerialIndex = 3;

  // A device of the maker's vendor id, product id 1, with serial `serial`.
  explicit ScriptedBulkModel(std::u16string serial = u"KY-WOK-00012");

  void set_device_descriptor(const std::array<std::uint8_t, 18>& descriptor);
  void set_string(std::uint8_t index, std::optional<std::u16string> text);
  void push_bulk_in(Bytes bytes,
                    std::optional<tavo::util::Clock::TimePoint> ready_at = std::nullopt);
  void set_responder(Responder responder);
  // Everything written to the bulk OUT pipe, in order.
  Bytes written() const;

  void on_bulk_out(std::span<const std::uint8_t> bytes, tavo::util::Clock::TimePoint now) override;
  std::vector<std::uint8_t> read_bulk_in(std::size_t max,
                                         tavo::util::Clock::TimePoint now) override;
  std::optional<tavo::util::Clock::TimePoint> next_bulk_at(
      tavo::util::Clock::TimePoint now) const override;
  std::array<std::uint8_t, 18> device_descriptor() const override;
  std::optional<std::u16string> string_descriptor(std::uint8_t index) const override;

 private:
  struct Queued {
    Bytes bytes;
    std::optional<tavo::util::Clock::TimePoint> ready_at;
  };
  mutable std::mutex mutex_;
  std::array<std::uint8_t, 18> device_descriptor_{};
  std::map<std::uint8_t, std::u16string> strings_;
  std::deque<Queued> bulk_in_;
  Responder responder_;
  Bytes written_;
};

}  // namespace sim
