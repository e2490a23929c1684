// Host entry: registration with R, the measurement routine R_WACA (.C),
// R_measure_records (.Call), which measures the records of a FASTA or .2bit
// file, R_twobit_records (.Call), which lists the records of a .2bit file,
// the routines of correct_waves(): R_fit_block, R_spline_basis,
// R_design_matrix, R_design_gram, and of wave_qc(): R_wave_stats.
//
// R may abandon a call inside the host progress check (an interrupt, a time
// limit) by a longjmp. Everything a call takes therefore lives in one record,
// CallResources, and the work runs under R_UnwindProtect: the release
// function runs whether the work ends normally or is abandoned, and no frame
// between it and the progress checks holds anything with a destructor. Errors
// a user can cause are raised only after that release.
#include "brantoc.h"
#include "output_paths.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>
#include <R_ext/Visibility.h>

// R's round(x, digits) (Rmath's fround), declared here rather than through
// Rmath.h, whose short macros (beta, gamma, ...) would rename names of this
// unit.
extern "C" double Rf_fround(double x, double digits);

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
    // The probe span and its two fixed neighbourhoods.
    const int32_t flanks[3] = {0, 150000, 500000};
    double* const gc_out[3] = {call->gc_probe, call->gc_150kb, call->gc_500kb};
    const ProbeOutputs out = {{3, flanks, gc_out, 1, nullptr}, call->fragment_gc,
                              call->fragment_length};
    if (!measure_loaded_sequence(work, &r->index, &r->genome, &call->spans, &out, 0)) {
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
    const int* rows;            // null, or the 1-based output element of each probe
    const int* groups;          // null, or the 1-based wanted record of each probe, in
                                // the caller's order (see group_probes)
    int32_t* grouped;           // with groups: bounds, rows, starts and ends by record
    int32_t probe_count;
    int32_t* visited;           // with rows: the probe behind each window value
    double* placing;            // a column's values while they are put in place
    bool no_memory;             // outside the walk: the alphabet or the patterns
    char failure_name[256];     // the record a failure names, cut short if long
};

void release_records(void* data, Rboolean /* jumped */) {
    RecordsCall* call = (RecordsCall*)data;
    records_work_free(&call->work);
    std::free(call->visited);
    call->visited = nullptr;
    std::free(call->placing);
    call->placing = nullptr;
    std::free(call->grouped);
    call->grouped = nullptr;
}

// With groups, the probes come in the caller's order: they are grouped by
// record here (in the caller's order within a record, as a stable sort
// leaves them), and the rows they came from are where their measures go.
// Returns false when memory cannot be had.
bool group_probes(RecordsCall* call) {
    RecordsRequest* request = &call->request;
    const int32_t records = request->record_count;
    const size_t n = (size_t)call->probe_count;
    call->grouped = (int32_t*)std::malloc(sizeof(int32_t) * ((size_t)records + 1 + 3 * n));
    if (!call->grouped) return false;
    int32_t* bounds = call->grouped;
    int32_t* rows = bounds + records + 1;
    int32_t* start = rows + n;
    int32_t* end = start + n;
    const int* groups = call->groups;
    std::memset(bounds, 0, sizeof(int32_t) * ((size_t)records + 1));
    for (size_t i = 0; i < n; ++i) ++bounds[groups[i]];
    for (int32_t j = 0; j < records; ++j) bounds[j + 1] += bounds[j];
    // bounds[j] now ends group j - 1 (1-based), that is, starts group j.
    for (size_t i = 0; i < n; ++i) {
        const int32_t at = bounds[groups[i] - 1]++;
        rows[at] = (int32_t)i + 1;
        start[at] = request->probe_start[i];
        end[at] = request->probe_end[i];
    }
    // Each bound moved on to the start of the next group: shift them back.
    for (int32_t j = records; j > 0; --j) bounds[j] = bounds[j - 1];
    bounds[0] = 0;
    request->probe_bounds = bounds;
    request->probe_start = start;
    request->probe_end = end;
    call->rows = rows;
    return true;
}

// With rows, the window pass leaves each record's window values in the order
// it visits the probes, and says which probe each is; until a record is
// measured, its values stand in probe order.
bool visit_order_begin(RecordsCall* call) {
    const RecordsRequest* request = &call->request;
    const int32_t n = request->probe_bounds[request->record_count];
    call->visited = (int32_t*)std::malloc(sizeof(int32_t) * ((size_t)n + 1));
    if (!call->visited) return false;
    for (int32_t j = 0; j < request->record_count; ++j) {
        const int32_t first = request->probe_bounds[j];
        for (int32_t g = first; g < request->probe_bounds[j + 1]; ++g) call->visited[g] = g - first;
    }
    call->request.out.windows.visited = call->visited;
    return true;
}

// Puts every measure column of the result in place: the fragment values of
// the g-th probe passed move to element rows[g] - 1, and so do its window
// values from where the window pass left them. Returns false when memory
// cannot be had.
bool place_columns(RecordsCall* call) {
    const SEXP result = call->result;
    const R_xlen_t n = XLENGTH(VECTOR_ELT(result, 0));
    if (n == 0) return true;
    call->placing = (double*)std::malloc(sizeof(double) * (size_t)n);
    if (!call->placing) return false;
    double* held = call->placing;
    const int* rows = call->rows;
    // The element of each window value: its probe's row.
    int32_t* window_rows = call->visited;
    const RecordsRequest* request = &call->request;
    for (int32_t j = 0; j < request->record_count; ++j) {
        const int32_t first = request->probe_bounds[j];
        for (int32_t g = first; g < request->probe_bounds[j + 1]; ++g) {
            window_rows[g] = rows[first + window_rows[g]];
        }
    }
    auto place = [&](SEXP column, const int32_t* to) {
        double* v = REAL(column);
        std::memcpy(held, v, sizeof(double) * (size_t)n);
        for (R_xlen_t g = 0; g < n; ++g) v[to[g] - 1] = held[g];
    };
    place(VECTOR_ELT(result, 0), window_rows);
    const SEXP flank_gc = VECTOR_ELT(result, 1);
    for (R_xlen_t k = 0; k < XLENGTH(flank_gc); ++k) place(VECTOR_ELT(flank_gc, k), window_rows);
    place(VECTOR_ELT(result, 3), rows);
    int* lengths = INTEGER(VECTOR_ELT(result, 2));
    int* held_lengths = (int*)held;
    std::memcpy(held_lengths, lengths, sizeof(int) * (size_t)n);
    for (R_xlen_t g = 0; g < n; ++g) lengths[rows[g] - 1] = held_lengths[g];
    return true;
}

// The length of the valid UTF-8 character at p[0..n), or 0 when p[0] starts
// none (a stray byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8_char_length(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t value;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        value = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[k] & 0x3F);
    }
    if ((len == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (len == 4 && (value < 0x10000 || value > 0x10FFFF))) {
        return 0;
    }
    return len;
}

// A name from a file as a message shows it, into out (room bytes, room >=
// 32): valid UTF-8 characters as they are, any other byte and control
// characters as \xNN, and a name of more than name_shown characters cut
// short with its length in bytes after it.
constexpr size_t name_shown = 60;

void shown_name(char* out, size_t room, const unsigned char* p, size_t n) {
    size_t used = 0;
    size_t chars = 0;
    size_t at = 0;
    // Room for the longest piece (an escape or a 4-byte character) and the
    // note of a cut name.
    const size_t note = 32;
    while (at < n && chars < name_shown && used + 4 + note < room) {
        const size_t len = utf8_char_length(p + at, n - at);
        if (len == 0 || (len == 1 && (p[at] < 0x20 || p[at] == 0x7F))) {
            std::snprintf(out + used, room - used, "\\x%02x", (unsigned)p[at]);
            used += 4;
            at += 1;
        } else {
            std::memcpy(out + used, p + at, len);
            used += len;
            at += len;
        }
        ++chars;
    }
    out[used] = '\0';
    if (at < n) std::snprintf(out + used, room - used, "... (%.0f bytes)", (double)n);
}

// Copies the name of record k (0-based, in file order) for a message.
void keep_record_name(RecordsCall* call, int64_t k) {
    const RecordNames* names = &call->work.names;
    call->failure_name[0] = '\0';
    if (k < 0 || k >= names->count) return;
    const int64_t from = k > 0 ? names->name_ends[k - 1] : 0;
    const int64_t n = names->name_ends[k] - from;
    shown_name(call->failure_name, sizeof call->failure_name,
               (const unsigned char*)names->text + from, (size_t)n);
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
    if (call->groups && !group_probes(call)) {
        call->no_memory = true;
        return R_NilValue;
    }
    if (call->rows && !visit_order_begin(call)) {
        call->no_memory = true;
        return R_NilValue;
    }
    measure_records(&call->request, work);
    if (work->failure != records_ok) {
        keep_record_name(call, work->failure_record - 1);
        return R_NilValue;
    }
    if (call->rows && !place_columns(call)) {
        call->no_memory = true;
        return R_NilValue;
    }
    // The names of the records met, in file order.
    const RecordNames* names = &work->names;
    SEXP seen = Rf_allocVector(STRSXP, (R_xlen_t)names->count);
    SET_VECTOR_ELT(call->result, 5, seen);
    for (int64_t k = 0; k < names->count; ++k) {
        const int64_t from = k > 0 ? names->name_ends[k - 1] : 0;
        SET_STRING_ELT(seen, (R_xlen_t)k,
                       Rf_mkCharLenCE(names->text + from, (int)(names->name_ends[k] - from),
                                      CE_NATIVE));
    }
    return R_NilValue;
}

