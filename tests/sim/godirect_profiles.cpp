/*
 * Holds the fixed table of simulated device models and the lookups into it. The table is built by
 * make_profiles() on the first call of godirect_profiles() and then shared, and godirect_profile()
 * searches it by order code. Sensor numbers double as bit positions: available_mask() and the
 * default masks in the table use bit n for sensor n, so sensor 1 is 0x02 and bit 0 stays clear for
 * these models.
 */
#include "sim/godirect_profiles.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

using Sensor = GoDirectSensorProfile;

// A sensor sampled at a steady rate, with no exclusions.
Sensor sensor(std::uint8_t number, std::uint32_t id, std::string description, std::string unit,
              double uncertainty, double min, double max, std::uint32_t min_period,
              std::uint64_t max_period, std::uint32_t typ_period) {
  // The measurement type, sampling mode and exclusion mask keep their zero defaults. Granularity
  // is the same for the whole table, so it is set here and not passed in.
  Sensor s;
  s.number = number;
  s.sensor_id = id;
  s.description = std::move(description);
  s.unit = std::move(unit);
  s.uncertainty = uncertainty;
  s.min = min;
  s.max = max;
  s.min_period_us = min_period;
  s.max_period_us = max_period;
  s.typ_period_us = typ_period;
  s.granularity = 1000;
  return s;
}

// Works on its own copy and returns it, so a table entry can wrap a sensor() call in place.
Sensor excluding(Sensor s, std::uint32_t mask) {
  s.exclusion_mask = mask;
  return s;
}

