// The bytes of a word that are not zero, found with plain word arithmetic:
// the high bit of each byte of ((z & 0x7F..) + 0x7F..) | z is set exactly
// where z has a nonzero byte, so that the popcount of nonzero_bytes(a ^ b)
// counts the bytes in which two words differ. Pure C++.
#pragma once

#include <cstdint>

namespace genograph {

// The high bit of each byte of z that is not zero, and nothing else.
inline std::uint64_t nonzero_bytes(std::uint64_t z) noexcept {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t high1 = 0x8080808080808080ull;
    return (((z & low7) + low7) | z) & high1;
}

}  // namespace genograph
