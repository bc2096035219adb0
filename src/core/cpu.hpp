// Which vector instructions the running processor offers, found once. The
// searches take the instruction set as a parameter so that every path can be
// run and checked against the portable one on the same machine.
#pragma once

namespace genograph {

enum class Isa {
    scalar,  // portable C++: always built, always correct, the reference for the others
    avx2,    // AVX2 with POPCNT
    avx512,  // AVX-512 F, BW, VL and DQ with POPCNT
};

// The widest instruction set of the running processor that the searches use.
Isa best_isa() noexcept;

// Whether the processor can run code of `isa`.
bool isa_supported(Isa isa) noexcept;

}  // namespace genograph
