// The GoDirect models: choice by order code, each model's start-up and
// reports over the real HID transport, the EKG modes and the drop counter.
#include "sensors/godirect/driver/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/godirect_device_thread_bed.h"
#include "sensors/godirect/driver/drop_counter.h"
#include "sensors/godirect/driver/ekg.h"
#include "sim/godirect_profiles.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using protocol::Command;
using protocol::DeviceInfo;
using protocol::GDMode;
using protocol::GoDirectModesInfo;
using protocol::OkEvent;
using ::testing::Contains;
using testing::DeviceThreadBed;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::start;
using testing::text;

// Lists the number each record carries, in record order and with duplicates kept, so a test can
// compare a mode's sensors as plain integers.
std::vector<int> numbers(const GDMode& mode) {
  std::vector<int> out;
  for (const auto& s : mode.sensors) out.push_back(s.sensor_number);
  return out;
}

// The match is by prefix: GDX-RB2 still finds GDX-RB, while GDX-R and GDX-VOL are shorter than any
// prefix they resemble and fall to the generic model, as do lower case and the empty code.
TEST(GoDirectModels, OrderCodesChooseTheirModel) {
  const struct {
    std::string_view order_code;
    std::string_view model_name;
  } cases[] = {
      {"GDX-RB", "Go Direct Respiration Belt"},
      {"GDX-RB2", "Go Direct Respiration Belt"},
      {"GDX-R", "Go Direct Generic or Unknown Sensor"},
      {"gdx-rb", "Go Direct Generic or Unknown Sensor"},
      {"", "Go Direct Generic or Unknown Sensor"},
      {"GDX-VOL", "Go Direct Generic or Unknown Sensor"},
      {"GDX-VOLT", "Go Direct Voltage"},
      {"GDX-VOLT2", "Go Direct Voltage"},
      {"GDX-O2", "Go Direct O2 Gas Sensor"},
      {"GDX-ODO", "Go Direct Optical Dissolved Oxygen Probe"},
      {"GDX-CO2", "Go Direct CO2 Gas Sensor"},
      {"GDX-CON", "Go Direct Conductivity Probe"},
      {"GDX-EKG", "Go Direct EKG Sensor"},
      {"GDX-DC", "Go Direct Drop Counter"},
      {"GDX-TMP", "Go Direct Temperate Probe"},
      {"GDX-ST", "Go Direct Surface Temperature Sensor"},
      {"GDX-FOR", "Go Direct Force and Acceleration"},
      {"GDX-GP", "Go Direct Gas Pressure Sensor"},
      {"GDX-MLT", "Go Direct Melt Station"},
      {"GDX-HD", "Go Direct Generic or Unknown Sensor"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_model(c.order_code)->model_name(), c.model_name) << c.order_code;
}

// Start-up and the first reports of every model the simulator knows.
TEST(GoDirectModels, StartUpAndReportsOfEveryModel) {
  const struct {
    std::string_view order_code;
    std::string_view model_name;
    // Two rows differ from what the plain table asks for: GDX-ST and GDX-TMP request 1000 and end
    // at 10000, and GDX-ODO requests 100000 and ends at 1000000, each raised to the sensor's lower
    // bound.
    std::uint32_t period_us;  // after clamping into the sensors' bounds
    // Left empty for GDX-EKG, whose two modes take a separate branch below that does not look at
    // this list.
    std::vector<int> default_sensors;
  } cases[] = {
      {"GDX-RB", "Go Direct Respiration Belt", 50000, {1, 2}},
      {"GDX-ST", "Go Direct Surface Temperature Sensor", 10000, {1}},
      {"GDX-TMP", "Go Direct Temperate Probe", 10000, {1}},
      {"GDX-DC", "Go Direct Drop Counter", 50000, {1}},
      {"GDX-VOLT", "Go Direct Voltage", 20000, {1}},
      {"GDX-CON", "Go Direct Conductivity Probe", 50000, {1}},
      {"GDX-EKG", "Go Direct EKG Sensor", 5000, {}},
      {"GDX-FOR", "Go Direct Force and Acceleration", 5000, {1}},
      {"GDX-CO2", "Go Direct CO2 Gas Sensor", 1000000, {1}},
      {"GDX-GP", "Go Direct Gas Pressure Sensor", 20000, {1}},
      {"GDX-ODO", "Go Direct Optical Dissolved Oxygen Probe", 1000000, {1}},
      {"GDX-MLT", "Go Direct Melt Station", 100000, {1}},
      {"GDX-O2", "Go Direct O2 Gas Sensor", 100000, {1}},
      {"GDX-HD", "Go Direct Generic or Unknown Sensor", 50000, {1}},
  };
  // Fails when the simulator gains or loses a profile without a matching change to this table.
  ASSERT_EQ(std::size(cases), sim::godirect_profiles().size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_code);
    DeviceThreadBed bed(sim::godirect_profile(c.order_code));
    // The info request is queued ahead of the close at the same instant, so the run yields one
    // DeviceInfo before it ends.
    bed.command_at(0ms, Command::DevicesInfo{});
    bed.command_at(0ms, Command::CloseDevices{});
    log::ScopedCapture capture;
    ASSERT_TRUE(bed.run().has_value());
    // Asks the simulated device rather than the driver, which shows that the clamped period really
    // reached the other end of the transport.
    EXPECT_EQ(bed.device->measurement_period_us(), c.period_us);

    const auto modes = bed.events_of<GoDirectModesInfo>();
    const auto infos = bed.events_of<DeviceInfo>();
    ASSERT_EQ(modes.size(), 1u);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(modes[0].device_name, c.model_name);
    EXPECT_EQ(modes[0].serial_number, bed.serial_number);
    EXPECT_FALSE(modes[0].sampling);
    EXPECT_EQ(modes[0].error, std::nullopt);
    if (c.order_code == "GDX-EKG") {
      ASSERT_EQ(modes[0].modes.size(), 2u);
      EXPECT_EQ(modes[0].modes[0].mode_name, "EKG");
      EXPECT_EQ(modes[0].modes[1].mode_name, "EMG");
    } else {
      ASSERT_EQ(modes[0].modes.size(), 1u);
      EXPECT_EQ(modes[0].modes[0].mode_name, "Default");
      EXPECT_TRUE(modes[0].modes[0].current);
      EXPECT_TRUE(modes[0].modes[0].default_);
      EXPECT_EQ(numbers(modes[0].modes[0]), c.default_sensors);
    }

    const DeviceInfo& info = infos[0];
    // The two reports name the device differently: DeviceInfo carries the order code, while the
    // modes report above carries the model's product name.
    EXPECT_EQ(info.device_name, c.order_code);
    EXPECT_EQ(info.serial_number, bed.serial_number);
    EXPECT_EQ(info.device_number, 1u);
    EXPECT_EQ(info.sample_period_us, c.period_us);
    EXPECT_EQ(info.usb_root_hub, std::nullopt);
    EXPECT_EQ(info.kysensor_info, std::nullopt);
    EXPECT_EQ(info.godirect_modes, modes[0]);

    // Comparing two booleans checks both directions: the generic model must log this text as its
    // first warning, and for the other models the first warning, if there is one, must be
    // something else. The empty check comes first so that index 0 is valid.
    const bool generic = c.model_name == "Go Direct Generic or Unknown Sensor";
    EXPECT_EQ(!capture->messages(log::Level::Warn).empty() &&
                  capture->messages(log::Level::Warn)[0].starts_with("Unimplented for: SensorId {"),
              generic);
  }
}

