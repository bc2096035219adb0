// Prints the instruction set that the searches use, as GENOGRAPH_ISA names
// it, then the settings' warning texts, one a line: what the process
// environment chose, for tests/test_isa_setting.py.
#include <cstdio>
#include <string>

#include "core/cpu.hpp"
#include "core/settings.hpp"

int main() {
    std::printf("%s\n", genograph::isa_name(genograph::best_isa()));
    for (const std::string& text : genograph::settings().warnings) std::printf("%s\n", text.c_str());
    return 0;
}