// A damaged .2bit file, named with the record where there is one: by name
// once the index has given it, else by number.
void raise_twobit_error(const char* path, const char* name, TwoBitFailure failure,
                        const TwoBitFile* file) {
    char record[300];
    if (name[0]) {
        std::snprintf(record, sizeof record, "record '%s'", name);
    } else {
        std::snprintf(record, sizeof record, "record %.0f", (double)file->failure_record);
    }
    switch (failure) {
        case twobit_ok:
        case twobit_no_memory:
            break;
        case twobit_no_signature:
            Rf_error(".2bit file '%s' does not start with the .2bit signature (0x1A412743): it is "
                     "damaged or not a .2bit file", path);
        case twobit_bad_version:
            Rf_error(".2bit file '%s' is of version %.0f; versions 0 and 1 are read", path,
                     file->failure_value);
        case twobit_cut_header:
            Rf_error(".2bit file '%s' is cut short in its header", path);
        case twobit_cut_index:
            Rf_error(".2bit file '%s' is cut short in its index, at %s", path, record);
        case twobit_bad_count:
            Rf_error(".2bit file '%s' claims %.0f records, more than the file can hold", path,
                     file->failure_value);
        case twobit_empty_name:
            Rf_error("%s of .2bit file '%s' has an empty name", record, path);
        case twobit_nul_in_name:
            Rf_error("%s of .2bit file '%s' has a name holding a NUL byte", record, path);
        case twobit_offset_past_end:
            Rf_error("%s of .2bit file '%s' starts at byte %.0f, past the end of the file (%.0f "
                     "bytes)", record, path, file->failure_value, (double)file->size);
        case twobit_cut_record:
            Rf_error("%s of .2bit file '%s' is cut short by the end of the file", record, path);
        case twobit_n_past_record:
            Rf_error("%s of .2bit file '%s' has an N block that ends past the end of the record",
                     record, path);
        case twobit_mask_past_record:
            Rf_error("%s of .2bit file '%s' has a mask block that ends past the end of the record",
                     record, path);
        case twobit_too_long:
            Rf_error("%s of .2bit file '%s' holds more letters than a sequence may have (%d)",
                     record, path, (int)(INT32_MAX - 2));
        case twobit_no_records:
            Rf_error(".2bit file '%s' holds no records", path);
        case twobit_read_failed:
            if (file->os_error) {
                Rf_error("error reading .2bit file '%s': %s", path, strerror(file->os_error));
            }
            Rf_error("error reading .2bit file '%s'", path);
    }
    Rf_error("cannot allocate memory for the measurements");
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
        case records_nul_name:
            Rf_error("record %.0f of sequence file '%s' holds a NUL byte in the name on its "
                     "header line", (double)work->failure_record, path);
        case records_no_lines:
            Rf_error("record '%s' of sequence file '%s' has no sequence lines", name, path);
        case records_too_long:
            Rf_error("record '%s' of sequence file '%s' holds more letters than a sequence may "
                     "have (%d)", name, path, (int)(INT32_MAX - 2));
        case records_twobit:
            raise_twobit_error(path, name, work->twobit_failure, &work->twobit);
    }
}

void fill_doubles(SEXP v, double value) {
    double* p = REAL(v);
    const R_xlen_t n = XLENGTH(v);
    for (R_xlen_t i = 0; i < n; ++i) p[i] = value;
}

