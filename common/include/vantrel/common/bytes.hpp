/*
 * Copies values out of raw bytes with memcpy, because dereferencing a cast pointer would be
 * undefined for misaligned addresses; the overloads differ only in the pointer type they accept.
 */
#pragma once
// Little-endian reads at any byte position (files are packed, nothing is aligned).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vantrel::common {

static_assert(std::endian::native == std::endian::little, "the file formats are read in place on little-endian hosts");

// The caller must ensure sizeof(T) readable bytes at p; no length is checked.
template <class T>
  requires std::is_trivially_copyable_v<T>
inline T read_le(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <class T>
  requires std::is_trivially_copyable_v<T>
inline T read_le(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <class T>
  requires std::is_trivially_copyable_v<T>
inline T read_le(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

}  // namespace vantrel::common
