// The R glue of measuring: R_measure_records (.Call), which measures the
// probes of the records of a FASTA or .2bit file, and R_twobit_records
// (.Call), which lists the records of a .2bit file.
#include "host_measure.h"

#include "threads.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>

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

namespace {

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

// A plain file measured on worker threads: byte ranges of it (runs), each
// walked by its own RecordsWork with its own reader, taken by the workers
// as they come free. Plain fields and atomics only, held by pointer in the
// call record: set up in runs_begin and freed, the workers stopped and
// joined first, in runs_free (from release_records, however the call ends).
struct RecordRuns;

struct RecordRun {
    RecordsRequest request;  // the call's request over the run's range and records
    RecordsWork work;
    RecordNames names;       // the names the run met, kept once its walk is done
    RecordRuns* owner;
    WorkerGroup* group;      // the group of the thread walking it
};

struct RecordRuns {
    RecordRun* runs;
    int32_t run_count;
    const double* spans;     // per run: the byte range, from and to (0: the end)
    int32_t* wanted;         // the wanted records of every run, run after run
    int32_t* wanted_counts;  // per run: how many of them
    int32_t thread_count;
    WorkerGroup* workers;
    std::atomic<int32_t> next;    // the next run to take
    std::atomic<int> stop;        // set on a failure, and when the call is abandoned
    std::atomic<int> failed;      // a run failed
    const char* const* sites;
    int32_t site_count;
    int32_t site_syntax;
};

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
    RecordRuns* threaded;       // null, or the runs measured on worker threads
    const double* run_spans;    // with runs: from and to of each run
    const int* run_of;          // with runs: the 1-based run of each wanted record
    int32_t run_count;          // runs, or 0 for one walk on this thread
    int32_t thread_count;
};

// The runs of the call set up: each wanted record goes to the walk of its
// run. Returns false when memory cannot be had.
bool runs_begin(RecordsCall* call) {
    void* room = std::calloc(1, sizeof(RecordRuns));
    if (!room) return false;
    RecordRuns* runs = new (room) RecordRuns();
    call->threaded = runs;
    const int32_t count = call->run_count;
    const int32_t records = call->request.record_count;
    runs->run_count = count;
    runs->thread_count = call->thread_count;
    runs->spans = call->run_spans;
    runs->sites = call->sites;
    runs->site_count = call->site_count;
    runs->site_syntax = call->site_syntax;
    runs->runs = (RecordRun*)std::calloc((size_t)count, sizeof(RecordRun));
    runs->wanted = (int32_t*)std::malloc(sizeof(int32_t) * ((size_t)records + 1));
    runs->wanted_counts = (int32_t*)std::calloc((size_t)count + 1, sizeof(int32_t));
    if (!runs->runs || !runs->wanted || !runs->wanted_counts) return false;
    for (int32_t r = 0; r < count; ++r) records_work_init(&runs->runs[r].work);
    // Run after run, each in the order of the records.
    int32_t at = 0;
    for (int32_t r = 0; r < count; ++r) {
        for (int32_t j = 0; j < records; ++j) {
            if (call->run_of[j] != r + 1) continue;
            runs->wanted[at++] = j;
            ++runs->wanted_counts[r];
        }
    }
    return true;
}

// Stops and joins the workers, then frees every run.
void runs_free(RecordRuns** handle) {
    RecordRuns* runs = *handle;
    if (!runs) return;
    *handle = nullptr;
    runs->stop.store(1);
    workers_join(&runs->workers);
    for (int32_t r = 0; runs->runs && r < runs->run_count; ++r) {
        records_work_free(&runs->runs[r].work);
        record_names_free(&runs->runs[r].names);
    }
    std::free(runs->runs);
    std::free(runs->wanted);
    std::free(runs->wanted_counts);
    runs->~RecordRuns();
    std::free(runs);
}

void release_records(void* data) {
    RecordsCall* call = (RecordsCall*)data;
    runs_free(&call->threaded);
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
    const int64_t from = record_name_from(names, k);
    const int64_t n = record_name_length(names, k);
    shown_name(call->failure_name, sizeof call->failure_name,
               (const unsigned char*)names->text + from, (size_t)n);
}

// The first XLENGTH(seen) record names into the character vector seen.
void set_record_names(SEXP seen, const RecordNames* names) {
    for (R_xlen_t k = 0; k < XLENGTH(seen); ++k) {
        SET_STRING_ELT(seen, k, Rf_mkCharLenCE(names->text + record_name_from(names, k),
                                               (int)record_name_length(names, k), CE_NATIVE));
    }
}