// Shows which sensor fields start-up replaces. GDX-VOLT sets both periods, GDX-FOR sets just the
// minimum of 5000 and keeps the device's typical 50000, and GDX-CON sets just the typical 50000
// and keeps the device's minimum 10000.
TEST(GoDirectModels, StartUpsAdjustTheSensorRecords) {
  const struct {
    std::string_view order_code;
    std::uint32_t min_period;
    std::uint32_t typ_period;
    double max_measurement;
  } cases[] = {
      {"GDX-VOLT", 1000, 20000, 30},
      {"GDX-FOR", 5000, 50000, 50},
      {"GDX-CON", 10000, 50000, 20000},
      {"GDX-DC", 10000, 50000, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_code);
    DeviceThreadBed bed(sim::godirect_profile(c.order_code));
    bed.command_at(0ms, Command::CloseDevices{});
    ASSERT_TRUE(bed.run().has_value());
    const auto modes = bed.events_of<GoDirectModesInfo>();
    ASSERT_EQ(modes.size(), 1u);
    // Guards the index 0 access on the next line, which would be undefined on an empty list.
    ASSERT_FALSE(modes[0].modes[0].sensors.empty());
    const auto& sensor = modes[0].modes[0].sensors[0];
    EXPECT_EQ(sensor.min_measurement_period, c.min_period);
    EXPECT_EQ(sensor.typ_measurement_period, c.typ_period);
    EXPECT_EQ(sensor.max_measurement, c.max_measurement);
  }
}

