#pragma once
// A simulated drive for GPS streams when no receiver is used: a car that stands,
// speeds up to a random target, cruises around it, and then slows down to a stop
// or to a new speed, wandering slightly from its heading. Each stream has its own
// drive and its own random numbers.

#include <cstdint>
#include <functional>

#include "vehicle/gps_stream_update.hpp"

namespace vantrel::vehicle {

class SimulatedDrive {
public:
  // Uniform random numbers in [0, 1).
  using Uniform = std::function<double()>;

  // A source seeded from the operating system.
  static Uniform os_seeded_uniform();

  // `interval_s` is the nominal time between updates; the drive advances by it
  // on every update, whatever time really passed.
  explicit SimulatedDrive(double interval_s, Uniform uniform = os_seeded_uniform());

  // Advances the drive by one interval and gives the update to send, stamped
  // `now_s`. The first update is the start position.
  GpsStreamUpdate next(std::int64_t now_s);

private:
  enum class Phase { Stopped, Accelerating, Cruising, Decelerating };

  double between(double low, double high) { return low + (high - low) * uniform_(); }
  void step_phase();
  void move();

  double dt_;
  Uniform uniform_;
  double lat_ = 47.3769;
  double lon_ = 8.5417;
  double speed_kmh_ = 0.0;
  double heading_deg_ = 45.0;
  double altitude_m_ = 400.0;
  double distance_km_ = 0.0;
  Phase phase_ = Phase::Stopped;
  double phase_duration_s_ = 3.0;  // Stopped and Cruising
  double target_kmh_ = 0.0;        // Accelerating, Cruising and Decelerating
  double phase_time_s_ = 0.0;
};

}  // namespace vantrel::vehicle