// ---- runs on worker threads --------------------------------------------------

bool run_step(void* data) {
    RecordRun* run = (RecordRun*)data;
    workers_step(run->group);
    return !run->owner->stop.load(std::memory_order_relaxed);
}

// A worker: takes runs in file order as it comes free and walks each; the
// names a run met are kept, the rest of its work is freed at once. A failed
// run stops every worker.
void run_task(void* data, WorkerGroup* group, int32_t /* k */) {
    RecordRuns* runs = (RecordRuns*)data;
    while (!runs->stop.load()) {
        const int32_t r = runs->next.fetch_add(1);
        if (r >= runs->run_count) return;
        RecordRun* run = &runs->runs[r];
        run->group = group;
        RecordsWork* work = &run->work;
        work->alphabet = alphabet_new(alphabet_letters, alphabet_letter_count);
        if (!work->alphabet || !parse_sites_as(&work->fragments, runs->sites, runs->site_count,
                                                runs->site_syntax)) {
            work->failure = records_no_memory;
        } else {
            measure_records(&run->request, work);
        }
        if (work->failure != records_ok) {
            runs->failed.store(1);
            runs->stop.store(1);
            return;
        }
        run->names = work->names;
        work->names = RecordNames{};
        records_work_free(work);
        records_work_init(work);
    }
}

// The runs measured on the workers. The caller's thread makes one progress
// check per block the workers have walked, so that a call makes as many
// checks however its blocks fall to the threads; an abandoned call has the
// workers stopped and joined in the release. Returns false when a run
// failed or the threads could not be had (nothing is then raised: the
// caller reads the file whole instead).
bool measure_runs(RecordsCall* call) {
    RecordRuns* runs = call->threaded;
    int32_t at = 0;
    for (int32_t r = 0; r < runs->run_count; ++r) {
        RecordRun* run = &runs->runs[r];
        run->request = call->request;
        run->request.on_progress = nullptr;
        run->request.progress_data = nullptr;
        run->request.threads = 1;
        run->request.span_from = (int64_t)runs->spans[2 * r];
        run->request.span_end = (int64_t)runs->spans[2 * r + 1];
        run->request.wanted_only = runs->wanted + at;
        run->request.wanted_only_count = runs->wanted_counts[r];
        at += runs->wanted_counts[r];
        run->request.worker_step = run_step;
        run->request.worker_data = run;
        run->owner = runs;
    }
    const int32_t threads = std::min(runs->thread_count, runs->run_count);
    runs->workers = workers_start(threads, run_task, runs);
    if (!runs->workers) return false;
    int64_t checked = 0;
    bool finished = false;
    while (!finished) {
        const int64_t steps = workers_wait(runs->workers, checked, &finished);
        for (; checked < steps; ++checked) host_progress_check();
    }
    workers_join(&runs->workers);
    return !runs->failed.load();
}