// The model asks for 1000000 but the profile allows 100000 to 500000, so the request is cut to
// 500000 with a warning. Start-up still succeeds and the modes are still reported.
TEST(GoDirectModels, ACo2DeviceAllowingLessGetsItsUpperBound) {
  sim::GoDirectProfile profile = sim::godirect_profile("GDX-CO2");
  profile.sensors[0].max_period_us = 500000;
  profile.sensors[0].min_period_us = 100000;
  DeviceThreadBed bed(profile);
  bed.command_at(0ms, Command::CloseDevices{});
  log::ScopedCapture capture;
  ASSERT_TRUE(bed.run().has_value());
  EXPECT_EQ(bed.device->measurement_period_us(), 500000u);
  EXPECT_THAT(capture->messages(log::Level::Warn), Contains(HasSubstr("too great")));
  EXPECT_EQ(bed.events_of<GoDirectModesInfo>().size(), 1u);
}

TEST(GoDirectModels, DefaultModeListsEnabledSensorsByTheirOwnNumber) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-FOR"));
  // An empty result is the passing case for set_up, the reverse of the driver calls below, whose
  // results must hold a value.
  ASSERT_FALSE(bed.set_up().has_value());
  GdDevice& device = *bed.gd;
  EXPECT_THAT(default_modes(device)[0].sensors, IsEmpty());  // nothing enabled
  ASSERT_TRUE(device.enable_sensors(0x0A).has_value());      // sensors 1 and 3
  EXPECT_EQ(numbers(default_modes(device)[0]), (std::vector<int>{1, 3}));
  // The enabled mask stays 0x0A through both edits; just the numbers inside the records change,
  // which separates matching by record number from matching by slot.
  device.sensor_table()[1]->sensor_number = 4;  // slot 1 claims sensor 4: not enabled
  device.sensor_table()[2]->sensor_number = 3;  // slot 2 claims sensor 3: enabled
  // Slot 1 drops out, since 4 is not enabled. Slot 2 now joins slot 3 under the number 3, and both
  // records are kept because the list does not remove duplicates.
  EXPECT_EQ(numbers(default_modes(device)[0]), (std::vector<int>{3, 3}));
}

// ---- EKG

