// Big-endian field reads. Callers check the bounds first; `fits` is the
// overflow-safe form of that check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "veltrani/bytes.hpp"

namespace ddi_extract {

inline bool fits(std::size_t size, std::size_t offset, std::size_t width) {
    return offset <= size && width <= size - offset;
}

using veltrani::load_be16;
using veltrani::load_be32;
using veltrani::load_be64;

// a + b, or false when it overflows.
inline bool add_u64(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool mul_u64(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace ddi_extract
