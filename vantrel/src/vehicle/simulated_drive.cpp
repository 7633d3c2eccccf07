/*
 * Advances a model car by one fixed step per call: the phase machine settles the speed, `move`
 * turns that speed into distance and position, and the result is copied into an update. The order
 * matters, since the phase clock runs before the phase is judged and the position uses the speed
 * just worked out. All chance comes from the one injected source, so the same sequence of numbers
 * replays the same drive, and an added or dropped draw changes everything after it.
 */
#include "vehicle/simulated_drive.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "vantrel/common/geo.hpp"

namespace vantrel::vehicle {

// The engine sits behind a shared pointer so that the const call of the lambda can advance it and
// copies of the function go on with one sequence.
SimulatedDrive::Uniform SimulatedDrive::os_seeded_uniform() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  // 53 random bits scaled to [0, 1): never 1, unlike some distributions.
  return [engine] { return std::ldexp(static_cast<double>((*engine)() >> 11), -53); };
}

SimulatedDrive::SimulatedDrive(double interval_s, Uniform uniform) : dt_(interval_s), uniform_(std::move(uniform)) {}

void SimulatedDrive::step_phase() {
  switch (phase_) {
    case Phase::Stopped:
      speed_kmh_ = 0.0;
      // With a step of 1 s and the initial 3 s, the third call changes phase and the fourth is the
      // first to move, at 15 km/h.
      if (phase_time_s_ >= phase_duration_s_) {
        target_kmh_ = between(40.0, 80.0);
        phase_ = Phase::Accelerating;
        phase_time_s_ = 0.0;
      }
      break;
    case Phase::Accelerating:
      // A target below the current speed (after cruising fast) is reached at once.
      speed_kmh_ += 15.0 * dt_;
      if (speed_kmh_ >= target_kmh_) {
        speed_kmh_ = target_kmh_;
        phase_duration_s_ = between(20.0, 30.0);
        phase_ = Phase::Cruising;
        phase_time_s_ = 0.0;
      }
      break;
    case Phase::Cruising:
      // The speed drifts by up to 2.5 km/h per second but stays within 2 km/h of the target.
      speed_kmh_ = std::clamp(speed_kmh_ + dt_ * (uniform_() - 0.5) * 0.5 * 10.0, target_kmh_ - 2.0, target_kmh_ + 2.0);
      if (phase_duration_s_ <= phase_time_s_) {
        // The second draw happens only when the first fails: 40 % stop, 0.6 × 0.7 = 42 % slow
        // down, 18 % speed up.
        if (uniform_() < 0.4) {
          phase_ = Phase::Decelerating;
          target_kmh_ = 0.0;
        } else if (uniform_() < 0.7) {
          phase_ = Phase::Decelerating;
          // The floor of 25 keeps the range from turning over: a target of 30 gives 20 to 25, not
          // 20 to 20.
          target_kmh_ = between(20.0, std::max(target_kmh_ - 10.0, 25.0));
        } else {
          phase_ = Phase::Accelerating;
          target_kmh_ = between(std::min(target_kmh_ + 10.0, 70.0), 80.0);
        }
        phase_time_s_ = 0.0;
      }
      break;
    case Phase::Decelerating:
      speed_kmh_ -= 12.0 * dt_;
      if (speed_kmh_ <= target_kmh_) {
        speed_kmh_ = std::max(target_kmh_, 0.0);
        if (target_kmh_ != 0.0) {
          phase_duration_s_ = between(15.0, 25.0);
          phase_ = Phase::Cruising;
        } else {
          phase_duration_s_ = between(6.0, 8.0);
          phase_ = Phase::Stopped;
        }
        phase_time_s_ = 0.0;
      }
      break;
  }
}

void SimulatedDrive::move() {
  const double step_km = speed_kmh_ / 3600.0 * dt_;
  distance_km_ += step_km;
  const double step_m = step_km * 1000.0;
  const double heading = heading_deg_ * common::kDegToRad;
  // Both parts of the step use the latitude from before it; a degree of longitude shrinks with the
  // cosine of that latitude.
  const double lat_before = lat_;
  lat_ += std::cos(heading) * step_m / 111'000.0;
  lon_ += std::sin(heading) * step_m / (std::cos(lat_before * common::kDegToRad) * 111'000.0);
  // Position noise of under 3 m each way, not counted in the distance.
  lat_ += (uniform_() - 0.5) * 0.00005;
  lon_ += (uniform_() - 0.5) * 0.00005;
  heading_deg_ += dt_ * (uniform_() - 0.5) * 3.0 * 10.0;
  if (heading_deg_ < 0.0) {
    heading_deg_ += 360.0;
  } else if (heading_deg_ >= 360.0) {
    heading_deg_ -= 360.0;
  }
}

GpsStreamUpdate SimulatedDrive::next(std::int64_t now_s) {
  phase_time_s_ += dt_;
  step_phase();
  if (speed_kmh_ > 0.0) move();
  altitude_m_ = std::clamp(altitude_m_ + (uniform_() - 0.5) * 2.0, 350.0, 450.0);

  GpsStreamUpdate update;
  update.lat = lat_;
  update.lon = lon_;
  update.speed_kmh = std::max(speed_kmh_, 0.0);
  update.heading_deg = heading_deg_;
  update.altitude_m = altitude_m_;
  update.timestamp_s = now_s;
  // Gives 8 to 11; the `min` holds even if an injected source returns 1.
  update.satellites_used = 8 + std::min(static_cast<std::int32_t>(uniform_() * 4.0), 3);
  update.accuracy_m = 3.0 + 2.0 * uniform_();
  update.distance_km = distance_km_;
  return update;
}

}  // namespace vantrel::vehicle
