/*
 * Joins a packet simulator to a fake transport, so that a written command is answered at once with
 * what the simulator has ready.
 */
#include "sim/godirect_packet_fake.h"

#include <chrono>

namespace sim {

std::pair<std::unique_ptr<FakeTransport>, std::shared_ptr<FakeTransportControl>>
make_godirect_packet_fake(std::shared_ptr<GoDirectSimulator> device, tavo::util::Clock& clock,
                          tavo::transport::SensorId identity) {
  auto fake = make_fake_transport(std::move(identity), FakeTransport::IdentityUpdate::Merge,
                                  std::chrono::milliseconds(250));
  fake.second->set_responder([device, &clock](std::span<const std::uint8_t> written) {
    const auto now = clock.now();
    device->on_command_packet(written, now);
    // Draining with the same `now` as the command ends once the outbox is empty and no sample is
    // due at that instant.
    std::vector<FakeTransportControl::Bytes> replies;
    while (auto packet = device->next_packet(now)) replies.push_back(std::move(*packet));
    return replies;
  });
  return fake;
}

}  // namespace sim