// The walk's progress, handed to the R function the caller gave: f(measured).
// An error there, or an interrupt, abandons the call like the host progress
// check does.
void report_progress(void* data, int64_t measured) {
    SEXP call = PROTECT(Rf_lang2((SEXP)data, Rf_ScalarReal((double)measured)));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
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
//   span         NULL, or the byte range of a plain file to walk: c(from, to),
//                to 0 for the end of the file; from starts a record's header
//                line (or blank lines before one)
//   or_sole      TRUE with one wanted name: a file of one record is read as
//                R_WACA reads it, whatever its record's name
//   on_progress  NULL, or a function called with the number of wanted
//                records measured so far, after a block of the file
//   flanks       integer flanks, each 0 or more: one window column each
//   min_bases    one integer: a probe window with fewer letters of the two
//                classes is NaN (1: only a window without any)
//   rows         NULL, or for each probe the 1-based element of every output
//                vector its measures go to (a permutation of the probes);
//                NULL: element g for the g-th probe
//   groups       NULL, or for each probe the 1-based wanted record it lies on,
//                with probe_bounds and rows NULL: probe_start and probe_end
//                are then in the caller's order, not grouped, and so are the
//                measures returned
// Returns list(gc_probe, flank_gc, fragment_length, fragment_gc,
// record_letters, names): flank_gc holds one vector per flank, in order;
// record_letters is per wanted record (-1 when the file lacks it), names
// every record name met in file (or range) order.
SEXP R_measure_records(SEXP genome_file, SEXP sites, SEXP site_syntax, SEXP records,
                       SEXP probe_bounds, SEXP probe_start, SEXP probe_end, SEXP span,
                       SEXP or_sole, SEXP on_progress, SEXP flanks, SEXP min_bases,
                       SEXP rows, SEXP groups) {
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
    const bool by_groups = !Rf_isNull(groups);
    const int* bounds = nullptr;
    if (by_groups) {
        bool groups_ok = TYPEOF(groups) == INTSXP && XLENGTH(groups) == probe_count &&
                         Rf_isNull(probe_bounds) && Rf_isNull(rows);
        for (int32_t i = 0; groups_ok && i < probe_count; ++i) {
            const int g = INTEGER(groups)[i];
            groups_ok = g >= 1 && g <= record_count;
        }
        if (!groups_ok) {
            Rf_error("'groups' must be NULL, or a record number for each probe with neither "
                     "'probe_bounds' nor 'rows'");
        }
    } else {
        if (TYPEOF(probe_bounds) != INTSXP ||
            XLENGTH(probe_bounds) != (R_xlen_t)record_count + 1) {
            Rf_error("'probe_bounds' must hold one integer more than there are records");
        }
        bounds = INTEGER(probe_bounds);
        bool bounds_ok = bounds[0] == 0 && bounds[record_count] == probe_count;
        for (int32_t j = 0; j < record_count; ++j) {
            bounds_ok = bounds_ok && bounds[j] <= bounds[j + 1];
        }
        if (!bounds_ok) Rf_error("'probe_bounds' must rise from 0 to the number of probes");
    }
    const bool by_span = !Rf_isNull(span);
    if (by_span) {
        bool span_ok = !sole && TYPEOF(span) == REALSXP && XLENGTH(span) == 2;
        for (int k = 0; span_ok && k < 2; ++k) {
            const double o = REAL(span)[k];
            span_ok = o >= 0 && o <= 9007199254740992.0 && o == (double)(int64_t)o;
        }
        span_ok = span_ok && (REAL(span)[1] == 0 || REAL(span)[1] > REAL(span)[0]);
        if (!span_ok) Rf_error("'span' must be NULL or two whole numbers, from and to");
    }
    if (TYPEOF(or_sole) != LGLSXP || XLENGTH(or_sole) != 1 || LOGICAL(or_sole)[0] == NA_LOGICAL) {
        Rf_error("'or_sole' must be TRUE or FALSE");
    }
    const bool either = LOGICAL(or_sole)[0] == TRUE;
    if (either && (sole || record_count != 1 || by_span)) {
        Rf_error("'or_sole' needs one record name and no 'span'");
    }
    if (!Rf_isNull(on_progress) && !Rf_isFunction(on_progress)) {
        Rf_error("'on_progress' must be NULL or a function");
    }

    if (TYPEOF(flanks) != INTSXP || XLENGTH(flanks) >= INT32_MAX) {
        Rf_error("'flanks' must be an integer vector");
    }
    const int32_t flank_count = (int32_t)XLENGTH(flanks);
    for (int32_t k = 0; k < flank_count; ++k) {
        if (INTEGER(flanks)[k] == NA_INTEGER || INTEGER(flanks)[k] < 0) {
            Rf_error("'flanks' must hold whole numbers from 0 to %d", (int)INT32_MAX);
        }
    }
    if (TYPEOF(min_bases) != INTSXP || XLENGTH(min_bases) != 1 ||
        INTEGER(min_bases)[0] == NA_INTEGER || INTEGER(min_bases)[0] < 0) {
        Rf_error("'min_bases' must be one whole number, 0 or more");
    }
    if (!Rf_isNull(rows)) {
        bool rows_ok = TYPEOF(rows) == INTSXP && XLENGTH(rows) == probe_count;
        unsigned char* seen = rows_ok ? (unsigned char*)R_alloc((size_t)probe_count + 1, 1) : nullptr;
        if (seen) std::memset(seen, 0, (size_t)probe_count + 1);
        for (int32_t g = 0; rows_ok && g < probe_count; ++g) {
            const int r = INTEGER(rows)[g];
            rows_ok = r >= 1 && r <= probe_count && !seen[r];
            if (rows_ok) seen[r] = 1;
        }
        if (!rows_ok) Rf_error("'rows' must be NULL or a permutation of the probes' elements");
    }

    // The outputs, taken before anything else: an allocation error leaves
    // nothing behind.
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 6));
    const char* result_names[6] = {"gc_probe", "flank_gc", "fragment_length", "fragment_gc",
                                   "record_letters", "names"};
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
    for (int k = 0; k < 6; ++k) SET_STRING_ELT(names, k, Rf_mkChar(result_names[k]));
    Rf_setAttrib(result, R_NamesSymbol, names);
    SET_VECTOR_ELT(result, 0, Rf_allocVector(REALSXP, probe_count));
    SET_VECTOR_ELT(result, 1, Rf_allocVector(VECSXP, flank_count));
    SET_VECTOR_ELT(result, 2, Rf_allocVector(INTSXP, probe_count));
    SET_VECTOR_ELT(result, 3, Rf_allocVector(REALSXP, probe_count));
    SET_VECTOR_ELT(result, 4, Rf_allocVector(REALSXP, record_count));
    SEXP flank_gc = VECTOR_ELT(result, 1);
    for (int32_t k = 0; k < flank_count; ++k) {
        SET_VECTOR_ELT(flank_gc, k, Rf_allocVector(REALSXP, probe_count));
    }
    // Every element is written by the passes; these values stand only until then.
    fill_doubles(VECTOR_ELT(result, 0), R_NaN);
    for (int32_t j = 0; j < flank_count; ++j) fill_doubles(VECTOR_ELT(flank_gc, j), R_NaN);
    int* lengths = INTEGER(VECTOR_ELT(result, 2));
    for (int32_t i = 0; i < probe_count; ++i) lengths[i] = NA_INTEGER;
    fill_doubles(VECTOR_ELT(result, 3), R_NaN);
    fill_doubles(VECTOR_ELT(result, 4), R_NaN);
    // Window 0 is the probe's own span, then one window per flank.
    int32_t* window_flanks = (int32_t*)R_alloc((size_t)flank_count + 1, sizeof(int32_t));
    double** window_out = (double**)R_alloc((size_t)flank_count + 1, sizeof(double*));
    window_flanks[0] = 0;
    window_out[0] = REAL(VECTOR_ELT(result, 0));
    for (int32_t k = 0; k < flank_count; ++k) {
        window_flanks[k + 1] = INTEGER(flanks)[k];
        window_out[k + 1] = REAL(VECTOR_ELT(flank_gc, k));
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
    call.rows = Rf_isNull(rows) ? nullptr : INTEGER(rows);
    call.groups = by_groups ? INTEGER(groups) : nullptr;
    call.probe_count = probe_count;
    RecordsRequest* request = &call.request;
    request->path = Rf_translateChar(STRING_ELT(genome_file, 0));
    request->sole = sole;
    request->or_sole = either;
    request->record_count = record_count;
    request->record_names = sole ? nullptr : records_c;
    request->probe_bounds = bounds;
    request->probe_start = INTEGER(probe_start);
    request->probe_end = INTEGER(probe_end);
    request->span_from = by_span ? (int64_t)REAL(span)[0] : 0;
    request->span_end = by_span ? (int64_t)REAL(span)[1] : 0;
    if (!Rf_isNull(on_progress)) {
        request->on_progress = report_progress;
        request->progress_data = (void*)on_progress;
    }
    request->out = ProbeOutputs{
        {flank_count + 1, window_flanks, window_out, INTEGER(min_bases)[0], nullptr},
        REAL(VECTOR_ELT(result, 3)), INTEGER(VECTOR_ELT(result, 2))};
    request->record_letters = REAL(VECTOR_ELT(result, 4));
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

// ---- the records of a .2bit file ----------------------------------------------

struct TwoBitCall {
    const char* path;
    TwoBitFile file;
    RecordNames names;
    TwoBitFailure failure;
    SEXP result;  // protected by the caller
};

void release_twobit(void* data, Rboolean /* jumped */) {
    TwoBitCall* call = (TwoBitCall*)data;
    twobit_close(&call->file);
    std::free(call->names.text);
    std::free(call->names.name_ends);
    std::memset(&call->names, 0, sizeof call->names);
}

SEXP run_twobit(void* data) {
    TwoBitCall* call = (TwoBitCall*)data;
    bool found = false;
    call->failure = twobit_open(&call->file, call->path, &call->names, &found);
    if (call->failure != twobit_ok || !found) return R_NilValue;
    const R_xlen_t n = (R_xlen_t)call->file.record_count;
    SEXP lengths = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(call->result, 1, lengths);
    for (R_xlen_t k = 0; k < n; ++k) {
        int32_t length = 0;
        call->failure = twobit_record_length(&call->file, (int64_t)k, &length);
        if (call->failure != twobit_ok) return R_NilValue;
        REAL(lengths)[k] = length;
    }
    SEXP seen = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(call->result, 0, seen);
    const RecordNames* names = &call->names;
    for (R_xlen_t k = 0; k < n; ++k) {
        const int64_t from = k > 0 ? names->name_ends[k - 1] : 0;
        SET_STRING_ELT(seen, k, Rf_mkCharLenCE(names->text + from,
                                               (int)(names->name_ends[k] - from), CE_NATIVE));
    }
    return R_NilValue;
}

// The records of a .2bit file: list(names, lengths) in the order of its
// index, or NULL when the file is not a .2bit file. A damaged file is an
// error naming it (and the record).
SEXP R_twobit_records(SEXP genome_file) {
    if (!is_string(genome_file)) Rf_error("'genome_file' must be one file path");
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("names"));
    SET_STRING_ELT(names, 1, Rf_mkChar("lengths"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    TwoBitCall call;
    std::memset(&call, 0, sizeof call);
    call.path = Rf_translateChar(STRING_ELT(genome_file, 0));
    twobit_init(&call.file);
    call.result = result;

    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_twobit, &call, release_twobit, &call, token);
    UNPROTECT(1);

    // Everything the call took is released by now.
    if (call.failure != twobit_ok) raise_twobit_error(call.path, "", call.failure, &call.file);
    UNPROTECT(2);
    return Rf_isNull(VECTOR_ELT(result, 0)) ? R_NilValue : result;
}

// ---- GC files ------------------------------------------------------------------

// A column of R_write_gc_file as R holds it.
struct SourceColumn {
    int kind;      // GcFieldKind
    bool through;  // read through the rows picked, else in order
    const SEXP* strings;
    const int* integers;
    const double* doubles;
};

struct GcFileCall {
    const char* path;
    bool gzip;
    const char* header;
    size_t header_length;
    const SourceColumn* columns;
    int32_t column_count;
    const int* pick;   // 1-based rows to write, or null for every row in order
    R_xlen_t rows;
    GcFieldColumn* block;  // the columns' fields of the rows at hand, in order
    void* gathered;        // gather_rows elements of 8 bytes per column (R_alloc)
    SEXP* asked[2];        // text columns' strings of this block and the next (R_alloc)
    const char** chars;    // gather_rows text fields per text column (R_alloc)
    int32_t* lengths;
    ptrdiff_t chars_offset;  // of a string's bytes from its address
    VectorLevel level;
    TextWriter writer;
    int32_t bad_field;  // 1-based, with bad_row: a string holding a tab or a line break
    R_xlen_t bad_row;
};

void release_gc_file(void* data, Rboolean /* jumped */) {
    text_writer_free(&((GcFileCall*)data)->writer);
}

double round_decimal6(double x) {
    return Rf_fround(x, 6.0);
}

// Rows are written gather_rows at a time: each column's elements of those
// rows are first copied out in the order written (rows picked in another
// order than the columns' are then read with many loads in flight, not one
// at a time), the strings' bytes and lengths looked up, then the rows
// formatted from the copies. The strings of the next block are asked for
// while a block is formatted: a million probe names lie over some 64 MB.
constexpr R_xlen_t gather_rows = 256;

// The text columns' strings of the rows from `from` into asked[half], and
// their memory asked for (the header and a string's first bytes; strings
// repeating the one before, as chromosomes do, once).
void ask_block(GcFileCall* call, R_xlen_t from, int32_t count, int half) {
    SEXP* to = call->asked[half];
    for (int32_t c = 0; c < call->column_count; ++c) {
        const SourceColumn& column = call->columns[c];
        if (column.kind != gc_field_text) continue;
        const int* pick = column.through ? call->pick + from : nullptr;
        const SEXP* strings = column.strings;
        if (pick) {
            for (int32_t r = 0; r < count; ++r) to[r] = strings[pick[r] - 1];
        } else {
            for (int32_t r = 0; r < count; ++r) to[r] = strings[from + r];
        }
        SEXP last = nullptr;
        for (int32_t r = 0; r < count; ++r) {
            const SEXP s = to[r];
            if (s == last) continue;
            last = s;
            __builtin_prefetch(s);
            __builtin_prefetch((const char*)s + call->chars_offset + 15);
        }
        to += gather_rows;
    }
}

void gather_block(GcFileCall* call, R_xlen_t from, int32_t count, int half) {
    int32_t text_columns = 0;
    for (int32_t c = 0; c < call->column_count; ++c) {
        const SourceColumn& column = call->columns[c];
        GcFieldColumn& block = call->block[c];
        block.kind = column.kind;
        const int* pick = column.through ? call->pick + from : nullptr;
        char* room = (char*)call->gathered + (size_t)c * (size_t)gather_rows * 8;
        if (column.kind == gc_field_text) {
            const SEXP* strings = call->asked[half] + (size_t)text_columns * (size_t)gather_rows;
            const char** chars = call->chars + (size_t)text_columns * (size_t)gather_rows;
            int32_t* lengths = call->lengths + (size_t)text_columns * (size_t)gather_rows;
            SEXP last = nullptr;
            const char* last_chars = nullptr;
            int32_t last_length = 0;
            for (int32_t r = 0; r < count; ++r) {
                const SEXP s = strings[r];
                if (s != last) {
                    last = s;
                    last_chars = s == NA_STRING ? nullptr : CHAR(s);
                    last_length = s == NA_STRING ? 0 : LENGTH(s);
                }
                chars[r] = last_chars;
                lengths[r] = last_length;
            }
            block.text = chars;
            block.text_length = lengths;
            ++text_columns;
        } else if (column.integers) {
            if (pick) {
                int* to = (int*)room;
                for (int32_t r = 0; r < count; ++r) to[r] = column.integers[pick[r] - 1];
                block.integers = to;
            } else {
                block.integers = column.integers + from;
            }
        } else if (pick) {
            double* to = (double*)room;
            for (int32_t r = 0; r < count; ++r) to[r] = column.doubles[pick[r] - 1];
            block.doubles = to;
        } else {
            block.doubles = column.doubles + from;
        }
    }
}

SEXP run_gc_file(void* data) {
    GcFileCall* call = (GcFileCall*)data;
    TextWriter* w = &call->writer;
    if (!text_writer_open(w, call->path, call->gzip) ||
        !text_writer_put(w, call->header, call->header_length)) {
        return R_NilValue;
    }
    int half = 0;
    if (call->rows) ask_block(call, 0, (int32_t)std::min(gather_rows, call->rows), half);
    for (R_xlen_t from = 0; from < call->rows; from += gather_rows) {
        const int32_t count = (int32_t)std::min(gather_rows, call->rows - from);
        const R_xlen_t next = from + gather_rows;
        if (next < call->rows) {
            ask_block(call, next, (int32_t)std::min(gather_rows, call->rows - next), 1 - half);
        }
        gather_block(call, from, count, half);
        half = 1 - half;
        int32_t bad_column = 0;
        int32_t bad_row = 0;
        const GcRowsStatus status = gc_write_rows(w, call->block, call->column_count, count,
                                                  round_decimal6, call->level, &bad_column,
                                                  &bad_row);
        if (status == gc_rows_bad_text) {
            call->bad_field = bad_column + 1;
            call->bad_row = from + bad_row + 1;
        }
        if (status != gc_rows_ok) return R_NilValue;
    }
    text_writer_close(w);
    return R_NilValue;
}

// Writes a GC file: the header (one string, written as it stands), then
// the rows. columns is a list of vectors, kinds one integer per column
// (GcFieldKind), rows NULL for every element in order (the columns of one
// length) or the 1-based elements to write, in the order to write them;
// through says which columns are read through rows (NULL: all; the others
// are in the order written, as long as rows). Each row's fields are joined
// by tabs and the row ended by a newline. gzip (TRUE or FALSE) makes the
// file one gzip member. The caller writes to a name of its own and removes
// the file after an error or an interrupt; the file is closed by then
// however the call ended.
SEXP R_write_gc_file(SEXP path, SEXP header, SEXP columns, SEXP kinds, SEXP rows_wanted,
                     SEXP through, SEXP gzip) {
    if (!is_string(path)) Rf_error("'path' must be one file path");
    if (!is_string(header)) Rf_error("'header' must be one string");
    if (TYPEOF(gzip) != LGLSXP || XLENGTH(gzip) != 1 || LOGICAL(gzip)[0] == NA_LOGICAL) {
        Rf_error("'gzip' must be TRUE or FALSE");
    }
    if (TYPEOF(columns) != VECSXP || TYPEOF(kinds) != INTSXP ||
        XLENGTH(columns) != XLENGTH(kinds) || XLENGTH(columns) == 0 ||
        XLENGTH(columns) > gc_max_columns) {
        Rf_error("'columns' must be a list of vectors and 'kinds' one integer for each");
    }
    const int32_t column_count = (int32_t)XLENGTH(columns);
    const bool picked = !Rf_isNull(rows_wanted);
    if (picked && TYPEOF(rows_wanted) != INTSXP) Rf_error("'rows' must be NULL or integer");
    if (!Rf_isNull(through) &&
        (!picked || TYPEOF(through) != LGLSXP || XLENGTH(through) != column_count)) {
        Rf_error("'through' must be NULL or, with rows, one TRUE or FALSE for each column");
    }
    const int* through_flags = Rf_isNull(through) ? nullptr : LOGICAL(through);
    // The length of the columns read through rows, and of the others.
    R_xlen_t length = -1;
    for (int32_t c = 0; c < column_count && length < 0; ++c) {
        if (!through_flags || through_flags[c] == TRUE) length = XLENGTH(VECTOR_ELT(columns, c));
    }
    const R_xlen_t rows = picked ? XLENGTH(rows_wanted) : length;
    if (length < 0) length = rows;
    const int* pick = picked ? INTEGER(rows_wanted) : nullptr;
    for (R_xlen_t r = 0; r < rows && picked; ++r) {
        if (pick[r] == NA_INTEGER || pick[r] < 1 || pick[r] > length) {
            Rf_error("'rows' must hold elements of the columns");
        }
    }
    SourceColumn* column = (SourceColumn*)R_alloc((size_t)column_count, sizeof(SourceColumn));
    int32_t text_columns = 0;
    for (int32_t c = 0; c < column_count; ++c) {
        SEXP v = VECTOR_ELT(columns, c);
        const int kind = INTEGER(kinds)[c];
        const bool column_through = picked && (!through_flags || through_flags[c] == TRUE);
        const SEXPTYPE want = kind == gc_field_text      ? STRSXP
                              : kind == gc_field_integer ? INTSXP
                              : (kind == gc_field_decimal6 || kind == gc_field_fixed3) ? REALSXP
                                                                                      : NILSXP;
        if (want == NILSXP || (SEXPTYPE)TYPEOF(v) != want ||
            XLENGTH(v) != (column_through ? length : rows)) {
            Rf_error("column %d of the GC file is not a vector of its kind and length", (int)c + 1);
        }
        column[c] = SourceColumn{kind, column_through,
                                 want == STRSXP ? STRING_PTR_RO(v) : nullptr,
                                 want == INTSXP ? INTEGER(v) : nullptr,
                                 want == REALSXP ? REAL(v) : nullptr};
        if (want == STRSXP) ++text_columns;
    }

    GcFileCall call;
    std::memset(&call, 0, sizeof call);
    call.path = Rf_translateChar(STRING_ELT(path, 0));
    call.gzip = LOGICAL(gzip)[0] == TRUE;
    call.header = CHAR(STRING_ELT(header, 0));
    call.header_length = (size_t)XLENGTH(STRING_ELT(header, 0));
    call.columns = column;
    call.column_count = column_count;
    call.pick = pick;
    call.rows = rows;
    call.block = (GcFieldColumn*)R_alloc((size_t)column_count, sizeof(GcFieldColumn));
    call.gathered = (void*)R_alloc((size_t)column_count * (size_t)gather_rows, 8);
    const size_t text_fields = (size_t)std::max(text_columns, 1) * (size_t)gather_rows;
    for (int half = 0; half < 2; ++half) {
        call.asked[half] = (SEXP*)R_alloc(text_fields, sizeof(SEXP));
    }
    call.chars_offset = CHAR(R_BlankString) - (const char*)R_BlankString;
    call.level = vector_level_detect();
    call.chars = (const char**)R_alloc(text_fields, sizeof(const char*));
    call.lengths = (int32_t*)R_alloc(text_fields, sizeof(int32_t));
    text_writer_init(&call.writer);

    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_gc_file, &call, release_gc_file, &call, token);
    UNPROTECT(1);

    // The file is closed by now.
    if (call.bad_field) {
        Rf_error("field %d of row %.0f holds a tab or a line break", (int)call.bad_field,
                 (double)call.bad_row);
    }
    switch (call.writer.status) {
        case text_ok:
            break;
        case text_no_memory:
            Rf_error("cannot allocate memory for the GC file");
        case text_cannot_open:
        case text_write_failed: {
            const char* what = call.writer.status == text_cannot_open ? "open" : "write";
            if (call.writer.os_error) {
                Rf_error("cannot %s the file: %s", what, strerror(call.writer.os_error));
            }
            Rf_error("cannot %s the file", what);
        }
    }
    return R_NilValue;
}

