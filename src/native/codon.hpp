// The codon kernel of `_native`, called with the interpreter lock held: the
// length and letter checks under it, then the search through `unlocked`.
// Pure C++.
#pragma once

#include <cstdint>

#include "core/errors.hpp"
#include "core/placement.hpp"
#include "core/run_unlocked.hpp"
#include "search/genotypes.hpp"

namespace genograph {

Outcome<EdgeStorage> codon_neighbors(GenotypeList genotypes, std::uint64_t cutoff, RunUnlocked unlocked);

}  // namespace genograph