TEST(GoDirectEkg, ModesSwitchTheEnabledSensors) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-EKG"));
  ASSERT_FALSE(bed.set_up().has_value());
  GdDevice& device = *bed.gd;
  ekg::EkgModel model;
  log::ScopedCapture capture;
  ASSERT_TRUE(model.start_up(device).has_value());
  // 0x26 has bits 1, 2 and 5 set, the EKG sensors; the EMG mask 0x38 below has bits 3, 4 and 5.
  // Sensor 5 belongs to both.
  EXPECT_EQ(device.enabled_mask(), 0x26u);
  EXPECT_EQ(device.measurement_period(), 5000u);

  const std::string name = "GoDirect EKG (" + bed.serial_number + ")";
  ASSERT_TRUE(model.set_mode(device, 5000, "EMG").has_value());
  EXPECT_EQ(device.enabled_mask(), 0x38u);
  // Asking for the mode already in force succeeds and logs the switch again, hence the two equal
  // EMG lines in the expected log.
  ASSERT_TRUE(model.set_mode(device, 5000, "EMG").has_value());
  // Counted before the switch back to EKG, so the later comparison shows that changing the mask
  // alone sends the device no command.
  const std::size_t sent = bed.device->commands().size();
  // A request without a mode means EKG; it does not keep the current EMG.
  ASSERT_TRUE(model.set_mode(device, 5000, std::nullopt).has_value());
  EXPECT_EQ(device.enabled_mask(), 0x26u);
  EXPECT_EQ(bed.device->commands().size(), sent);  // same period: nothing sent
  EXPECT_THAT(capture->messages(log::Level::Info),
              ElementsAre("Initialising GoDirect EKG: '" + bed.serial_number + "'",
                          name + " switching to EMG mode", name + " switching to EMG mode",
                          name + " switching to EKG mode"));

  // Mode names match exactly, so a change of case or a trailing blank is refused. The period of
  // 6000 in the same request must not be applied either: a refused mode leaves both mask and
  // period as they were.
  for (const char* refused : {"Default", "ekg", "EKG "}) {
    const auto result = model.set_mode(device, 6000, refused);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), protocol::GoDirectDeviceError::UnsupportedMode(refused));
    EXPECT_EQ(model.mode_mask(), ekg::kEkgMask);
    EXPECT_EQ(device.measurement_period(), 5000u);
  }
  // An explicit request outside the bounds is an error here, unlike the period asked for at
  // start-up, which is clamped.
  const auto below = model.set_mode(device, 999, std::nullopt);  // bounds 1000 to 1000000
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), BridgeError::InvalidParameters());
  EXPECT_THAT(capture->messages(log::Level::Warn),
              Contains(name + " does not support sampling period: 999 us"));
  // The lower bound itself is accepted, and the simulated device confirms that it received the new
  // period.
  ASSERT_TRUE(model.set_mode(device, 1000, std::nullopt).has_value());
  EXPECT_EQ(bed.device->measurement_period_us(), 1000u);
}

TEST(GoDirectEkg, ARefusedModeIsLoggedClipped) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-EKG"));
  ASSERT_FALSE(bed.set_up().has_value());
  ekg::EkgModel model;
  ASSERT_TRUE(model.start_up(*bed.gd).has_value());
  log::ScopedCapture capture;
  // The string is 2 + 100000 = 100002 bytes long. The log keeps the first 300, which leaves the
  // 99702 bytes named in the expected message.
  const std::string mode = "\xc3\xa9" + std::string(100'000, 'M');  // a two-byte character first
  const auto result = model.set_mode(*bed.gd, 5000, mode);
  ASSERT_FALSE(result.has_value());
  // Clipping affects the log alone; the returned error still carries the whole mode string.
  EXPECT_EQ(result.error(), protocol::GoDirectDeviceError::UnsupportedMode(mode));
  EXPECT_THAT(capture->messages(log::Level::Warn),
              ElementsAre("GoDirect EKG (" + bed.serial_number + ") does not support mode: " +
                          mode.substr(0, 300) + "... [99702 bytes cut]"));
}

