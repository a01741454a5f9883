// A packet-level GoDirect device: a FakeTransport whose written commands go to
// a GoDirect simulator and whose reads return the simulator's replies as whole
// packets. The test can queue reads of its own (partial packets, overlong
// packets, errors) that no HID transport would deliver.
#pragma once

#include <memory>
#include <utility>

#include "sim/fake_transport.h"
#include "sim/godirect_simulator.h"

namespace sim {

// The transport (HID-style identity merging, 250 ms time-out) and its control;
// `clock` (which must outlive the transport) dates the commands.
std::pair<std::unique_ptr<FakeTransport>, std::shared_ptr<FakeTransportControl>>
make_godirect_packet_fake(std::shared_ptr<GoDirectSimulator> device, tavo::util::Clock& clock,
                          tavo::transport::SensorId identity);

}  // namespace sim