void run_records(void* data) {
    RecordsCall* call = (RecordsCall*)data;
    RecordsWork* work = &call->work;
    work->alphabet = alphabet_new(alphabet_letters, alphabet_letter_count);
    if (!work->alphabet ||
        !parse_sites_as(&work->fragments, call->sites, call->site_count, call->site_syntax)) {
        call->no_memory = true;
        return;
    }
    if (call->groups && !group_probes(call)) {
        call->no_memory = true;
        return;
    }
    if (call->rows && !visit_order_begin(call)) {
        call->no_memory = true;
        return;
    }
    if (call->run_count > 0) {
        if (!runs_begin(call)) {
            call->no_memory = true;
            return;
        }
        if (!measure_runs(call)) {
            SET_VECTOR_ELT(call->result, 7, Rf_ScalarLogical(TRUE));
            return;
        }
    } else {
        measure_records(&call->request, work);
        if (work->failure != records_ok) {
            keep_record_name(call, work->failure_record - 1);
            return;
        }
    }
    if (call->rows && !place_columns(call)) {
        call->no_memory = true;
        return;
    }
    // The names of the records met, in file order.
    if (call->threaded) {
        const RecordRuns* runs = call->threaded;
        R_xlen_t total = 0;
        for (int32_t r = 0; r < runs->run_count; ++r) total += (R_xlen_t)runs->runs[r].names.count;
        SEXP seen = Rf_allocVector(STRSXP, total);
        SET_VECTOR_ELT(call->result, 5, seen);
        SEXP counts = Rf_allocVector(INTSXP, runs->run_count);
        SET_VECTOR_ELT(call->result, 6, counts);
        R_xlen_t at = 0;
        for (int32_t r = 0; r < runs->run_count; ++r) {
            const RecordNames* names = &runs->runs[r].names;
            for (int64_t k = 0; k < names->count; ++k) {
                SET_STRING_ELT(seen, at++,
                               Rf_mkCharLenCE(names->text + record_name_from(names, k),
                                              (int)record_name_length(names, k), CE_NATIVE));
            }
            INTEGER(counts)[r] = (int)names->count;
        }
        return;
    }
    SEXP seen = Rf_allocVector(STRSXP, (R_xlen_t)work->names.count);
    SET_VECTOR_ELT(call->result, 5, seen);
    set_record_names(seen, &work->names);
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
            break;
        case records_stopped:
            break;  // only a worker's walk stops, and its failure is not raised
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

}  // namespace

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
//   window_rules NULL, or for each flank 1 where its values are PennCNV's
//                gc5Base GC percent of the probe's start (the flank unused),
//                0 where they are the GC of the widened span; 2 as 1, for a
//                call that wants nothing else: the other windows (the span's
//                GC) are then NaN and the fragments NA, none of them measured
//   threads      one integer: above 1, a gzip file is decoded on that many
//                worker threads beside the walk, and runs are walked on them
//   runs         NULL, or list(spans, run_of) to measure a plain file on
//                threads: spans holds from and to of each run (byte ranges
//                as span has them, in file order), run_of the 1-based run each
//                wanted record lies in
// Returns list(gc_probe, flank_gc, fragment_length, fragment_gc,
// record_letters, names, run_names, failed): flank_gc holds one vector per
// flank, in order; record_letters is per wanted record (-1 when the file
// lacks it), names every record name met in file (or range) order. With
// runs, run_names counts the names each run met, and failed is TRUE (and
// nothing else is set) when a run failed in any way or the threads could
// not be had: the caller then reads the file whole, which raises the
// error a failure has.
SEXP R_measure_records(SEXP genome_file, SEXP sites, SEXP site_syntax, SEXP records,
                       SEXP probe_bounds, SEXP probe_start, SEXP probe_end, SEXP span,
                       SEXP or_sole, SEXP on_progress, SEXP flanks, SEXP min_bases,
                       SEXP rows, SEXP groups, SEXP window_rules, SEXP threads,
                       SEXP runs) {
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

    if (!Rf_isNull(window_rules)) {
        bool rules_ok = TYPEOF(window_rules) == INTSXP && XLENGTH(window_rules) == flank_count;
        for (int32_t k = 0; rules_ok && k < flank_count; ++k) {
            rules_ok = INTEGER(window_rules)[k] >= 0 && INTEGER(window_rules)[k] <= 2;
        }
        if (!rules_ok) Rf_error("'window_rules' must be NULL or 0, 1 or 2 for each flank");
    }

    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1 ||
        INTEGER(threads)[0] > 1024) {
        Rf_error("'threads' must be one whole number from 1 to 1024");
    }
    const int32_t thread_count = INTEGER(threads)[0];
    int32_t run_count = 0;
    if (!Rf_isNull(runs)) {
        const char* runs_error =
            "'runs' must be NULL, or list(spans, run_of): from and to of each run and the "
            "run of each wanted record, with 'threads' above 1, neither 'span' nor 'or_sole', "
            "and no gc5Base window";
        bool runs_ok = TYPEOF(runs) == VECSXP && XLENGTH(runs) == 2 && !sole && !by_span &&
                       !either && thread_count > 1;
        for (int32_t k = 0; runs_ok && !Rf_isNull(window_rules) && k < flank_count; ++k) {
            runs_ok = INTEGER(window_rules)[k] == 0;
        }
        SEXP spans = runs_ok ? VECTOR_ELT(runs, 0) : R_NilValue;
        SEXP run_of = runs_ok ? VECTOR_ELT(runs, 1) : R_NilValue;
        runs_ok = runs_ok && TYPEOF(spans) == REALSXP && XLENGTH(spans) >= 2 &&
                  XLENGTH(spans) % 2 == 0 && XLENGTH(spans) / 2 <= 65536 &&
                  TYPEOF(run_of) == INTSXP && XLENGTH(run_of) == record_count;
        if (runs_ok) run_count = (int32_t)(XLENGTH(spans) / 2);
        for (int32_t r = 0; runs_ok && r < run_count; ++r) {
            const double from = REAL(spans)[2 * r], to = REAL(spans)[2 * r + 1];
            runs_ok = from >= 0 && from <= 9007199254740992.0 && from == (double)(int64_t)from &&
                      to >= 0 && to <= 9007199254740992.0 && to == (double)(int64_t)to &&
                      (to == 0 || to > from);
        }
        for (int32_t j = 0; runs_ok && j < record_count; ++j) {
            runs_ok = INTEGER(run_of)[j] >= 1 && INTEGER(run_of)[j] <= run_count;
        }
        if (!runs_ok) Rf_error("%s", runs_error);
    }

    // The outputs, taken before anything else: an allocation error leaves
    // nothing behind.
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 8));
    const char* result_names[8] = {"gc_probe",       "flank_gc", "fragment_length", "fragment_gc",
                                   "record_letters", "names",    "run_names",       "failed"};
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 8));
    for (int k = 0; k < 8; ++k) SET_STRING_ELT(names, k, Rf_mkChar(result_names[k]));
    Rf_setAttrib(result, R_NamesSymbol, names);
    SET_VECTOR_ELT(result, 0, Rf_allocVector(REALSXP, probe_count));
    SET_VECTOR_ELT(result, 1, Rf_allocVector(VECSXP, flank_count));
    SET_VECTOR_ELT(result, 2, Rf_allocVector(INTSXP, probe_count));
    SET_VECTOR_ELT(result, 3, Rf_allocVector(REALSXP, probe_count));
    SET_VECTOR_ELT(result, 4, Rf_allocVector(REALSXP, record_count));
    SET_VECTOR_ELT(result, 7, Rf_ScalarLogical(FALSE));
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
    if (run_count > 0) {
        call.run_count = run_count;
        call.run_spans = REAL(VECTOR_ELT(runs, 0));
        call.run_of = INTEGER(VECTOR_ELT(runs, 1));
        call.thread_count = thread_count;
    }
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
    request->threads = thread_count;
    if (!Rf_isNull(window_rules)) {
        // Window 0, the span itself, always is the span's GC.
        int32_t* rules = (int32_t*)R_alloc((size_t)flank_count + 1, sizeof(int32_t));
        rules[0] = 0;
        for (int32_t k = 0; k < flank_count; ++k) rules[k + 1] = INTEGER(window_rules)[k];
        request->window_rules = rules;
    }
    records_work_init(&call.work);

    protected_run(run_records, release_records, &call);

    // Everything the call took is released by now.
    if (call.no_memory) Rf_error("cannot allocate memory for the measurements");
    raise_records_error(&call);
    UNPROTECT(2);
    return result;
}

