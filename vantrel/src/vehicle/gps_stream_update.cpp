/*
 * Converts a stored fix into one stream item while keeping a running distance, so calling it twice
 * for one fix adds nothing the second time.
 */
#include "vehicle/gps_stream_update.hpp"

#include "vantrel/common/geo.hpp"

namespace vantrel::vehicle {

GpsStreamUpdate StoreStreamTrack::update_for(const GpsFix& fix) {
  if (last_sent_) distance_km_ += common::haversine_m(last_sent_->lat, last_sent_->lon, fix.lat, fix.lon) / 1000.0;
  last_sent_ = fix;
  GpsStreamUpdate update;
  update.lat = fix.lat;
  update.lon = fix.lon;
  // A negative or NaN speed fails the comparison and becomes 0.
  update.speed_kmh = fix.speed_kmh > 0.0f ? fix.speed_kmh : 0.0;
  update.heading_deg = fix.track_deg;
  update.altitude_m = fix.alt_m;
  update.timestamp_s = fix.timestamp_ms / 1000;  // toward zero, as the stored time is cut
  update.satellites_used = fix.satellites_used;
  update.accuracy_m = fix.accuracy_m;
  update.distance_km = distance_km_;
  return update;
}

}  // namespace vantrel::vehicle
