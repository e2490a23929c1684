// Host entry: registration with R, the measurement routine R_WACA (.C), and
// R_measure_records (.Call), which measures the records of a FASTA file.
//
// R may abandon a call inside the host progress check (an interrupt, a time
// limit) by a longjmp. Everything a call takes therefore lives in one record,
// CallResources, and the work runs under R_UnwindProtect: the release
// function runs whether the work ends normally or is abandoned, and no frame
// between it and the progress checks holds anything with a destructor. Errors
// a user can cause are raised only after that release.
#include "brantoc.h"

#include <cstdio>
#include <cstdlib>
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
    if (call->spans.probe_count <= 0) return R_NilValue;
    const ProbeOutputs out = {call->gc_probe, call->gc_150kb, call->gc_500kb, call->fragment_gc,
                              call->fragment_length};
    if (!measure_loaded_sequence(work, &r->index, &r->genome, &call->spans, &out)) {
        call->failure = call_no_memory;
    }
    return R_NilValue;
}

void raise_sequence_error(const char* path, SequenceStatus status, int os_error) {
    switch (status) {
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
    if (call.failure == call_sequence) {
        raise_sequence_error(call.genome_file, call.sequence_status, call.resources.reader.os_error);
    }
    if (call.failure == call_no_memory) Rf_error("cannot allocate memory for the measurements");
}


// ---- the records routine ------------------------------------------------------

// The one place that picks how site patterns are read: 0 is R_WACA's parse,
// 1 the IUPAC parse (ambiguity codes stand for sets of bases). Returns false
// when memory cannot be had.
bool parse_sites_as(FragmentWork* work, const char* const* sites, int32_t site_count,
                    int32_t site_syntax) {
    switch (site_syntax) {
        case 0:
            return parse_site_patterns(work, sites, site_count);
        case 1:
            return parse_iupac_site_patterns(work, sites, site_count);
        default:
            return false;  // turned down before any work starts
    }
}

bool site_syntax_known(int32_t site_syntax) {
    return site_syntax == 0 || site_syntax == 1;
}

struct RecordsCall {
    const char* const* sites;
    int32_t site_count;
    int32_t site_syntax;
    RecordsRequest request;
    RecordsWork work;
    SEXP result;                // protected by the caller
    bool no_memory;             // outside the walk: the alphabet or the patterns
    char failure_name[256];     // the record a failure names, cut short if long
};

void release_records(void* data, Rboolean /* jumped */) {
    records_work_free(&((RecordsCall*)data)->work);
}

// Copies the name of record k (0-based, in file order) for a message.
void keep_record_name(RecordsCall* call, int64_t k) {
    const RecordNames* names = &call->work.names;
    call->failure_name[0] = '\0';
    if (k < 0 || k >= names->count) return;
    const int64_t from = k > 0 ? names->name_ends[k - 1] : 0;
    int64_t n = names->name_ends[k] - from;
    const int64_t room = (int64_t)sizeof call->failure_name - 4;
    const bool cut = n > room;
    if (cut) n = room;
    std::memcpy(call->failure_name, names->text + from, (size_t)n);
    std::strcpy(call->failure_name + n, cut ? "..." : "");
}

SEXP run_records(void* data) {
    RecordsCall* call = (RecordsCall*)data;
    RecordsWork* work = &call->work;
    work->alphabet = alphabet_new(alphabet_letters, alphabet_letter_count);
    if (!work->alphabet ||
        !parse_sites_as(&work->fragments, call->sites, call->site_count, call->site_syntax)) {
        call->no_memory = true;
        return R_NilValue;
    }
    measure_records(&call->request, work);
    if (work->failure != records_ok) {
        if (call->request.offsets) {
            const int64_t j = work->failure_record - 1;
            if (j >= 0 && j < call->request.record_count) {
                std::snprintf(call->failure_name, sizeof call->failure_name, "%s",
                              call->request.record_names[j]);
            }
        } else {
            keep_record_name(call, work->failure_record - 1);
        }
        return R_NilValue;
    }
    // The names of the records met, in file order.
    const RecordNames* names = &work->names;
    SEXP seen = Rf_allocVector(STRSXP, (R_xlen_t)names->count);
    SET_VECTOR_ELT(call->result, 6, seen);
    for (int64_t k = 0; k < names->count; ++k) {
        const int64_t from = k > 0 ? names->name_ends[k - 1] : 0;
        SET_STRING_ELT(seen, (R_xlen_t)k,
                       Rf_mkCharLenCE(names->text + from, (int)(names->name_ends[k] - from),
                                      CE_NATIVE));
    }
    return R_NilValue;
}

void raise_records_error(const RecordsCall* call) {
    const RecordsWork* work = &call->work;
    const char* path = call->request.path;
    const char* name = call->failure_name;
    switch (work->failure) {
        case records_ok:
            break;
        case records_sequence:
            raise_sequence_error(path, work->sequence_status, work->reader.os_error);
            break;
        case records_no_memory:
            Rf_error("cannot allocate memory for the measurements");
        case records_text_before:
            Rf_error("sequence file '%s' holds text before its first header line (a line "
                     "starting with '>')", path);
        case records_no_header:
            Rf_error("sequence file '%s' holds no header line (a line starting with '>')", path);
        case records_empty_name:
            Rf_error("record %.0f of sequence file '%s' has an empty name: nothing follows the '>' "
                     "of its header line", (double)work->failure_record, path);
        case records_no_lines:
            Rf_error("record '%s' of sequence file '%s' has no sequence lines", name, path);
        case records_too_long:
            Rf_error("record '%s' of sequence file '%s' holds more letters than a sequence may "
                     "have (%d)", name, path, (int)(INT32_MAX - 2));
    }
}

bool is_string(SEXP x) {
    return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING;
}

// Measures the probes of the records of one FASTA file.
//   genome_file  the path (one string)
//   sites        site patterns, read as site_syntax says (one integer)
//   records      the wanted record names, or NULL for the file's one record
//                read as R_WACA reads it
//   probe_bounds probes of record j are probe_bounds[j]..probe_bounds[j+1]-1
//   probe_start, probe_end  integer positions, grouped by record
//   offsets      NULL, or per record the byte offset of its sequence lines
//                (a plain file and its index)
// Returns list(gc_probe, gc_150kb, gc_500kb, fragment_length, fragment_gc,
// record_letters, names): record_letters is per wanted record (-1 when the
// file lacks it), names every record name met in file order (none when read
// from offsets).
SEXP R_measure_records(SEXP genome_file, SEXP sites, SEXP site_syntax, SEXP records,
                       SEXP probe_bounds, SEXP probe_start, SEXP probe_end, SEXP offsets) {
    if (!is_string(genome_file)) Rf_error("'genome_file' must be one file path");
    if (TYPEOF(sites) != STRSXP || XLENGTH(sites) > INT32_MAX) {
        Rf_error("'sites' must be a character vector");
    }
    const R_xlen_t site_count = XLENGTH(sites);
    for (R_xlen_t j = 0; j < site_count; ++j) {
        if (STRING_ELT(sites, j) == NA_STRING) Rf_error("'sites' holds missing values");
    }
    if (TYPEOF(site_syntax) != INTSXP || XLENGTH(site_syntax) != 1 ||
        !site_syntax_known(INTEGER(site_syntax)[0])) {
        Rf_error("'site_syntax' names no known site syntax");
    }
    const bool sole = Rf_isNull(records);
    if (!sole && (TYPEOF(records) != STRSXP || XLENGTH(records) >= INT32_MAX)) {
        Rf_error("'records' must be NULL or a character vector");
    }
    const int32_t record_count = sole ? 1 : (int32_t)XLENGTH(records);
    for (int32_t j = 0; !sole && j < record_count; ++j) {
        if (STRING_ELT(records, j) == NA_STRING) Rf_error("'records' holds missing values");
    }
    if (TYPEOF(probe_start) != INTSXP || TYPEOF(probe_end) != INTSXP ||
        XLENGTH(probe_start) != XLENGTH(probe_end) || XLENGTH(probe_start) >= INT32_MAX) {
        Rf_error("'probe_start' and 'probe_end' must be integer vectors of one length");
    }
    const int32_t probe_count = (int32_t)XLENGTH(probe_start);
    if (TYPEOF(probe_bounds) != INTSXP || XLENGTH(probe_bounds) != (R_xlen_t)record_count + 1) {
        Rf_error("'probe_bounds' must hold one integer more than there are records");
    }
    const int* bounds = INTEGER(probe_bounds);
    bool bounds_ok = bounds[0] == 0 && bounds[record_count] == probe_count;
    for (int32_t j = 0; j < record_count; ++j) bounds_ok = bounds_ok && bounds[j] <= bounds[j + 1];
    if (!bounds_ok) Rf_error("'probe_bounds' must rise from 0 to the number of probes");
    const bool by_offset = !Rf_isNull(offsets);
    if (by_offset) {
        bool offsets_ok = !sole && TYPEOF(offsets) == REALSXP && XLENGTH(offsets) == record_count;
        for (int32_t j = 0; offsets_ok && j < record_count; ++j) {
            const double o = REAL(offsets)[j];
            offsets_ok = o >= 0 && o <= 9007199254740992.0 && o == (double)(int64_t)o;
        }
        if (!offsets_ok) Rf_error("'offsets' must be NULL or one whole number per record");
    }

    // The outputs, taken before anything else: an allocation error leaves
    // nothing behind.
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 7));
    const char* result_names[7] = {"gc_probe", "gc_150kb", "gc_500kb", "fragment_length",
                                   "fragment_gc", "record_letters", "names"};
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 7));
    for (int k = 0; k < 7; ++k) SET_STRING_ELT(names, k, Rf_mkChar(result_names[k]));
    Rf_setAttrib(result, R_NamesSymbol, names);
    for (int k = 0; k < 6; ++k) {
        const SEXPTYPE type = k == 3 ? INTSXP : REALSXP;
        SET_VECTOR_ELT(result, k, Rf_allocVector(type, k == 5 ? record_count : probe_count));
    }
    // Every element is written by the passes; these values stand only until then.
    for (int k = 0; k < 6; ++k) {
        SEXP v = VECTOR_ELT(result, k);
        if (k == 3) {
            for (R_xlen_t i = 0; i < XLENGTH(v); ++i) INTEGER(v)[i] = NA_INTEGER;
        } else {
            for (R_xlen_t i = 0; i < XLENGTH(v); ++i) REAL(v)[i] = R_NaN;
        }
    }
    const char** sites_c = (const char**)R_alloc((size_t)site_count + 1, sizeof(char*));
    for (R_xlen_t j = 0; j < site_count; ++j) sites_c[j] = CHAR(STRING_ELT(sites, j));
    const char** records_c = (const char**)R_alloc((size_t)record_count + 1, sizeof(char*));
    for (int32_t j = 0; !sole && j < record_count; ++j) {
        records_c[j] = CHAR(STRING_ELT(records, j));
    }

    RecordsCall call;
    std::memset(&call, 0, sizeof call);
    call.sites = sites_c;
    call.site_count = (int32_t)site_count;
    call.site_syntax = INTEGER(site_syntax)[0];
    call.result = result;
    RecordsRequest* request = &call.request;
    request->path = Rf_translateChar(STRING_ELT(genome_file, 0));
    request->sole = sole;
    request->record_count = record_count;
    request->record_names = sole ? nullptr : records_c;
    request->probe_bounds = bounds;
    request->probe_start = INTEGER(probe_start);
    request->probe_end = INTEGER(probe_end);
    request->offsets = by_offset ? REAL(offsets) : nullptr;
    request->out = ProbeOutputs{REAL(VECTOR_ELT(result, 0)), REAL(VECTOR_ELT(result, 1)),
                                REAL(VECTOR_ELT(result, 2)), REAL(VECTOR_ELT(result, 4)),
                                INTEGER(VECTOR_ELT(result, 3))};
    request->record_letters = REAL(VECTOR_ELT(result, 5));
    records_work_init(&call.work);

    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_records, &call, release_records, &call, token);
    UNPROTECT(1);

    // Everything the call took is released by now.
    if (call.no_memory) Rf_error("cannot allocate memory for the measurements");
    raise_records_error(&call);
    UNPROTECT(2);
    return result;
}

}  // namespace

