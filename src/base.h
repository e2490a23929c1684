// The host base shared by every unit of the native library, both halves:
// the host progress check, the vector level a call runs at, and the one
// guard that admits the x86 vector kernels.
//
// Everything below the R glue is plain data and free functions, and nothing
// below it includes R's headers: the host progress check is the one point
// where R may take control (and may never give it back), so every buffer and
// file handle a call takes lives in a record owned by the caller, who
// releases it however the call ends.
#ifndef BRANTOC_BASE_H
#define BRANTOC_BASE_H

#include <cstddef>
#include <cstdint>

// x86 vector kernels: compiled where the compiler targets x86 and knows
// GCC's target attributes (GCC and clang), chosen at run time by
// vector_level_detect(); every other build has the portable kernels alone.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define BRANTOC_X86 1
#endif

// ---------------------------------------------------------------------------
// Host progress check: R_ProcessEvents, then R_CheckUserInterrupt. It may not
// return (an interrupt or a time limit abandons the call by a longjmp), so no
// frame that calls it may hold anything with a destructor. Defined in the R
// glue (host.cpp); test harnesses built without R supply their own.
void host_progress_check();

// ---------------------------------------------------------------------------
// Vector code selection, settled once per call and passed down.
enum VectorLevel : int {
    vector_portable = 0,  // plain C++, any CPU
    vector_avx2 = 1       // x86-64 with AVX2, POPCNT and BMI1
};

// AVX2 when the CPU has it, unless the environment variable BRANTOC_PORTABLE
// is set to a non-empty value other than "0" (used by the tests to run the
// portable kernels on any machine; results are identical either way).
VectorLevel vector_level_detect();

#endif
