#include "core/settings.hpp"

#include <cstdlib>

namespace genograph {
namespace {

std::size_t configured_threads() {
    if (const char* text = std::getenv("GENOGRAPH_NUM_THREADS")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value <= 4096 && text[0] != '-') {
            return static_cast<std::size_t>(value);
        }
    }
    return available_processors();
}

}  // namespace

const Settings& settings() {
    // A function-local static: initialised once, thread-safely, on first use.
    static const Settings read = [] {
        Settings result;
        result.threads = configured_threads();
        result.isa = isa_setting(std::getenv("GENOGRAPH_ISA"), result.warnings);
        return result;
    }();
    return read;
}

}  // namespace genograph
