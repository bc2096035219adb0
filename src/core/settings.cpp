#include "core/settings.hpp"

#include <cstdlib>
#include <utility>

#include "core/processors.hpp"

namespace genograph {

const Settings& settings() {
    // A function-local static: initialised once, thread-safely, on first use.
    static const Settings read = [] {
        Settings result;
        ThreadCountSetting threads = thread_count_setting(std::getenv("GENOGRAPH_NUM_THREADS"), available_processors());
        result.threads = threads.threads;
        if (!threads.warning.empty()) result.warnings.push_back(std::move(threads.warning));
        result.isa = isa_setting(std::getenv("GENOGRAPH_ISA"), result.warnings);
        return result;
    }();
    return read;
}

}  // namespace genograph
