#pragma once
// What callers may store in the navigation state. Every change rewrites the state
// file whole, and the orderly stop waits for the last write: with every bound
// reached (plans of 10,000 points, as any request may carry, and labels the file
// escapes six-fold) the file stays under 12 MB.

#include <cstddef>

namespace vantrel {

// The most route plans kept; past it the plan stored least recently goes.
inline constexpr std::size_t kMaxStoredRoutePlans = 8;
// Beyond its points, a plan's session id, profile and point labels together.
inline constexpr std::size_t kMaxPlanTextBytes = 16 * 1024;
// The destination's name.
inline constexpr std::size_t kMaxDestinationNameBytes = 1024;

}  // namespace vantrel