// The entries are filled by position: order code, description, sensors, default mask, sample kind,
// then firmware major, minor and build. A member added to or moved within GoDirectProfile shifts
// the meaning of these numbers. The first sensor of an entry matters too, as its typical period
// becomes the simulator's starting period.
std::vector<GoDirectProfile> make_profiles() {
  // Periods are in microseconds. A day needs more than 32 bits, hence the 64-bit constants and
  // max_period_us.
  constexpr std::uint64_t kDay = 86'400'000'000ULL;
  constexpr std::uint64_t kHour = 3'600'000'000ULL;
  std::vector<GoDirectProfile> p;
  // 0x06 has bits 1 and 2 set, so force and respiration rate are on by default. Steps, sensor 3,
  // would be 0x08 and has to be asked for.
  p.push_back({"GDX-RB",
               "Respiration Belt",
               {sensor(1, 5201, "Force", "N", 0.01, 0, 50, 10000, kHour, 100000),
                sensor(2, 5202, "Respiration Rate", "bpm", 1, 0, 70, 1000000, kHour, 1000000),
                sensor(3, 5203, "Steps", "steps", 1, 0, 10000, 1000000, kHour, 1000000)},
               0x06,
               GoDirectSampleKind::Float,
               1,
               6,
               112});
  p.push_back({"GDX-ST",
               "Surface Temperature Sensor",
               {sensor(1, 5301, "Temperature", "°C", 0.5, -25, 125, 10000, kDay, 500000)},
               0x02,
               GoDirectSampleKind::Float,
               1,
               4,
               31});
  p.push_back({"GDX-TMP",
               "Temperature Probe",
               {sensor(1, 5401, "Temperature", "°C", 0.25, -40, 125, 10000, kDay, 500000)},
               0x02,
               GoDirectSampleKind::Float,
               1,
               4,
               31});
  // With DropCount the passing of time produces no samples. Packets come from
  // GoDirectSimulator::count_drops(), so the typical period here does not pace any data.
  p.push_back({"GDX-DC",
               "Drop Counter",
               {sensor(1, 5501, "Drops", "drops", 1, 0, 100000, 10000, kHour, 100000)},
               0x02,
               GoDirectSampleKind::DropCount,
               1,
               2,
               7});
  // The shortest minimum period in the table, 100 µs: at that rate ten samples fall due in each
  // millisecond. Both ranges of the probe are separate sensors, and 0x02 turns on just the ±30 V
  // one.
  p.push_back({"GDX-VOLT",
               "Voltage Probe",
               {sensor(1, 5601, "Potential", "V", 0.01, -30, 30, 100, kDay, 10000),
                sensor(2, 5602, "Potential (±1 V)", "V", 0.001, -1, 1, 100, kDay, 10000)},
               0x02,
               GoDirectSampleKind::Float,
               2,
               1,
               9});
  p.push_back({"GDX-CON",
               "Conductivity Probe",
               {sensor(1, 5701, "Conductivity", "µS/cm", 2, 0, 20000, 10000, kDay, 500000),
                sensor(2, 5702, "Temperature", "°C", 0.2, -5, 60, 10000, kDay, 500000)},
               0x02,
               GoDirectSampleKind::Float,
               1,
               3,
               44});
  // The exclusion mask 0x18 has bits 3 and 4 set, so EKG rules out the two EMG sensors, while
  // those two list no exclusions of their own. The default mask 0x26 is bits 1, 2 and 5: EKG,
  // heart rate and electrode contact, which do not conflict. The simulator reports the exclusions
  // in the sensor record but starts whatever mask it is sent.
  p.push_back({"GDX-EKG",
               "EKG Sensor",
               {excluding(sensor(1, 5801, "EKG", "mV", 0.01, -5, 5, 1000, 1000000, 5000), 0x18),
                sensor(2, 5802, "Heart Rate", "bpm", 1, 0, 300, 1000, 1000000, 5000),
                sensor(3, 5803, "EMG", "mV", 0.01, -5, 5, 1000, 1000000, 1000),
                sensor(4, 5804, "EMG Rectified", "mV", 0.01, 0, 5, 1000, 1000000, 1000),
                sensor(5, 5805, "Electrode Contact", "", 1, 0, 1, 1000, 1000000, 5000)},
               0x26,
               GoDirectSampleKind::Float,
               1,
               9,
               3});
  // Seven sensors numbered 1 to 7 give the available mask 0xFE. Bit 7 is the last one in the byte,
  // so an eighth sensor could only take number 0.
  p.push_back({"GDX-FOR",
               "Force and Acceleration Sensor",
               {sensor(1, 5901, "Force", "N", 0.1, -50, 50, 1000, kHour, 50000),
                sensor(2, 5902, "X-axis acceleration", "m/s²", 0.05, -160, 160, 1000, kHour, 50000),
                sensor(3, 5903, "Y-axis acceleration", "m/s²", 0.05, -160, 160, 1000, kHour, 50000),
                sensor(4, 5904, "Z-axis acceleration", "m/s²", 0.05, -160, 160, 1000, kHour, 50000),
                sensor(5, 5905, "X-axis gyro", "rad/s", 0.01, -35, 35, 1000, kHour, 50000),
                sensor(6, 5906, "Y-axis gyro", "rad/s", 0.01, -35, 35, 1000, kHour, 50000),
                sensor(7, 5907, "Z-axis gyro", "rad/s", 0.01, -35, 35, 1000, kHour, 50000)},
               0x02,
               GoDirectSampleKind::Float,
               1,
               8,
               18});
  // The typical period equals the minimum of one second, so a host that asks for anything faster
  // is below the stated range. The maximum is ten minutes.
  p.push_back(
      {"GDX-CO2",
       "CO2 Gas Sensor",
       {sensor(1, 6001, "CO2 Gas", "ppm", 100, 0, 100000, 1000000, 600000000, 1000000),
        sensor(2, 6002, "Temperature", "°C", 0.5, -10, 50, 1000000, 600000000, 1000000),
        sensor(3, 6003, "Relative Humidity", "%RH", 2, 0, 100, 1000000, 600000000, 1000000)},
       0x02,
       GoDirectSampleKind::Float,
       1,
       1,
       60});
  p.push_back({"GDX-GP",
               "Gas Pressure Sensor",
               {sensor(1, 6101, "Pressure", "kPa", 0.1, 0, 400, 1000, kDay, 100000)},
               0x02,
               GoDirectSampleKind::Float,
               1,
               5,
               2});
  p.push_back({"GDX-ODO",
               "Optical Dissolved Oxygen Probe",
               {sensor(1, 6201, "Dissolved Oxygen", "mg/L", 0.2, 0, 20, 1000000, kDay, 1000000),
                sensor(2, 6202, "Temperature", "°C", 0.2, 0, 50, 1000000, kDay, 1000000),
                sensor(3, 6203, "DO Saturation", "%", 2, 0, 300, 1000000, kDay, 1000000)},
               0x02,
               GoDirectSampleKind::Float,
               1,
               2,
               5});
  p.push_back({"GDX-MLT",
               "Melt Station",
               {sensor(1, 6301, "Temperature", "°C", 0.5, -20, 350, 100000, kDay, 500000)},
               0x02,
               GoDirectSampleKind::Float,
               1,
               1,
               1});
  p.push_back({"GDX-O2",
               "O2 Gas Sensor",
               {sensor(1, 6401, "O2 Gas", "%", 1, 0, 100, 100000, kDay, 1000000),
                sensor(2, 6402, "Temperature", "°C", 0.5, -10, 50, 100000, kDay, 1000000)},
               0x02,
               GoDirectSampleKind::Float,
               1,
               3,
               9});
  p.push_back({"GDX-HD",
               "Hand Dynamometer",
               {sensor(1, 6501, "Force", "N", 0.5, 0, 600, 1000, kHour, 10000)},
               0x02,
               GoDirectSampleKind::Float,
               1,
               2,
               2});
  return p;
}

}  // namespace

// Sensors 1, 2 and 3 give 0x02 | 0x04 | 0x08 = 0x0E. The cast to one byte would drop the bit of a
// number above 7.
std::uint8_t GoDirectProfile::available_mask() const {
  std::uint8_t mask = 0;
  for (const auto& s : sensors) mask |= static_cast<std::uint8_t>(1u << s.number);
  return mask;
}

// The pointer leads into this profile's own vector, so it is good for as long as the profile lives
// and its sensor list is unchanged.
const GoDirectSensorProfile* GoDirectProfile::sensor(std::uint8_t number) const {
  for (const auto& s : sensors)
    if (s.number == number) return &s;
  return nullptr;
}

const std::vector<GoDirectProfile>& godirect_profiles() {
  // A function-local static is initialised once, even with several threads calling, and lives
  // until the program ends. References handed out by either lookup therefore stay valid.
  static const std::vector<GoDirectProfile> profiles = make_profiles();
  return profiles;
}

const GoDirectProfile& godirect_profile(std::string_view order_code) {
  for (const auto& p : godirect_profiles())
    if (p.order_code == order_code) return p;
  // A string_view need not end in NUL, so the length is passed with %.*s.
  std::fprintf(stderr, "no GoDirect profile for %.*s\n", static_cast<int>(order_code.size()),
               order_code.data());
  std::abort();
}

}  // namespace sim
