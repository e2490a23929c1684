// Registration with R: the one .C routine and the .Call entries, by name,
// with the number of arguments each takes. R_init_brantoc is the library's
// only exported symbol; dynamic lookup of anything else is turned off.
#include "host.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

namespace {

// A routine as R's tables hold it: by way of void (*)(void), the function
// type every other converts to without a warning about the cast.
template <class Routine>
DL_FUNC as_routine(Routine* routine) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(routine));
}

// The arguments of a .Call entry, from its type: the table cannot disagree
// with the definition.
template <class... Args>
constexpr int call_arity(SEXP (*)(Args...)) {
    return (int)sizeof...(Args);
}

}  // namespace

#define CALL_ENTRY(name) {#name, as_routine(&name), call_arity(&name)}

extern "C" attribute_visible void R_init_brantoc(DllInfo* dll) {
    static_assert(sizeof(int) == sizeof(int32_t), "R integers are 32-bit");
    static R_NativePrimitiveArgType waca_types[11] = {STRSXP,  STRSXP,  INTSXP,  INTSXP,
                                                      INTSXP,  INTSXP,  REALSXP, REALSXP,
                                                      REALSXP, REALSXP, INTSXP};
    const R_CMethodDef c_methods[] = {{"R_WACA", as_routine(&R_WACA), 11, waca_types},
                                      {nullptr, nullptr, 0, nullptr}};
    const R_CallMethodDef call_methods[] = {
        // measuring
        CALL_ENTRY(R_measure_records),
        CALL_ENTRY(R_twobit_records),
        CALL_ENTRY(R_write_gc_file),
        CALL_ENTRY(R_gc_file_names),
        CALL_ENTRY(R_chrom_groups),
        CALL_ENTRY(R_known_rows),
        // correcting
        CALL_ENTRY(R_fit_block),
        CALL_ENTRY(R_spline_basis),
        CALL_ENTRY(R_design_gram),
        CALL_ENTRY(R_design_matrix),
        CALL_ENTRY(R_centre_design),
        CALL_ENTRY(R_choice_orthonormal),
        CALL_ENTRY(R_choice_project),
        CALL_ENTRY(R_choice_spread),
        CALL_ENTRY(R_wave_stats),
        CALL_ENTRY(R_format_signal),
        CALL_ENTRY(R_signal_read),
        CALL_ENTRY(R_signal_scan),
        CALL_ENTRY(R_signal_write),
        CALL_ENTRY(R_spool_read),
        CALL_ENTRY(R_result_matrix),
        CALL_ENTRY(R_shared_result),
        CALL_ENTRY(R_shared_write),
        CALL_ENTRY(R_shared_claim),
        CALL_ENTRY(R_shared_owners),
        CALL_ENTRY(R_shared_seal),
        // writers' targets
        CALL_ENTRY(R_path_kind),
        CALL_ENTRY(R_probe_output),
        // the progress check
        CALL_ENTRY(R_progress_check),
        CALL_ENTRY(R_progress_hook),
        {nullptr, nullptr, 0}};
    R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
