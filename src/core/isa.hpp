// The instruction sets that the per-ISA kernels are built for, named once.
// A source file holds one function per instruction set, each built for its
// own target through a function attribute, while the rest of the file is
// built for the architecture's baseline: the module then loads on every
// processor of the architecture, and a function built for AVX2 or AVX-512
// runs only where isa_supported (core/cpu.hpp) says it can.
//
// Only x86 has these paths. Elsewhere GENOGRAPH_X86 is 0, the attributes
// below do not exist, the kernels written for them are left out by
// `#if GENOGRAPH_X86`, and every search takes its portable path.
#pragma once

#if defined(__x86_64__) || defined(__i386__)

#define GENOGRAPH_X86 1

#include <immintrin.h>

// AVX2 with POPCNT: Isa::avx2.
#define GENOGRAPH_AVX2 __attribute__((target("avx2,popcnt")))
// AVX-512 F, BW, VL and DQ with POPCNT: Isa::avx512.
#define GENOGRAPH_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,popcnt")))
// The POPCNT instruction alone, which both vector sets include.
#define GENOGRAPH_POPCNT __attribute__((target("popcnt")))

#else

#define GENOGRAPH_X86 0

// Other architectures count bits in their baseline instruction set.
#define GENOGRAPH_POPCNT

#endif
