// Which vector instructions the running processor offers, found once, and
// which of them the searches use. The searches take the instruction set as
// a parameter, best_isa() by default, so that every path can be run and
// checked against the portable one on the same machine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace genograph {

enum class Isa {
    scalar,  // portable C++: always built, always correct, the reference for the others
    avx2,    // x86: AVX2 with POPCNT
    avx512,  // x86: AVX-512 F, BW, VL and DQ with POPCNT
};

// Whether the processor can run code of `isa` (only Isa::scalar off x86).
bool isa_supported(Isa isa) noexcept;

// The widest instruction set of the running processor that the searches use.
Isa widest_isa() noexcept;

// The instruction set the searches use: the widest, unless the environment
// variable GENOGRAPH_ISA chose another that the processor can run (see
// core/settings.hpp).
Isa best_isa() noexcept;

// The name by which GENOGRAPH_ISA chooses `isa`: "portable", "avx2" or
// "avx512".
const char* isa_name(Isa isa) noexcept;

// The instruction set that a GENOGRAPH_ISA value asks for (`text` null when
// the variable is unset). Surrounding white space is ignored and case does
// not matter; an empty value is as if unset and gives the widest. A value
// that names no instruction set, or one that the processor cannot run, gives
// the widest too, and adds a warning text to `warnings`.
Isa isa_setting(const char* text, std::vector<std::string>& warnings);


}  // namespace genograph
