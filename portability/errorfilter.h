// The error filter of the TOPA calls: each call lets its own list of error numbers through
// and gives one fixed number for every other failure.
#pragma once
#include <cstdint>
#include <initializer_list>

inline uint32_t letThrough(uint32_t error, std::initializer_list<uint32_t> allowed, uint32_t fixed) {
  if (error == 0) return 0;
  for (uint32_t a : allowed)
    if (a == error) return error;
  return fixed;
}