// Whether strings of these encodings are one string exactly where they are
// one address: R's cache keeps one string per bytes and encoding, so it
// holds when every string has the same encoding (ASCII strings are native).
struct EncodingCheck {
    bool any;
    cetype_t encoding;
    bool mixed;
};

void note_encoding(EncodingCheck* check, SEXP s) {
    const cetype_t e = Rf_getCharCE(s);
    if (e == CE_BYTES || (check->any && e != check->encoding)) check->mixed = true;
    check->any = true;
    check->encoding = e;
}

// The checks of a GC file's probe names (a character vector): integer
// c(0, 0, 0) when they are sound, c(1, i, 0) when name i is missing or
// empty (the first such), c(2, j, i) when name j repeats name i (the first
// such j); NULL when the names' encodings leave it to R to compare them.
SEXP R_gc_file_names(SEXP names) {
    if (TYPEOF(names) != STRSXP) Rf_error("'names' must be a character vector");
    const R_xlen_t n = XLENGTH(names);
    const SEXP* strings = STRING_PTR_RO(names);
    SEXP result = PROTECT(Rf_allocVector(INTSXP, 3));
    int* out = INTEGER(result);
    out[0] = out[1] = out[2] = 0;
    EncodingCheck check = {false, CE_NATIVE, false};
    for (R_xlen_t i = 0; i < n; ++i) {
        const SEXP s = strings[i];
        if (s == NA_STRING || LENGTH(s) == 0) {
            out[0] = 1;
            out[1] = (int)(i + 1);
            UNPROTECT(1);
            return result;
        }
        note_encoding(&check, s);
    }
    if (check.mixed) {
        UNPROTECT(1);
        return R_NilValue;
    }
    int64_t repeat = -1;
    int64_t first = -1;
    if (first_repeated_key((const void* const*)strings, (int64_t)n, &repeat, &first) != key_ok) {
        Rf_error("cannot allocate memory to compare the probe names");
    }
    if (repeat >= 0) {
        out[0] = 2;
        out[1] = (int)(repeat + 1);
        out[2] = (int)(first + 1);
    }
    UNPROTECT(1);
    return result;
}

