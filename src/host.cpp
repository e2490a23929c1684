// The R glue's shared part: the host progress check the native passes call,
// the protected run every call's work goes through, and small argument
// helpers.
#include "host.h"

void host_progress_check() {
    R_ProcessEvents();
    R_CheckUserInterrupt();
}

namespace {

struct ProtectedRun {
    void (*work)(void* data);
    void (*release)(void* data);
    void* data;
};

SEXP run_work(void* data) {
    const ProtectedRun* run = (const ProtectedRun*)data;
    run->work(run->data);
    return R_NilValue;
}

void run_release(void* data, Rboolean /* jumped */) {
    const ProtectedRun* run = (const ProtectedRun*)data;
    run->release(run->data);
}

}  // namespace

void protected_run(void (*work)(void* data), void (*release)(void* data), void* data) {
    ProtectedRun run = {work, release, data};
    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_work, &run, run_release, &run, token);
    UNPROTECT(1);
}

bool is_string(SEXP x) {
    return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING;
}

SEXP named_list(int count, const char* const* names) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) SET_STRING_ELT(list_names, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    UNPROTECT(2);
    return list;
}
