/*
 * Decides which instruction set can run here and turns a GENOGRAPH_ISA text into one of them.
 * isa_supported asks the processor, widest_isa caches the best answer, and isa_setting falls back
 * to that answer whenever the text gives no usable choice. isa_name supplies both the accepted
 * spellings and the names used in warnings.
 */
#include "core/cpu.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <thread>

#include "core/isa.hpp"
#include "core/settings.hpp"

namespace genograph {

bool isa_supported(Isa isa) noexcept {
    switch (isa) {
        case Isa::scalar:
            return true;
        case Isa::avx2:
#if GENOGRAPH_X86
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
            return false;
#endif
        case Isa::avx512:
#if GENOGRAPH_X86
            // The AVX-512 kernels are compiled for all of these features together, so lacking a
            // single one rules the set out.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("popcnt");
#else
            return false;
#endif
    }
    return false;
}

Isa widest_isa() noexcept {
    // Tried from widest to narrowest, once per process; later calls return the stored result.
    static const Isa widest = isa_supported(Isa::avx512) ? Isa::avx512
                              : isa_supported(Isa::avx2) ? Isa::avx2
                                                         : Isa::scalar;
    return widest;
}

Isa best_isa() noexcept { return settings().isa; }

const char* isa_name(Isa isa) noexcept {
    switch (isa) {
        case Isa::scalar: return "portable";
        case Isa::avx2: return "avx2";
        case Isa::avx512: return "avx512";
    }
    return "portable";
}

Isa isa_setting(const char* text, std::vector<std::string>& warnings) {
    if (text == nullptr) return widest_isa();
    std::string_view value(text);
    // The cast matters because std::isspace is undefined for negative values, which a plain char
    // above 127 may have.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!value.empty() && space(value.front())) value.remove_prefix(1);
    while (!value.empty() && space(value.back())) value.remove_suffix(1);
    if (value.empty()) return widest_isa();
    std::string name(value);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const std::string fallback = std::string("; using ") + isa_name(widest_isa());
    // For " AVX2 " the trimmed, lowered name matches "avx2"; warnings quote the trimmed text in
    // its own case. A known name that cannot run returns inside the loop, so at most one warning
    // is added.
    for (const Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
        if (name != isa_name(isa)) continue;
        if (isa_supported(isa)) return isa;
        warnings.push_back("GENOGRAPH_ISA=" + std::string(value) + ": this processor cannot run " + isa_name(isa) +
                           fallback);
        return widest_isa();
    }
    warnings.push_back("GENOGRAPH_ISA=" + std::string(value) + " is not one of portable, avx2, avx512" + fallback);
    return widest_isa();
}


}  // namespace genograph