namespace {

// ---- the records of a .2bit file ----------------------------------------------

struct TwoBitCall {
    const char* path;
    TwoBitFile file;
    RecordNames names;
    TwoBitFailure failure;
    SEXP result;  // protected by the caller
};

void release_twobit(void* data) {
    TwoBitCall* call = (TwoBitCall*)data;
    twobit_close(&call->file);
    record_names_free(&call->names);
}

void run_twobit(void* data) {
    TwoBitCall* call = (TwoBitCall*)data;
    bool found = false;
    call->failure = twobit_open(&call->file, call->path, &call->names, &found);
    if (call->failure != twobit_ok || !found) return;
    const R_xlen_t n = (R_xlen_t)call->file.record_count;
    SEXP lengths = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(call->result, 1, lengths);
    for (R_xlen_t k = 0; k < n; ++k) {
        int32_t length = 0;
        call->failure = twobit_record_length(&call->file, (int64_t)k, &length);
        if (call->failure != twobit_ok) return;
        REAL(lengths)[k] = length;
    }
    SEXP seen = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(call->result, 0, seen);
    set_record_names(seen, &call->names);
}

}  // namespace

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

    protected_run(run_twobit, release_twobit, &call);

    // Everything the call took is released by now.
    if (call.failure != twobit_ok) raise_twobit_error(call.path, "", call.failure, &call.file);
    UNPROTECT(2);
    return Rf_isNull(VECTOR_ELT(result, 0)) ? R_NilValue : result;
}
