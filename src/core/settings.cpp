/*
 * Resolves the thread count and instruction set from two environment variables into one
 * process-wide object, built by the first caller and constant afterwards, so later changes to the
 * environment have no effect.
 */
#include "core/settings.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "core/processors.hpp"

namespace genograph {

const Settings& settings() {
    // A function-local static: initialised once, thread-safely, on first use.
    static const Settings read = [] {
        Settings result;
        const char* threads_text = std::getenv("GENOGRAPH_NUM_THREADS");
        if (const std::optional<std::size_t> alone = thread_count_alone(threads_text)) {
            result.threads = *alone;
        } else {
            // Reached only when the text does not settle the count by itself, because evaluating
            // these arguments already counts the processors.
            ThreadCountSetting threads = thread_count_setting(threads_text, available_processors());
            result.threads = threads.threads;
            if (!threads.warning.empty()) result.warnings.push_back(std::move(threads.warning));
        }
        result.isa = isa_setting(std::getenv("GENOGRAPH_ISA"), result.warnings);
        return result;
    }();
    return read;
}

std::size_t pool_threads() {
    const std::size_t threads = settings().threads;
    return threads > 0 ? threads : available_processors();
}

}  // namespace genograph
