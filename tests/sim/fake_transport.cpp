/*
 * Plays the device end of a SensorTransport from a script. FakeTransport holds no state of the
 * conversation itself: it works on the FakeTransportControl it shares with the test, under the
 * control's mutex. Queued reads and the responder's replies go through one queue, so they come out
 * in the order they were added.
 */
#include "sim/fake_transport.h"

namespace sim {

using tavo::protocol::BridgeError;
using tavo::transport::SensorId;

void FakeTransportControl::push_read(Bytes bytes) {
  std::lock_guard lock(mutex_);
  reads_.emplace_back(std::move(bytes));
}

// An error takes its place in the same queue as the bytes: it fails one read, after the earlier
// entries are used up.
void FakeTransportControl::push_read_error(BridgeError error) {
  std::lock_guard lock(mutex_);
  reads_.emplace_back(std::move(error));
}

void FakeTransportControl::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeTransportControl::fail_writes(std::optional<BridgeError> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

void FakeTransportControl::set_connected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

std::vector<FakeTransportControl::Bytes> FakeTransportControl::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::optional<tavo::util::Clock::Duration>> FakeTransportControl::read_timeouts()
    const {
  std::lock_guard lock(mutex_);
  return read_timeouts_;
}

SensorId FakeTransportControl::identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

std::size_t FakeTransportControl::identity_updates() const {
  std::lock_guard lock(mutex_);
  return identity_updates_;
}

bool FakeTransportControl::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

FakeTransport::FakeTransport(std::shared_ptr<FakeTransportControl> control, IdentityUpdate mode,
                             tavo::util::Clock::Duration io_timeout)
    : control_(std::move(control)), mode_(mode), io_timeout_(io_timeout) {}

FakeTransport::~FakeTransport() {
  std::lock_guard lock(control_->mutex_);
  // The control outlives the transport through the test's shared_ptr, which lets a test see that
  // the code under test has let go of it.
  control_->destroyed_ = true;
}

std::expected<FakeTransport::Bytes, BridgeError> FakeTransport::read(
    std::optional<tavo::util::Clock::Duration> timeout) {
  std::lock_guard lock(control_->mutex_);
  // Noted before the queue is looked at, so reads that return nothing or fail are listed too.
  control_->read_timeouts_.push_back(timeout);
  if (control_->reads_.empty()) return Bytes{};
  auto next = std::move(control_->reads_.front());
  control_->reads_.pop_front();
  if (auto* error = std::get_if<BridgeError>(&next)) return std::unexpected(std::move(*error));
  return std::get<Bytes>(std::move(next));
}

std::expected<std::size_t, BridgeError> FakeTransport::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(control_->mutex_);
  // A failing write is neither recorded nor shown to the responder.
  if (control_->write_error_) return std::unexpected(*control_->write_error_);
  control_->writes_.emplace_back(bytes.begin(), bytes.end());
  if (control_->responder_) {
    // The responder runs with the control's mutex held, so it must return its replies rather than
    // call push_read, which would deadlock. They queue behind whatever is already waiting.
    for (auto& reply : control_->responder_(bytes)) control_->reads_.emplace_back(std::move(reply));
  }
  return bytes.size();
}

SensorId FakeTransport::sensor_id() const {
  std::lock_guard lock(control_->mutex_);
  return control_->identity_;
}

std::expected<void, BridgeError> FakeTransport::update_sensor_info(SensorId sensor_id) {
  std::lock_guard lock(control_->mutex_);
  // Counts updates that fail as well. In Merge mode a failed update still leaves the merged values
  // stored, so a later one can complete them.
  ++control_->identity_updates_;
  if (mode_ == IdentityUpdate::Replace) {
    control_->identity_ = std::move(sensor_id);
    return {};
  }
  tavo::transport::sensor::merge_sensor_info(control_->identity_, sensor_id);
  if (control_->identity_.awaiting_identity())
    return std::unexpected(BridgeError::InvalidParameters());
  return {};
}

bool FakeTransport::is_connected() {
  std::lock_guard lock(control_->mutex_);
  // Only this answer changes with set_connected; reads and writes go on as scripted.
  return control_->connected_;
}

std::pair<std::unique_ptr<FakeTransport>, std::shared_ptr<FakeTransportControl>>
make_fake_transport(SensorId identity, FakeTransport::IdentityUpdate mode,
                    tavo::util::Clock::Duration io_timeout) {
  auto control = std::make_shared<FakeTransportControl>();
  // Set without the lock, as nothing else holds the control yet.
  control->identity_ = std::move(identity);
  auto transport = std::make_unique<FakeTransport>(control, mode, io_timeout);
  return {std::move(transport), std::move(control)};
}

}  // namespace sim