// .Call entry: the values of a double vector as signal-file text ("%.15g"),
// a character vector of the same length. Nothing is held across the
// allocations and progress checks, which may not return.
SEXP R_format_signal(SEXP values) {
    if (TYPEOF(values) != REALSXP) Rf_error("'values' must be a double vector");
    R_xlen_t n = XLENGTH(values);
    SEXP text = PROTECT(Rf_allocVector(STRSXP, n));
    const double* x = REAL(values);
    char buffer[32];
    for (R_xlen_t i = 0; i < n; ++i) {
        if ((i & 0xffff) == 0xffff) host_progress_check();
        std::size_t length = format_signal_value(x[i], buffer, sizeof buffer);
        SET_STRING_ELT(text, i, Rf_mkCharLenCE(buffer, static_cast<int>(length), CE_NATIVE));
    }
    UNPROTECT(1);
    return text;
}

extern "C" attribute_visible void R_init_brantoc(DllInfo* dll) {
    static_assert(sizeof(int) == sizeof(int32_t), "R integers are 32-bit");
    R_NativePrimitiveArgType types[11] = {STRSXP, STRSXP, INTSXP, INTSXP, INTSXP, INTSXP,
                                          REALSXP, REALSXP, REALSXP, REALSXP, INTSXP};
    DL_FUNC routine = reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_WACA));
    R_CMethodDef c_methods[2] = {{"R_WACA", routine, 11, types}, {nullptr, nullptr, 0, nullptr}};
    DL_FUNC records = reinterpret_cast<DL_FUNC>(
        reinterpret_cast<void (*)(void)>(&R_measure_records));
    DL_FUNC format_signal = reinterpret_cast<DL_FUNC>(
        reinterpret_cast<void (*)(void)>(&R_format_signal));
    R_CallMethodDef call_methods[3] = {{"R_measure_records", records, 8},
                                       {"R_format_signal", format_signal, 1},
                                       {nullptr, nullptr, 0}};
    R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