// The rows of chromosome names (a character vector) grouped by name, in the
// order the names first appear and in input order within each: NULL when
// the rows are grouped already, the 1-based rows otherwise; NA when the
// names' encodings leave it to R to compare them.
SEXP R_chrom_groups(SEXP chrom) {
    if (TYPEOF(chrom) != STRSXP) Rf_error("'chrom' must be a character vector");
    const R_xlen_t n = XLENGTH(chrom);
    if (n >= INT32_MAX) Rf_error("'chrom' is too long");
    const SEXP* strings = STRING_PTR_RO(chrom);
    int32_t* group = (int32_t*)R_alloc((size_t)n + 1, sizeof(int32_t));
    int32_t groups = 0;
    bool contiguous = true;
    if (group_keys((const void* const*)strings, (int64_t)n, group, &groups, &contiguous) != key_ok) {
        Rf_error("cannot allocate memory to group the probes by chromosome");
    }
    EncodingCheck check = {false, CE_NATIVE, false};
    int32_t seen = 0;
    for (R_xlen_t i = 0; i < n && seen < groups; ++i) {
        if (group[i] == seen) {
            note_encoding(&check, strings[i]);
            ++seen;
        }
    }
    if (check.mixed) return Rf_ScalarLogical(NA_LOGICAL);
    if (contiguous) return R_NilValue;
    // A counting sort: each group's rows start where the groups before end.
    R_xlen_t* start = (R_xlen_t*)R_alloc((size_t)groups + 1, sizeof(R_xlen_t));
    for (int32_t g = 0; g <= groups; ++g) start[g] = 0;
    for (R_xlen_t i = 0; i < n; ++i) ++start[group[i] + 1];
    for (int32_t g = 0; g < groups; ++g) start[g + 1] += start[g];
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, n));
    int* out = INTEGER(rows);
    for (R_xlen_t i = 0; i < n; ++i) out[start[group[i]]++] = (int)(i + 1);
    UNPROTECT(1);
    return rows;
}

// ---- the wave fit ---------------------------------------------------------------

struct FitCall {
    FitRequest request;
    FitWork work;
    bool ok;
};

void release_fit(void* data, Rboolean /* jumped */) {
    fit_work_free(&((FitCall*)data)->work);
}

SEXP run_fit(void* data) {
    FitCall* call = (FitCall*)data;
    call->ok = robust_fit_block(&call->request, &call->work);
    return R_NilValue;
}

bool is_double_matrix(SEXP x) {
    return TYPEOF(x) == REALSXP && Rf_isMatrix(x);
}

// 1-based indices in 1..n as 0-based ones (an R_alloc buffer); null when one
// lies outside.
int32_t* zero_based(SEXP index, int64_t n) {
    const R_xlen_t m = XLENGTH(index);
    int32_t* out = (int32_t*)R_alloc((size_t)std::max<R_xlen_t>(m, 1), sizeof(int32_t));
    const int* v = INTEGER(index);
    for (R_xlen_t k = 0; k < m; ++k) {
        if (v[k] == NA_INTEGER || v[k] < 1 || v[k] > n) return nullptr;
        out[k] = v[k] - 1;
    }
    return out;
}

SEXP named_list(int count, const char* const* names) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) SET_STRING_ELT(list_names, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    UNPROTECT(2);
    return list;
}

// Fits a block of samples (see robust_fit_block).
//   x          the design (double matrix, n x p), xtx its cross-products
//   y          the signal (double matrix, n rows)
//   sub        1-based rows giving each round's median and MAD
//   order      NULL, or the 1-based row of each place in position order
//   starts, ends  1-based first and last place of every run of neighbours
//   trim       one positive number (Inf: no trimming), iterations one count
//   values     TRUE or FALSE: return the corrected signal in place of the
//              residuals
// Returns list(beta, stats = list(probes, kept, rounds, converged, centre,
// r_squared), residuals (a list: n values per sample, NULL for a sample with
// too few probes), offset, clean, values). With values TRUE, residuals is
// NULL and values is the corrected signal (n x samples): residuals + offset
// where y has a finite value, y elsewhere and in the samples with too few
// probes. Otherwise values is NULL.
SEXP R_fit_block(SEXP x, SEXP xtx, SEXP y, SEXP sub, SEXP order, SEXP starts,
                 SEXP ends, SEXP trim, SEXP iterations, SEXP values) {
    if (!is_double_matrix(x)) Rf_error("'x' must be a double matrix");
    const int64_t n = Rf_nrows(x);
    const int p = Rf_ncols(x);
    if (!is_double_matrix(xtx) || Rf_nrows(xtx) != p || Rf_ncols(xtx) != p) {
        Rf_error("'xtx' must be a double matrix of %d rows and columns", p);
    }
    if (!is_double_matrix(y) || Rf_nrows(y) != n) {
        Rf_error("'y' must be a double matrix of %.0f rows", (double)n);
    }
    if (TYPEOF(sub) != INTSXP) Rf_error("'sub' must be an integer vector");
    if (!Rf_isNull(order) && (TYPEOF(order) != INTSXP || XLENGTH(order) != n)) {
        Rf_error("'order' must be NULL or an integer vector of %.0f rows", (double)n);
    }
    if (TYPEOF(starts) != INTSXP || TYPEOF(ends) != INTSXP || XLENGTH(starts) != XLENGTH(ends)) {
        Rf_error("'starts' and 'ends' must be integer vectors of one length");
    }
    if (TYPEOF(trim) != REALSXP || XLENGTH(trim) != 1 || !(REAL(trim)[0] > 0)) {
        Rf_error("'trim' must be one positive number");
    }
    if (TYPEOF(iterations) != INTSXP || XLENGTH(iterations) != 1 ||
        INTEGER(iterations)[0] == NA_INTEGER || INTEGER(iterations)[0] < 0) {
        Rf_error("'iterations' must be one whole number 0 or more");
    }
    if (TYPEOF(values) != LGLSXP || XLENGTH(values) != 1 || LOGICAL(values)[0] == NA_LOGICAL) {
        Rf_error("'values' must be TRUE or FALSE");
    }
    const bool corrected = LOGICAL(values)[0] != 0;
    const int32_t* sub0 = zero_based(sub, n);
    const int32_t* order0 = Rf_isNull(order) ? nullptr : zero_based(order, n);
    const int32_t* starts0 = zero_based(starts, n);
    const int32_t* ends0 = zero_based(ends, n);
    if (!sub0 || (!Rf_isNull(order) && !order0)) Rf_error("'sub' and 'order' must hold rows of 'x'");
    // The runs cover the places in order, each once.
    const R_xlen_t run_count = XLENGTH(starts);
    bool runs_ok = starts0 && ends0 && (run_count > 0 ? starts0[0] == 0 && ends0[run_count - 1] == n - 1
                                                      : n == 0);
    for (R_xlen_t k = 0; runs_ok && k < run_count; ++k) {
        runs_ok = starts0[k] <= ends0[k] && (k + 1 == run_count || ends0[k] + 1 == starts0[k + 1]);
    }
    if (!runs_ok) Rf_error("'starts' and 'ends' must bound runs that cover the places in order");
    const int samples = Rf_ncols(y);

    const char* result_names[6] = {"beta", "stats", "residuals", "offset", "clean", "values"};
    SEXP result = PROTECT(named_list(6, result_names));
    const char* stat_names[6] = {"probes", "kept", "rounds", "converged", "centre", "r_squared"};
    SEXP stats = named_list(6, stat_names);
    SET_VECTOR_ELT(result, 1, stats);
    SET_VECTOR_ELT(result, 0, Rf_allocMatrix(REALSXP, p, samples));
    const SEXPTYPE stat_types[6] = {INTSXP, INTSXP, INTSXP, LGLSXP, REALSXP, REALSXP};
    for (int k = 0; k < 6; ++k) SET_VECTOR_ELT(stats, k, Rf_allocVector(stat_types[k], samples));
    // The residuals go to their own vectors, or to the columns of the
    // corrected signal.
    SEXP residuals = R_NilValue;
    double* value_data = nullptr;
    double** residual_data = (double**)R_alloc((size_t)std::max(samples, 1), sizeof(double*));
    if (corrected) {
        SET_VECTOR_ELT(result, 5, Rf_allocMatrix(REALSXP, (int)n, samples));
        value_data = REAL(VECTOR_ELT(result, 5));
        for (int j = 0; j < samples; ++j) residual_data[j] = value_data + (int64_t)j * n;
    } else {
        residuals = Rf_allocVector(VECSXP, samples);
        SET_VECTOR_ELT(result, 2, residuals);
        for (int j = 0; j < samples; ++j) {
            SET_VECTOR_ELT(residuals, j, Rf_allocVector(REALSXP, (R_xlen_t)n));
            residual_data[j] = REAL(VECTOR_ELT(residuals, j));
        }
    }
    SET_VECTOR_ELT(result, 3, Rf_allocVector(REALSXP, samples));
    SET_VECTOR_ELT(result, 4, Rf_allocVector(LGLSXP, samples));

    FitCall call;
    std::memset(&call, 0, sizeof call);
    FitRequest* q = &call.request;
    q->x = REAL(x);
    q->n = n;
    q->p = p;
    q->xtx = REAL(xtx);
    q->y = REAL(y);
    q->samples = samples;
    q->sub = sub0;
    q->sub_count = XLENGTH(sub);
    q->order = order0;
    q->run_starts = starts0;
    q->run_ends = ends0;
    q->run_count = XLENGTH(starts);
    q->trim = REAL(trim)[0];
    q->iterations = INTEGER(iterations)[0];
    q->missing = NA_REAL;
    q->level = vector_level_detect();
    q->corrected = corrected;
    q->beta = REAL(VECTOR_ELT(result, 0));
    q->probes = INTEGER(VECTOR_ELT(stats, 0));
    q->kept = INTEGER(VECTOR_ELT(stats, 1));
    q->rounds = INTEGER(VECTOR_ELT(stats, 2));
    q->converged = LOGICAL(VECTOR_ELT(stats, 3));
    q->centre = REAL(VECTOR_ELT(stats, 4));
    q->r_squared = REAL(VECTOR_ELT(stats, 5));
    q->offset = REAL(VECTOR_ELT(result, 3));
    q->clean = LOGICAL(VECTOR_ELT(result, 4));
    q->residuals = residual_data;
    fit_work_init(&call.work);

    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_fit, &call, release_fit, &call, token);
    UNPROTECT(1);

    // Everything the call took is released by now.
    if (!call.ok) Rf_error("cannot allocate memory for the fit");
    for (int j = 0; j < samples; ++j) {
        const bool fitted = q->probes[j] >= 2 * p;
        if (!corrected) {
            if (!fitted) SET_VECTOR_ELT(residuals, j, R_NilValue);
            continue;
        }
        // The fit wrote the others' corrected signal.
        if (!fitted) {
            std::memcpy(value_data + (int64_t)j * n, q->y + (int64_t)j * n, sizeof(double) * (size_t)n);
        }
    }
    UNPROTECT(1);
    return result;
}

