// The one assertion of the fuzz targets: a property that does not hold prints what was
// expected and aborts, which libFuzzer reports as a crash and saves the input for. Each fuzz
// target runs single-threaded.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KELM_FUZZ_CHECK(condition)                                                         \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, \
                         #condition);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)