TEST(GoDirectEkg, ModeListNamesTheSensorsOfEachModeWhicheverIsCurrent) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-EKG"));
  ASSERT_FALSE(bed.set_up().has_value());
  ekg::EkgModel model;
  ASSERT_TRUE(model.start_up(*bed.gd).has_value());
  // Start-up leaves the model in EKG, so going to EMG first makes both rounds a real change. The
  // empty period leaves the sampling period out of the request.
  for (const char* mode : {"EMG", "EKG"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(model.set_mode(*bed.gd, std::nullopt, mode).has_value());
    const auto modes = model.modes(*bed.gd);
    ASSERT_EQ(modes.size(), 2u);
    // Both lists stay the same in either round, so each comes from its mode's own mask and not
    // from the sensors enabled at the time.
    EXPECT_EQ(numbers(modes[0]), (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(numbers(modes[1]), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(modes[0].current, std::string_view(mode) == "EKG");
    EXPECT_EQ(modes[1].current, std::string_view(mode) == "EMG");
    // The default mark stays with EKG while the current mark moves between the two.
    EXPECT_TRUE(modes[0].default_);
    EXPECT_FALSE(modes[1].default_);
  }
}

TEST(GoDirectEkg, ThreadSwitchesToEmgAndBackWhenSamplingStarts) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-EKG"));
  // The three configure commands and the start each produce one DeviceInfo, the four expected
  // below in command order; the close adds none.
  bed.command_at(0ms, Command::ConfigureDevice{bed.serial_number, 5000, "EMG"});
  bed.command_at(50ms, Command::ConfigureDevice{bed.serial_number, 5000, "Default"});
  bed.command_at(100ms, start(bed.serial_number, 5000));
  bed.command_at(400ms, Command::ConfigureDevice{bed.serial_number, 999, std::nullopt});
  bed.command_at(450ms, Command::CloseDevices{});
  log::ScopedCapture capture;
  ASSERT_TRUE(bed.run().has_value());

  const auto infos = bed.events_of<DeviceInfo>();
  ASSERT_EQ(infos.size(), 4u);
  // Collects the names of all modes marked current, so comparing with a single name also proves
  // that no second mode is marked.
  auto current = [](const DeviceInfo& info) {
    std::vector<std::string> names;
    for (const auto& m : info.godirect_modes->modes)
      if (m.current) names.push_back(m.mode_name);
    return names;
  };
  EXPECT_THAT(current(infos[0]), ElementsAre("EMG"));
  EXPECT_THAT(current(infos[1]), ElementsAre("EMG"));  // "Default" refused
  // A refused mode reaches the client without an error; it shows in the unchanged current mode and
  // in the logged warning checked at the end.
  EXPECT_EQ(infos[1].error, std::nullopt);
  EXPECT_THAT(current(infos[2]), ElementsAre("EKG"));  // sampling starts in EKG
  // The simulated device confirms that it measured with the EKG sensors, although EMG was the mode
  // set before sampling began.
  EXPECT_EQ(bed.device->measuring_mask(), 0x26u);
  // A refused period, unlike a refused mode, is reported as an error, and the report still gives
  // the 5000 in force.
  EXPECT_EQ(infos[3].error, "InvalidParameters");
  EXPECT_EQ(infos[3].sample_period_us, 5000u);
  EXPECT_THAT(capture->messages(log::Level::Warn),
              Contains("GoDirect EKG (" + bed.serial_number + ") does not support mode: Default"));
}

// ---- drop counter

TEST(GoDirectDropCounter, ReadsFillPeriodsWithoutCountsWithTheLastCount) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-DC"));
  ASSERT_FALSE(bed.set_up().has_value());
  GdDevice& device = *bed.gd;
  drop_counter::DropCounterModel model;
  ASSERT_TRUE(model.start_up(device).has_value());
  ASSERT_TRUE(device.start_measurements().has_value());
  // A read without a packet uses up this timeout on the bed's clock. Adding it to the reference
  // makes the gap, as seen when the read gives up, exactly the amount subtracted: 120 ms at a 50
  // ms period holds two whole periods.
  const auto wait = transport::usbhid::UsbHidHandle::kIoTimeout;  // a read that finds nothing

  // No packet 120 ms after the reference: two periods of the count 0.
  auto set = model.read_samples(device, bed.clock.now() + wait - 120ms);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->serial_number, bed.serial_number);
  EXPECT_EQ(set->device_name, "GDX-DC");
  // Counts travel as integers, so the float side stays absent rather than empty.
  EXPECT_EQ(set->float_values, std::nullopt);
  EXPECT_THAT(set->int_values,
              ::testing::Optional(ElementsAre(wire::GoDirectIntValues{1, {0, 0}})));

  // Less than a period: nothing at all.
  set = model.read_samples(device, bed.clock.now() + wait - 30ms);
  ASSERT_TRUE(set.has_value());
  // With 30 ms gone no whole 50 ms period fits, and the read still succeeds but carries no value
  // list, not an empty one.
  EXPECT_EQ(set->int_values, std::nullopt);

  bed.device->count_drops(2);  // 1, 2
  // A reference one second back would allow 20 fillers of 50 ms. Because packets are waiting, the
  // result holds the real counts alone.
  set = model.read_samples(device, bed.clock.now() - 1s);
  ASSERT_TRUE(set.has_value());
  EXPECT_THAT(set->int_values,
              ::testing::Optional(ElementsAre(wire::GoDirectIntValues{1, {1, 2}})));
  // This remembered count is what the next read without a packet repeats.
  EXPECT_EQ(model.last_count(), 2);

  // 160 ms holds three whole periods of 50 ms, so three fillers follow, now with the value 2 in
  // place of 0.
  set = model.read_samples(device, bed.clock.now() + wait - 160ms);
  ASSERT_TRUE(set.has_value());
  EXPECT_THAT(set->int_values,
              ::testing::Optional(ElementsAre(wire::GoDirectIntValues{1, {2, 2, 2}})));
}