// The natural spline basis of x (double) on knots with the projection null
// (a double matrix of length(knots) - 5 rows): a matrix of length(x) rows.
SEXP R_spline_basis(SEXP x, SEXP knots, SEXP null) {
    if (TYPEOF(x) != REALSXP || XLENGTH(x) > INT32_MAX) Rf_error("'x' must be a double vector");
    if (TYPEOF(knots) != REALSXP || XLENGTH(knots) < 8 || XLENGTH(knots) > 10000) {
        Rf_error("'knots' must hold 8 or more knots");
    }
    const int32_t knot_count = (int32_t)XLENGTH(knots);
    if (!is_double_matrix(null) || Rf_nrows(null) != knot_count - 5) {
        Rf_error("'null' must be a double matrix of %d rows", knot_count - 5);
    }
    const R_xlen_t n = XLENGTH(x);
    const int width = Rf_ncols(null);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int)n, width));
    natural_spline_basis(REAL(x), n, REAL(knots), knot_count, REAL(null), width, REAL(out));
    UNPROTECT(1);
    return out;
}

// The design of rows probes: an intercept column, then the spline basis of
// each term (values[[k]], knots[[k]], null[[k]] as for R_spline_basis).
SEXP R_design_matrix(SEXP values, SEXP knots, SEXP null, SEXP rows) {
    if (TYPEOF(values) != VECSXP || TYPEOF(knots) != VECSXP || TYPEOF(null) != VECSXP ||
        XLENGTH(knots) != XLENGTH(values) || XLENGTH(null) != XLENGTH(values)) {
        Rf_error("'values', 'knots' and 'null' must be lists of one length");
    }
    if (TYPEOF(rows) != INTSXP || XLENGTH(rows) != 1 || INTEGER(rows)[0] < 0) {
        Rf_error("'rows' must be one count");
    }
    const int n = INTEGER(rows)[0];
    const R_xlen_t terms = XLENGTH(values);
    R_xlen_t columns = 1;
    for (R_xlen_t k = 0; k < terms; ++k) {
        SEXP v = VECTOR_ELT(values, k), t = VECTOR_ELT(knots, k), z = VECTOR_ELT(null, k);
        if (TYPEOF(v) != REALSXP || XLENGTH(v) != n || TYPEOF(t) != REALSXP || XLENGTH(t) < 8 ||
            XLENGTH(t) > 10000 || !is_double_matrix(z) || Rf_nrows(z) != XLENGTH(t) - 5) {
            Rf_error("term %d has no values for every row, or no knots and projection to match",
                     (int)k + 1);
        }
        columns += Rf_ncols(z);
    }
    if (columns > INT32_MAX) Rf_error("too many columns");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, (int)columns));
    double* x = REAL(out);
    for (int i = 0; i < n; ++i) x[i] = 1;
    int64_t at = 1;
    for (R_xlen_t k = 0; k < terms; ++k) {
        SEXP t = VECTOR_ELT(knots, k), z = VECTOR_ELT(null, k);
        natural_spline_basis(REAL(VECTOR_ELT(values, k)), n, REAL(t), (int32_t)XLENGTH(t), REAL(z),
                             Rf_ncols(z), x + at * (int64_t)n);
        at += Rf_ncols(z);
    }
    UNPROTECT(1);
    return out;
}

// crossprod(x) of a double matrix.
SEXP R_design_gram(SEXP x) {
    if (!is_double_matrix(x)) Rf_error("'x' must be a double matrix");
    const int p = Rf_ncols(x);
    SEXP g = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    design_gram(REAL(x), Rf_nrows(x), p, REAL(g));
    UNPROTECT(1);
    return g;
}

// Every element of rows[0..count) lies in [0, limit).
bool rows_within(const int* rows, R_xlen_t count, int32_t limit) {
    for (R_xlen_t k = 0; k < count; ++k) {
        if (rows[k] < 0 || rows[k] >= limit) return false;
    }
    return true;
}

