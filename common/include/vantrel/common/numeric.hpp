#pragma once
// Conversions and clamps that stay defined for any input.

#include <cmath>
#include <concepts>
#include <limits>
#include <utility>

namespace vantrel::common {

// Float to integer with saturation at the integer's range; NaN gives 0.
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (value >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

// a - b, held at the type's limits instead of overflowing.
template <std::signed_integral I>
constexpr I saturating_sub(I a, I b) {
  I out{};
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<I>::max() : std::numeric_limits<I>::min();
}

// Clamp to the interval between `a` and `b`, given in either order.
template <class T>
constexpr T clamp_between(T value, T a, T b) {
  if (b < a) std::swap(a, b);
  if (value < a) return a;
  if (b < value) return b;
  return value;
}

}  // namespace vantrel::common
