// The tally of a native test program: check() counts each expectation and
// prints the ones that fail; report() prints the totals and gives the exit
// status.
#pragma once

#include <cstdio>
#include <string>

namespace checks {

inline int failed = 0, passed = 0;

inline void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

inline int report() {
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace checks
