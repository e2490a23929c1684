// Host entry: registration with R and the measurement routine R_WACA.
//
// R may abandon a call inside the host progress check (an interrupt, a time
// limit) by a longjmp. Everything a call takes therefore lives in one record,
// CallResources, and the work runs under R_UnwindProtect: the release
// function runs whether the work ends normally or is abandoned, and no frame
// between it and the progress checks holds anything with a destructor. Errors
// a user can cause are raised only after that release.
#include "brantoc.h"

#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>
#include <R_ext/Visibility.h>

void host_progress_check() {
    R_ProcessEvents();
    R_CheckUserInterrupt();
}

namespace {

const char* const alphabet_letters = "ACGTNRYMSKWBDHV";
constexpr int32_t alphabet_letter_count = 15;

struct CallResources {
    NucleotideAlphabet* alphabet;
    SequenceReader reader;
    GenomeSequence genome;
    GcIndex index;
    FragmentWork fragments;
};

enum CallFailure : int {
    call_ok = 0,
    call_sequence,   // see the sequence status
    call_no_memory   // a working buffer of the measuring passes
};

struct WacaCall {
    const char* genome_file;
    const char* const* sites;
    int32_t site_count;
    ProbeSpans spans;
    double* gc_150kb;
    double* gc_500kb;
    double* gc_probe;
    double* fragment_gc;
    int32_t* fragment_length;
    CallResources resources;
    CallFailure failure;
    SequenceStatus sequence_status;
};

void release_resources(void* data, Rboolean /* jumped */) {
    CallResources* r = &((WacaCall*)data)->resources;
    alphabet_free(&r->alphabet);
    reader_close(&r->reader);
    genome_free(&r->genome);
    gc_index_free(&r->index);
    fragment_work_free(&r->fragments);
}

SEXP run_call(void* data) {
    WacaCall* call = (WacaCall*)data;
    CallResources* r = &call->resources;
    const VectorLevel level = vector_level_detect();

    r->alphabet = alphabet_new(alphabet_letters, alphabet_letter_count);
    if (!r->alphabet) {
        call->failure = call_no_memory;
        return R_NilValue;
    }
    int32_t genome_length = 0;
    SequenceStatus status =
        count_sequence_letters(call->genome_file, r->alphabet, level, &r->reader, &genome_length);
    // The GC index is only needed when there are probes to measure; it is
    // built while the loading pass stores the letters.
    const bool measuring = call->spans.probe_count > 0;
    if (status == sequence_ok && measuring && !gc_index_alloc(&r->index, genome_length, level)) {
        status = sequence_no_memory;
    }
    if (status == sequence_ok) {
        status = load_sequence(call->genome_file, genome_length, r->alphabet, level, &r->reader,
                               &r->genome, measuring ? &r->index : nullptr);
    }
    alphabet_free(&r->alphabet);
    if (status != sequence_ok) {
        call->failure = call_sequence;
        call->sequence_status = status;
        return R_NilValue;
    }

    FragmentWork* work = &r->fragments;
    if (!parse_site_patterns(work, call->sites, call->site_count)) {
        call->failure = call_no_memory;
        return R_NilValue;
    }
    const ProbeSpans* spans = &call->spans;
    if (spans->probe_count <= 0) return R_NilValue;

    // Probes are visited by centre so that neighbouring probes read
    // neighbouring stretches of the genome; each result still goes to the
    // probe's own element.
    if (!order_probes_by_centre(work, spans, genome_length)) {
        call->failure = call_no_memory;
        return R_NilValue;
    }
    probe_window_gc(call->gc_probe, &r->index, &r->genome, genome_length, 0, spans, work->sort_keys);
    probe_window_gc(call->gc_150kb, &r->index, &r->genome, genome_length, 150000, spans,
                    work->sort_keys);
    probe_window_gc(call->gc_500kb, &r->index, &r->genome, genome_length, 500000, spans,
                    work->sort_keys);
    if (!fragment_measures(call->fragment_gc, call->fragment_length, work, &r->index, &r->genome,
                           genome_length, spans)) {
        call->failure = call_no_memory;
    }
    return R_NilValue;
}

void raise_sequence_error(const WacaCall* call) {
    const char* path = call->genome_file;
    int os_error = call->resources.reader.os_error;
    switch (call->sequence_status) {
        case sequence_cannot_open:
            if (os_error) Rf_error("cannot open sequence file '%s': %s", path, strerror(os_error));
            Rf_error("cannot open sequence file '%s'", path);
        case sequence_not_regular:
            Rf_error("cannot open sequence file '%s': not a regular file (it is read twice)", path);
        case sequence_read_failed:
            if (os_error) Rf_error("error reading sequence file '%s': %s", path, strerror(os_error));
            Rf_error("error reading sequence file '%s': the file is damaged or truncated", path);
        case sequence_too_long:
            Rf_error("sequence file '%s' holds more letters than a sequence may have (%d)", path,
                     (int)(INT32_MAX - 2));
        case sequence_changed:
            Rf_error("sequence file '%s' changed while it was read", path);
        case sequence_no_memory:
            Rf_error("cannot allocate memory for the sequence of '%s'", path);
        case sequence_ok:
            break;
    }
}

void R_WACA(char** genome_file, char** sites, int* site_count, int* probe_count, int* probe_start,
            int* probe_end, double* gc_150kb, double* gc_500kb, double* gc_probe,
            double* fragment_gc, int* fragment_length) {
    WacaCall call;
    std::memset(&call, 0, sizeof call);
    call.genome_file = genome_file[0];
    call.sites = sites;
    call.site_count = site_count[0];
    call.spans.probe_count = probe_count[0];
    call.spans.probe_start = probe_start;
    call.spans.probe_end = probe_end;
    call.gc_150kb = gc_150kb;
    call.gc_500kb = gc_500kb;
    call.gc_probe = gc_probe;
    call.fragment_gc = fragment_gc;
    call.fragment_length = fragment_length;
    call.resources.alphabet = nullptr;
    reader_init(&call.resources.reader);
    call.resources.genome.bytes = nullptr;
    gc_index_init(&call.resources.index);
    fragment_work_init(&call.resources.fragments);

    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_call, &call, release_resources, &call, token);
    UNPROTECT(1);

    // Everything the call took is released by now.
    if (call.failure == call_sequence) raise_sequence_error(&call);
    if (call.failure == call_no_memory) Rf_error("cannot allocate memory for the measurements");
}

}  // namespace

extern "C" attribute_visible void R_init_brantoc(DllInfo* dll) {
    static_assert(sizeof(int) == sizeof(int32_t), "R integers are 32-bit");
    R_NativePrimitiveArgType types[11] = {STRSXP, STRSXP, INTSXP, INTSXP, INTSXP, INTSXP,
                                          REALSXP, REALSXP, REALSXP, REALSXP, INTSXP};
    DL_FUNC routine = reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_WACA));
    R_CMethodDef c_methods[2] = {{"R_WACA", routine, 11, types}, {nullptr, nullptr, 0, nullptr}};
    R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
