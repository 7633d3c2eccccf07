#pragma once
// How a GPS stream is set up: where its positions come from and how often it sends.

#include <string>

namespace vantrel::vehicle {

// Whether streams send the GPS store's fixes (fed by gpsd) rather than a simulated
// drive: false only when USE_GPSD is exactly "false".
bool use_gpsd();

// The period a client asks for, in seconds, clamped to 0.1..10 s; NaN gives 0.1 s.
double stream_interval_s(double requested_s);

// A period as people read it: "1s", "2.5s", "500ms", "100ms".
std::string interval_text(double seconds);

}  // namespace vantrel::vehicle