TEST(GoDirectDropCounter, ThreadStreamsCountsAndFillers) {
  // Two drops fall at 600 ms, in the middle of the first sampling run. The stop at 900 ms and the
  // new start at 1000 ms then test whether the count outlives a restart.
  DeviceThreadBed bed(sim::godirect_profile("GDX-DC"));
  bed.command_at(0ms, start(bed.serial_number, 50000));
  bed.at(600ms, [&] { bed.device->count_drops(2); });
  bed.command_at(900ms, Command::StopSampling{});
  bed.command_at(1000ms, start(bed.serial_number, 50000));
  bed.command_at(1400ms, Command::CloseDevices{});
  ASSERT_TRUE(bed.run().has_value());

  const auto series = bed.events_of<OkEvent::TimeSeriesData>();
  const auto times = bed.times_of<OkEvent::TimeSeriesData>();
  ASSERT_GE(series.size(), 4u);
  // The first read waits 250 ms for a packet: five periods of the count 0.
  EXPECT_EQ(text(series[0].samples.at(0)), "0,0,0,0,0");
  EXPECT_EQ(series[0].samples[0].channel, 1);
  std::vector<std::string> texts;
  for (const auto& s : series) texts.push_back(text(s.samples.at(0)));
  // Looks for both drops in a single event, which is where the counts end and the fillers of 2
  // begin.
  const auto counted = std::find(texts.begin(), texts.end(), "1,2");
  ASSERT_NE(counted, texts.end());
  // Every filler after the counts repeats the last count, across a restart too.
  for (auto it = counted + 1; it != texts.end(); ++it) {
    EXPECT_FALSE(it->empty());
    EXPECT_EQ(it->find_first_not_of("2,"), std::string::npos) << *it;
  }
  // Without this the loop above could pass on the first run alone; it proves that data also
  // arrived after the second start.
  EXPECT_GT(times.back(), bed.start + 1000ms);

  std::vector<transport::SensorResponse::StartedAt> started;
  for (const auto& r : bed.responses)
    if (const auto* s = std::get_if<transport::SensorResponse::StartedAt>(&r.response.value))
      started.push_back(*s);
  ASSERT_EQ(started.size(), 2u);  // one per start
  // The first read brings five values at 250 ms, so the first of them belongs four periods
  // earlier: 250 - 4 * 50 = 50 ms after the start.
  EXPECT_EQ(started[0].start_time, bed.start + 50ms);
  EXPECT_EQ(started[0].sample_period_us, 50000u);
}

}  // namespace
}  // namespace tavo::sensors::godirect::driver