// Wave QC statistics of a signal matrix (see wave_stats.cpp). Takes nothing
// but R's transient allocations, which R releases however the call ends.
SEXP R_wave_stats(SEXP signal, SEXP bin_rows, SEXP bin_ends, SEXP walk_rows, SEXP walk_first,
                  SEXP columns) {
    SEXP dim = Rf_getAttrib(signal, R_DimSymbol);
    if (TYPEOF(signal) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
        Rf_error("'signal' must be a double matrix");
    }
    const int32_t n = INTEGER(dim)[0];
    const int32_t samples = INTEGER(dim)[1];
    if (TYPEOF(bin_rows) != INTSXP || TYPEOF(bin_ends) != INTSXP ||
        !rows_within(INTEGER(bin_rows), XLENGTH(bin_rows), n) || XLENGTH(bin_ends) >= INT32_MAX) {
        Rf_error("'bin_rows' must be integer rows of 'signal' and 'bin_ends' integers");
    }
    const int32_t bins = (int32_t)XLENGTH(bin_ends);
    const int* ends = INTEGER(bin_ends);
    bool ends_ok = true;
    for (int32_t b = 0; b < bins; ++b) {
        ends_ok = ends_ok && ends[b] >= (b ? ends[b - 1] : 0) && ends[b] <= XLENGTH(bin_rows);
    }
    if (!ends_ok || (bins ? ends[bins - 1] : 0) != XLENGTH(bin_rows)) {
        Rf_error("'bin_ends' must rise to the length of 'bin_rows'");
    }
    if (TYPEOF(walk_rows) != INTSXP || TYPEOF(walk_first) != INTSXP ||
        XLENGTH(walk_rows) != XLENGTH(walk_first) || XLENGTH(walk_rows) > n ||
        !rows_within(INTEGER(walk_rows), XLENGTH(walk_rows), n)) {
        Rf_error("'walk_rows' must be integer rows of 'signal', one 'walk_first' flag each");
    }
    if (TYPEOF(columns) != VECSXP || XLENGTH(columns) >= INT32_MAX) {
        Rf_error("'columns' must be a list of double vectors");
    }
    const int32_t column_count = (int32_t)XLENGTH(columns);
    for (int32_t c = 0; c < column_count; ++c) {
        SEXP column = VECTOR_ELT(columns, c);
        if (TYPEOF(column) != REALSXP || XLENGTH(column) != n) {
            Rf_error("every element of 'columns' must be a double vector, one value per row "
                     "of 'signal'");
        }
    }
    const double** column_values =
        (const double**)R_alloc(column_count ? (size_t)column_count : 1, sizeof(double*));
    for (int32_t c = 0; c < column_count; ++c) column_values[c] = REAL(VECTOR_ELT(columns, c));

    const char* const result_names[7] = {"bin_median", "bin_values",  "steps",      "step_q1",
                                         "step_q3",    "step_median", "correlation"};
    SEXP result = PROTECT(named_list(7, result_names));
    SET_VECTOR_ELT(result, 0, Rf_allocMatrix(REALSXP, bins, samples));
    SET_VECTOR_ELT(result, 1, Rf_allocMatrix(INTSXP, bins, samples));
    SET_VECTOR_ELT(result, 2, Rf_allocVector(INTSXP, samples));
    for (int k = 3; k < 6; ++k) SET_VECTOR_ELT(result, k, Rf_allocVector(REALSXP, samples));
    SET_VECTOR_ELT(result, 6, Rf_allocMatrix(REALSXP, column_count, samples));
    for (R_xlen_t j = 0; j < samples; ++j) {
        INTEGER(VECTOR_ELT(result, 2))[j] = 0;
        for (int k = 3; k < 6; ++k) REAL(VECTOR_ELT(result, k))[j] = R_NaN;
    }

    WaveStatsInput in{n,
                      samples,
                      REAL(signal),
                      bins,
                      INTEGER(bin_rows),
                      ends,
                      (int32_t)XLENGTH(walk_rows),
                      INTEGER(walk_rows),
                      INTEGER(walk_first),
                      column_count,
                      column_values,
                      vector_level_detect()};
    WaveStatsOutput out{REAL(VECTOR_ELT(result, 0)), INTEGER(VECTOR_ELT(result, 1)),
                        INTEGER(VECTOR_ELT(result, 2)), REAL(VECTOR_ELT(result, 3)),
                        REAL(VECTOR_ELT(result, 4)), REAL(VECTOR_ELT(result, 5)),
                        REAL(VECTOR_ELT(result, 6))};
    const size_t columns_at_least = column_count ? (size_t)column_count : 1;
    const size_t samples_at_least = samples ? (size_t)samples : 1;
    // Room for the values of the largest bin, or of every step.
    int32_t largest = (int32_t)XLENGTH(walk_rows);
    for (int32_t b = 0; b < bins; ++b) largest = std::max(largest, ends[b] - (b ? ends[b - 1] : 0));
    const size_t values_at_least = largest ? (size_t)largest : 1;
    WaveStatsScratch work{
        (double*)R_alloc(values_at_least, sizeof(double)),
        (double*)R_alloc(values_at_least, sizeof(double)),
        (double*)R_alloc(columns_at_least * correlation_tile, sizeof(double)),
        (double*)R_alloc(2 * correlation_tile, sizeof(double)),
        (bool*)R_alloc(columns_at_least, sizeof(bool)),
        (double*)R_alloc(columns_at_least, sizeof(double)),
        (double*)R_alloc(columns_at_least, sizeof(double)),
        (bool*)R_alloc(samples_at_least, sizeof(bool)),
        (double*)R_alloc(samples_at_least, sizeof(double)),
        (double*)R_alloc(samples_at_least, sizeof(double))};
    wave_stats(&in, &out, &work);
    UNPROTECT(1);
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

// ---- signal files ----------------------------------------------------------------

namespace {

struct SignalReadCall {
    const char* path;
    SignalBytes bytes;
    SignalReadStatus status;
    int os_error;
    SEXP result;  // protected by the caller
};

void release_signal_read(void* data, Rboolean /* jumped */) {
    signal_bytes_free(&((SignalReadCall*)data)->bytes);
}

// The file's bytes go to a raw vector, element 1 of the result.
unsigned char* place_signal_bytes(void* data, int64_t size) {
    SignalReadCall* call = (SignalReadCall*)data;
    SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)size);
    SET_VECTOR_ELT(call->result, 0, raw);
    return RAW(raw);
}

SEXP run_signal_read(void* data) {
    SignalReadCall* call = (SignalReadCall*)data;
    call->bytes.place = place_signal_bytes;
    call->bytes.place_data = call;
    call->status = signal_read_file(call->path, &call->bytes, &call->os_error);
    if (call->status != signal_read_ok) return R_NilValue;
    const SignalBytes* b = &call->bytes;
    const void* newline = b->size ? std::memchr(b->text, '\n', (size_t)b->size) : nullptr;
    SET_VECTOR_ELT(call->result, 1, Rf_ScalarLogical(b->gzip));
    SET_VECTOR_ELT(call->result, 2,
                   Rf_ScalarReal(newline ? (double)((const unsigned char*)newline - b->text)
                                         : -1.0));
    return R_NilValue;
}

// A field as as.double() reads a string: R's own number parser, blanks
// around the number allowed, NA for anything else.
bool is_blank(const char* s) {
    for (; *s; ++s) {
        if (!std::isspace((unsigned char)*s)) return false;
    }
    return true;
}

double signal_number(const char* text, size_t length) {
    char room[64];
    char* s = room;
    if (length >= sizeof room) s = R_alloc(length + 1, 1);
    std::memcpy(s, text, length);
    s[length] = '\0';
    if (is_blank(s)) return NA_REAL;
    char* end = nullptr;
    const double value = R_strtod(s, &end);
    return is_blank(end) ? value : NA_REAL;
}

struct SignalScanCall {
    SignalScan scan;
    SignalWork work;
};

void release_signal_scan(void* data, Rboolean /* jumped */) {
    signal_work_free(&((SignalScanCall*)data)->work);
}

SEXP run_signal_scan(void* data) {
    SignalScanCall* call = (SignalScanCall*)data;
    signal_scan_rows(&call->scan, &call->work);
    return R_NilValue;
}

struct SignalWriteCall {
    const char* path;
    bool gzip;
    const unsigned char* bytes;
    int64_t size;
    int64_t body;
    int32_t lrr_column;
    const int32_t* rows;
    const double* values;
    int64_t count;
    SignalOutput out;
    bool opened;
    bool ok;
};

void release_signal_write(void* data, Rboolean /* jumped */) {
    SignalWriteCall* call = (SignalWriteCall*)data;
    if (!signal_output_close(&call->out)) call->ok = false;
}

SEXP run_signal_write(void* data) {
    SignalWriteCall* call = (SignalWriteCall*)data;
    call->opened = signal_output_open(&call->out, call->path, call->gzip);
    call->ok = call->opened && signal_write_rows(call->bytes, call->size, call->body,
                                                 call->lrr_column, call->rows, call->values,
                                                 call->count, &call->out);
    return R_NilValue;
}

bool is_count(SEXP x, double limit) {
    return TYPEOF(x) == REALSXP && XLENGTH(x) == 1 && REAL(x)[0] >= 0 && REAL(x)[0] <= limit &&
           REAL(x)[0] == std::floor(REAL(x)[0]);
}

}  // namespace

// .Call entry: the bytes of the signal file `path`, plain or gzip:
// list(bytes (raw), gzip (logical), header_end: the offset of the first
// newline, -1 for none). A file that cannot be read is an error naming why.
SEXP R_signal_read(SEXP path) {
    if (!is_string(path)) Rf_error("'path' must be one file path");
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SignalReadCall call;
    std::memset(&call, 0, sizeof call);
    call.path = Rf_translateChar(STRING_ELT(path, 0));
    signal_bytes_init(&call.bytes);
    call.result = result;
    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_signal_read, &call, release_signal_read, &call, token);
    UNPROTECT(1);
    // Everything the call took is released by now.
    switch (call.status) {
        case signal_read_ok:
            break;
        case signal_read_cannot_open:
        case signal_read_failed:
            Rf_error("cannot be read: %s", call.os_error ? strerror(call.os_error) : "read failed");
        case signal_read_not_regular:
            Rf_error("cannot be read: not a regular file");
        case signal_read_damaged:
            Rf_error("cannot be read: its gzip data are damaged or cut short");
        case signal_read_changed:
            Rf_error("cannot be read: it changed while it was read");
        case signal_read_no_memory:
            Rf_error("cannot be read: not enough memory");
    }
    UNPROTECT(1);
    return result;
}

