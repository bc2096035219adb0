// Eight bytes' low bits gathered into one byte of a word, for the paths that
// turn rows of bytes into bit rows without vector instructions. Pure C++.
#pragma once

#include <cstdint>

namespace genograph {

// Bit k of the result is the low bit of byte k of `bytes` (byte 0 the lowest
// address when the word was loaded from memory): the multiply moves byte k's
// low bit to bit 56 + k, and no two partial products meet, so nothing carries.
inline std::uint64_t low_bits_of_bytes(std::uint64_t bytes) noexcept {
    return ((bytes & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
}

}  // namespace genograph
