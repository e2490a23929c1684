// The vector level of a call (base.h): the CPU's, or the portable kernels
// where the environment asks for them.
#include "base.h"

#include <cstdlib>
#include <cstring>

VectorLevel vector_level_detect() {
    const char* forced = std::getenv("BRANTOC_PORTABLE");
    if (forced && forced[0] && std::strcmp(forced, "0") != 0) return vector_portable;
#ifdef BRANTOC_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
        __builtin_cpu_supports("bmi")) {
        return vector_avx2;
    }
#endif
    return vector_portable;
}