// .Call entry: the rows of a signal file's bytes from offset body on, with
// width fields each, the names in column name_column and the log R ratios
// in lrr_column (1-based), matched to the character vector names. Returns
// list(at, lrr, failure, line, other_line, fields, name): at is the 1-based
// name of each row (NA for none), lrr its value as as.double() reads it;
// failure 0 when every row was read, 1 for a row of another width (line,
// fields), 2 for a name on two rows (name, lines other_line and line).
SEXP R_signal_scan(SEXP bytes, SEXP body, SEXP width, SEXP name_column, SEXP lrr_column,
                   SEXP names) {
    if (TYPEOF(bytes) != RAWSXP) Rf_error("'bytes' must be a raw vector");
    if (!is_count(body, (double)XLENGTH(bytes))) Rf_error("'body' must be an offset in 'bytes'");
    if (TYPEOF(width) != INTSXP || XLENGTH(width) != 1 || INTEGER(width)[0] < 1) {
        Rf_error("'width' must be one positive integer");
    }
    const int w = INTEGER(width)[0];
    if (TYPEOF(name_column) != INTSXP || XLENGTH(name_column) != 1 || TYPEOF(lrr_column) != INTSXP ||
        XLENGTH(lrr_column) != 1 || INTEGER(name_column)[0] < 1 || INTEGER(name_column)[0] > w ||
        INTEGER(lrr_column)[0] < 1 || INTEGER(lrr_column)[0] > w) {
        Rf_error("'name_column' and 'lrr_column' must be columns 1 to 'width'");
    }
    if (TYPEOF(names) != STRSXP || XLENGTH(names) >= INT32_MAX) {
        Rf_error("'names' must be a character vector");
    }
    const unsigned char* data = RAW(bytes);
    const int64_t size = XLENGTH(bytes);
    const int64_t from = (int64_t)REAL(body)[0];
    const int64_t rows = signal_row_count(data, size, from);
    if (rows >= INT32_MAX) Rf_error("the file has more rows than a vector may hold");
    const int32_t name_count = (int32_t)XLENGTH(names);
    const char** text = (const char**)R_alloc((size_t)name_count + 1, sizeof(char*));
    int32_t* length = (int32_t*)R_alloc((size_t)name_count + 1, sizeof(int32_t));
    for (int32_t k = 0; k < name_count; ++k) {
        SEXP s = STRING_ELT(names, k);
        text[k] = s == NA_STRING ? nullptr : CHAR(s);
        length[k] = s == NA_STRING ? 0 : (int32_t)LENGTH(s);
    }
    const char* result_names[7] = {"at", "lrr", "failure", "line", "other_line", "fields", "name"};
    SEXP result = PROTECT(named_list(7, result_names));
    SET_VECTOR_ELT(result, 0, Rf_allocVector(INTSXP, (R_xlen_t)rows));
    SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, (R_xlen_t)rows));

    SignalScanCall call;
    std::memset(&call, 0, sizeof call);
    SignalScan* s = &call.scan;
    s->bytes = data;
    s->size = size;
    s->body = from;
    s->width = w;
    s->name_column = INTEGER(name_column)[0] - 1;
    s->lrr_column = INTEGER(lrr_column)[0] - 1;
    s->rows = rows;
    s->name_count = name_count;
    s->name_text = text;
    s->name_length = length;
    s->number = signal_number;
    s->no_match = NA_INTEGER;
    s->at = INTEGER(VECTOR_ELT(result, 0));
    s->lrr = REAL(VECTOR_ELT(result, 1));
    signal_work_init(&call.work);
    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_signal_scan, &call, release_signal_scan, &call, token);
    UNPROTECT(1);
    // Everything the call took is released by now.
    if (s->failure == signal_no_memory) Rf_error("cannot allocate memory for the rows");
    SET_VECTOR_ELT(result, 2, Rf_ScalarInteger((int)s->failure));
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal((double)s->line));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal((double)s->other_line));
    SET_VECTOR_ELT(result, 5, Rf_ScalarInteger(s->fields));
    SET_VECTOR_ELT(result, 6, Rf_ScalarString(
        Rf_mkCharLenCE((const char*)data + s->name_from, s->name_bytes, CE_NATIVE)));
    UNPROTECT(1);
    return result;
}

// .Call entry: writes `bytes` to the file `path` (gzip-compressed when gzip
// is TRUE) with the field lrr_column (1-based) of the rows `rows` (1-based,
// rising; rows counted from offset body) replaced by the "%.15g" text of
// `values`. TRUE, or an error when the file cannot be written.
SEXP R_signal_write(SEXP bytes, SEXP body, SEXP lrr_column, SEXP rows, SEXP values, SEXP path,
                    SEXP gzip) {
    if (TYPEOF(bytes) != RAWSXP) Rf_error("'bytes' must be a raw vector");
    if (!is_count(body, (double)XLENGTH(bytes))) Rf_error("'body' must be an offset in 'bytes'");
    if (TYPEOF(lrr_column) != INTSXP || XLENGTH(lrr_column) != 1 || INTEGER(lrr_column)[0] < 1) {
        Rf_error("'lrr_column' must be one positive integer");
    }
    if (TYPEOF(rows) != INTSXP || TYPEOF(values) != REALSXP || XLENGTH(rows) != XLENGTH(values)) {
        Rf_error("'rows' and 'values' must be integer and double vectors of one length");
    }
    const R_xlen_t count = XLENGTH(rows);
    const int* r = INTEGER(rows);
    int32_t* rows0 = (int32_t*)R_alloc((size_t)count + 1, sizeof(int32_t));
    for (R_xlen_t k = 0; k < count; ++k) {
        if (r[k] == NA_INTEGER || r[k] < 1 || (k && r[k] <= r[k - 1])) {
            Rf_error("'rows' must rise from 1");
        }
        rows0[k] = r[k] - 1;
    }
    if (!is_string(path)) Rf_error("'path' must be one file path");
    if (TYPEOF(gzip) != LGLSXP || XLENGTH(gzip) != 1 || LOGICAL(gzip)[0] == NA_LOGICAL) {
        Rf_error("'gzip' must be TRUE or FALSE");
    }
    SignalWriteCall call;
    std::memset(&call, 0, sizeof call);
    call.path = Rf_translateChar(STRING_ELT(path, 0));
    call.gzip = LOGICAL(gzip)[0] == TRUE;
    call.bytes = RAW(bytes);
    call.size = XLENGTH(bytes);
    call.body = (int64_t)REAL(body)[0];
    call.lrr_column = INTEGER(lrr_column)[0] - 1;
    call.rows = rows0;
    call.values = REAL(values);
    call.count = count;
    signal_output_init(&call.out);
    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_signal_write, &call, release_signal_write, &call, token);
    UNPROTECT(1);
    // Everything the call took is released by now.
    const int os_error = call.out.os_error;
    if (!call.opened) {
        Rf_error("cannot open '%s' for writing: %s", call.path,
                 os_error ? strerror(os_error) : "the open failed");
    }
    if (!call.ok) {
        Rf_error("cannot write '%s': %s", call.path,
                 os_error ? strerror(os_error) : "the write failed");
    }
    return Rf_ScalarLogical(TRUE);
}

extern "C" attribute_visible void R_init_brantoc(DllInfo* dll) {
    static_assert(sizeof(int) == sizeof(int32_t), "R integers are 32-bit");
    R_NativePrimitiveArgType types[11] = {STRSXP, STRSXP, INTSXP, INTSXP, INTSXP, INTSXP,
                                          REALSXP, REALSXP, REALSXP, REALSXP, INTSXP};
    DL_FUNC routine = reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_WACA));
    R_CMethodDef c_methods[2] = {{"R_WACA", routine, 11, types}, {nullptr, nullptr, 0, nullptr}};
    DL_FUNC records = reinterpret_cast<DL_FUNC>(
        reinterpret_cast<void (*)(void)>(&R_measure_records));
    DL_FUNC twobit = reinterpret_cast<DL_FUNC>(
        reinterpret_cast<void (*)(void)>(&R_twobit_records));
    DL_FUNC gc_file =
        reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_write_gc_file));
    R_CallMethodDef call_methods[17] = {
        {"R_measure_records", records, 14},
        {"R_twobit_records", twobit, 1},
        {"R_write_gc_file", gc_file, 7},
        {"R_gc_file_names",
         reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_gc_file_names)), 1},
        {"R_chrom_groups",
         reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_chrom_groups)), 1},
        {"R_fit_block", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_fit_block)), 10},
        {"R_spline_basis",
         reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_spline_basis)), 3},
        {"R_design_gram", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_design_gram)),
         1},
        {"R_design_matrix",
         reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_design_matrix)), 4},
        {"R_wave_stats", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_wave_stats)),
         6},
        {"R_format_signal",
         reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_format_signal)), 1},
        {"R_signal_read", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_signal_read)),
         1},
        {"R_signal_scan", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_signal_scan)),
         6},
        {"R_signal_write",
         reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_signal_write)), 7},
        {"R_path_kind", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_path_kind)), 1},
        {"R_probe_output",
         reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&R_probe_output)), 2},
        {nullptr, nullptr, 0}};
    R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
