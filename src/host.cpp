// The R glue's shared part: the host progress check the native passes call,
// the protected run every call's work goes through, and small argument
// helpers.
#include "host.h"

#include "platform.h"

// ---- the progress check and its test hook ---------------------------------
//
// Every progress check of every routine comes here, and so do the check
// points of the package's R loops (R_progress_check). The hook lets a test
// abandon a call at a chosen check, exactly as an interrupt landing there
// would, and count the checks a call makes. It is the one process-wide state
// of the library, by necessity: the checks are reached deep in loops that
// carry no record of the call, and from R code between the routines, and a
// test walks both as one sequence. Unless a test sets it, a check pays one
// integer compare for it. A fork that inherits it (a worker, the copier)
// neither counts nor abandons: only the process that set it does.

namespace {

struct ProgressHook {
    int armed;           // 1 while a test has set the hook
    int64_t owner;       // the process that set it
    int64_t checks;      // checks made since it was set
    int64_t abandon_at;  // the check that abandons the call; 0 for none
};

ProgressHook progress_hook = {0, 0, 0, 0};

// What an interrupt does where it lands: signal_interrupt() (R) signals the
// interrupt condition to the handlers in place and, with none taking it,
// goes back to the top level. Either way the call is left by a longjmp.
void raise_interrupt() {
    SEXP name = PROTECT(Rf_mkString("brantoc"));
    SEXP ns = PROTECT(R_FindNamespace(name));
    SEXP call = PROTECT(Rf_lang1(Rf_install("signal_interrupt")));
    Rf_eval(call, ns);
    UNPROTECT(3);
}

void progress_hook_step() {
    ProgressHook* hook = &progress_hook;
    if (platform_process_id() != hook->owner) return;
    ++hook->checks;
    if (hook->checks == hook->abandon_at) {
        hook->abandon_at = 0;  // once: the cleanup that follows runs undisturbed
        raise_interrupt();
    }
}

}  // namespace

void host_progress_check() {
    if (progress_hook.armed) progress_hook_step();
    R_ProcessEvents();
    R_CheckUserInterrupt();
}

SEXP R_progress_check() {
    host_progress_check();
    return R_NilValue;
}

SEXP R_progress_hook(SEXP at) {
    const double made = (double)progress_hook.checks;
    if (Rf_isNull(at)) {
        progress_hook = ProgressHook{0, 0, 0, 0};
        return Rf_ScalarReal(made);
    }
    if (!Rf_isNumeric(at) || Rf_length(at) != 1 || !(Rf_asReal(at) >= 0) ||
        Rf_asReal(at) > 9e15) {
        Rf_error("'at' must be a count of checks");
    }
    progress_hook = ProgressHook{1, platform_process_id(), 0, (int64_t)Rf_asReal(at)};
    return Rf_ScalarReal(made);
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
