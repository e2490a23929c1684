// Records: every record of one FASTA file, measured alone, with the
// measures a file of that one record gets.
//
// A record is a header line ('>' at the start of a line; its name runs from
// after the '>' up to the first white space) and the lines after it, up to
// the next header line or the end of the file. Its letters are the members
// of the alphabet in those lines: exactly the letters load_sequence finds in
// a file that holds the record alone, after a header line shorter than 1,023
// bytes.
//
// The file is read once, block by block. A record that is not wanted is
// passed over. A wanted record's letters go through the streaming measurer
// (stream_measure.h) as the blocks arrive: its probes are measured while the
// letters pass through a buffer of a fixed, cache-sized length, and nothing
// of the record is held whole; its measures are written when it ends. A
// request with gc5Base windows has the letters loaded into that buffer here,
// so that the gc5Base rows (gc5base.cpp) are laid from the same letters as
// they pass.
//
// No frame here holds anything with a destructor: every buffer lives in the
// caller's RecordsWork, which is released however the walk ends (the host
// progress check may not return).
#include "measure.h"
#include "stream_measure.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t max_letters = INT32_MAX - 2;  // length + 2 must fit a 32-bit count

enum WalkState : int {
    walk_preamble,     // before the first header line
    walk_first_piece,  // a sole record: its first piece, discarded
    walk_header,       // in a header line
    walk_body          // in the lines of a record
};

struct Walk {
    WalkState state;
    unsigned char previous;  // the byte before the block ('\n' at the start)
    bool name_done;          // in a header: its name has ended
    bool has_lines;          // the record has a line with text
    bool sole;               // the file is being read as one record
    bool sole_many;          // a sole record turned out not to be alone
    bool piece_started;      // a sole record: the first block has come
    bool first_header;       // a sole record's first piece starts with '>'
    bool first_text;         // ... holds text (other than a byte-order mark)
    bool first_clean;        // ... is a whole header line
    bool restart;            // or_sole: the file must be walked again as records
    bool at_file_start;      // the next block is the file's first
    bool laying_rows;        // the gc5Base rows are laid as the letters pass
    int32_t loading;         // wanted index of the record being measured, or -1
    int64_t records;         // header lines met (1 for a sole record's first piece)
    int64_t measured;        // wanted records measured
    int64_t reported;        // the count on_progress was last given
    int64_t position;        // byte offset of the next block (a plain file)
    VectorLevel level;
    LetterKernels kernels;
    FirstPiece piece;
};

inline bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == 0;
}

// True when p[0..n) holds a byte other than blanks and line ends.
bool has_text(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!is_blank(p[i])) return true;
    }
    return false;
}

// The first '>' at the start of a line in p[from..n), or n. previous is the
// byte before p[0].
size_t find_header(const unsigned char* p, size_t from, size_t n, unsigned char previous) {
    size_t k = from;
    while (k < n) {
        const void* hit = std::memchr(p + k, '>', n - k);
        if (!hit) return n;
        const size_t at = (size_t)((const unsigned char*)hit - p);
        const unsigned char before = at > 0 ? p[at - 1] : previous;
        if (before == '\n') return at;
        k = at + 1;
    }
    return n;
}

// ---- wanted names -------------------------------------------------------------

uint64_t name_hash(const char* p, size_t n) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; ++i) {
        h ^= (unsigned char)p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

bool wanted_table_build(RecordsWork* work, const RecordsRequest* request) {
    int32_t slots = 16;
    while (slots < 2 * request->record_count) slots *= 2;
    work->wanted_slots = (int32_t*)std::calloc((size_t)slots, sizeof(int32_t));
    if (!work->wanted_slots) return false;
    work->wanted_slot_count = slots;
    const int32_t count = request->wanted_only ? request->wanted_only_count : request->record_count;
    for (int32_t e = 0; e < count; ++e) {
        const int32_t j = request->wanted_only ? request->wanted_only[e] : e;
        const char* name = request->record_names[j];
        uint32_t s = (uint32_t)name_hash(name, std::strlen(name)) & (uint32_t)(slots - 1);
        while (work->wanted_slots[s]) s = (s + 1) & (uint32_t)(slots - 1);
        work->wanted_slots[s] = j + 1;
    }
    return true;
}

// The wanted index of the name p[0..n), or -1.
int32_t wanted_lookup(const RecordsWork* work, const RecordsRequest* request, const char* p,
                      size_t n) {
    const uint32_t mask = (uint32_t)(work->wanted_slot_count - 1);
    for (uint32_t s = (uint32_t)name_hash(p, n) & mask; work->wanted_slots[s];
         s = (s + 1) & mask) {
        const int32_t j = work->wanted_slots[s] - 1;
        const char* name = request->record_names[j];
        if (std::strlen(name) == n && std::memcmp(name, p, n) == 0) return j;
    }
    return -1;
}

// ---- one record -----------------------------------------------------------------

bool fail(RecordsWork* work, RecordsFailure failure, int64_t record) {
    work->failure = failure;
    work->failure_record = record;
    return false;
}

// One progress check; on a worker thread, one step of its caller instead.
// False when the walk must stop.
bool walk_step(const RecordsRequest* request, RecordsWork* work, int64_t record) {
    if (!request->worker_step) {
        host_progress_check();
        return true;
    }
    return request->worker_step(request->worker_data) || fail(work, records_stopped, record);
}

// The highest rule of the request's windows: 0 when none is valued by
// PennCNV's gc5Base rows, 1 when some are, 2 when the request wants nothing
// but their values.
int32_t gc5base_rule(const RecordsRequest* request) {
    int32_t rule = 0;
    for (int32_t k = 0; request->window_rules && k < request->out.windows.window_count; ++k) {
        rule = std::max(rule, request->window_rules[k]);
    }
    return rule;
}

// The outputs of wanted record j's probes within the request's outputs.
ProbeOutputs entry_outputs(const RecordsRequest* request, RecordsWork* work, int32_t j) {
    const int32_t first = request->probe_bounds[j];
    const ProbeOutputs* all = &request->out;
    for (int32_t k = 0; k < all->windows.window_count; ++k) {
        work->window_out[k] = all->windows.gc_out[k] + first;
    }
    int32_t* visited = all->windows.visited ? all->windows.visited + first : nullptr;
    return ProbeOutputs{{all->windows.window_count, all->windows.flanks, work->window_out,
                         all->windows.min_bases, visited},
                        all->fragment_gc + first, all->fragment_length + first};
}

// Wanted record j starts: its probes go to the streaming measurer, and to
// the gc5Base rows when the request has them. The gc5Base windows at the
// end of the set are not swept by the measurer: the rows give all their
// values. When no window is swept, the window values stay in probe order
// (visited, if any, as the caller set it: each probe in its own place).
// When the gc5Base values are all the request wants, the measurer only
// carries the letters to the rows: no window is swept and nothing counted.
bool begin_entry(const RecordsRequest* request, RecordsWork* work, int32_t j,
                 const ProbeSpans* spans, VectorLevel level, bool* laying_rows) {
    const ProbeOutputs out = entry_outputs(request, work, j);
    const int32_t rule = gc5base_rule(request);
    *laying_rows = spans->probe_count > 0 && rule > 0;
    const bool alone = *laying_rows && rule == 2;
    int32_t swept = alone ? 0 : out.windows.window_count;
    while (*laying_rows && swept > 0 && request->window_rules[swept - 1] != 0) --swept;
    if (!stream_measure_begin(work->stream, spans, &out.windows, swept, &work->fragments,
                              work->alphabet, level)) {
        return false;
    }
    if (alone) stream_measure_count_nothing(work->stream);
    return !*laying_rows || gc5base_stream_begin(&work->gc5base, spans, level, work->stream);
}

bool start_loading(Walk* w, const RecordsRequest* request, RecordsWork* work, int32_t wanted) {
    w->loading = wanted;
    const int32_t first = request->probe_bounds[wanted];
    const ProbeSpans spans = {request->probe_bounds[wanted + 1] - first,
                              request->probe_start + first, request->probe_end + first};
    if (!begin_entry(request, work, wanted, &spans, w->level, &w->laying_rows)) {
        return fail(work, records_no_memory, w->records);
    }
    return true;
}

bool append_letters(Walk* w, RecordsWork* work, const unsigned char* p, size_t n) {
    if (!w->laying_rows) {
        stream_measure_feed(work->stream, p, n);
    } else {
        // Loaded here, straight into the measurer's buffer, so that the
        // rows are laid from the letters while they are in cache.
        while (n > 0) {
            size_t room = 0, bytes = 0;
            char* at = stream_measure_room(work->stream, &room, &bytes);
            const size_t take = n < room ? n : room;
            bool overflow = false;
            const size_t got = load_letters(&w->kernels, p, take, at, bytes, &overflow);
            if (!gc5base_stream_feed(&work->gc5base, at, got)) {
                return fail(work, records_no_memory, w->records);
            }
            stream_measure_commit(work->stream, got);
            p += take;
            n -= take;
        }
    }
    if (stream_measure_letters(work->stream) > max_letters) {
        return fail(work, records_too_long, w->records);
    }
    return true;
}

// Wanted record j has ended: every measure written, the gc5Base windows
// (the span itself: flank 0, as the window pass sees it) over what the
// window pass left there, in the order it wrote them.
bool finish_entry(const RecordsRequest* request, RecordsWork* work, int32_t j, bool laying_rows) {
    const ProbeOutputs out = entry_outputs(request, work, j);
    if (!stream_measure_finish(work->stream, &out)) return false;
    if (!laying_rows) return true;
    if (!gc5base_stream_finish(&work->gc5base)) return false;
    const bool alone = gc5base_rule(request) == 2;
    for (int32_t k = 0; k < request->out.windows.window_count; ++k) {
        if (request->window_rules[k] != 0) {
            gc5base_stream_values(&work->gc5base, work->window_out[k], out.windows.visited);
        } else if (alone) {
            // Not measured: NaN, as for a window with no letters.
            const int32_t count = request->probe_bounds[j + 1] - request->probe_bounds[j];
            const double none = window_fraction(ClassCounts{0, 0}, 0);
            std::fill(work->window_out[k], work->window_out[k] + count, none);
        }
    }
    return true;
}

// The record in hand measured.
bool measure_stored(Walk* w, const RecordsRequest* request, RecordsWork* work) {
    const int32_t j = w->loading;
    w->loading = -1;
    request->record_letters[j] = (double)stream_measure_letters(work->stream);
    if (!finish_entry(request, work, j, w->laying_rows)) {
        return fail(work, records_no_memory, w->records);
    }
    ++w->measured;
    return true;
}

// The name of the record in hand (the last name met).
bool last_name_is(const RecordsWork* work, const char* wanted) {
    const int64_t length = record_name_length(&work->names, work->names.count - 1);
    return (int64_t)std::strlen(wanted) == length &&
           std::memcmp(work->names.text + work->names.text_used - length, wanted,
                       (size_t)length) == 0;
}

// or_sole: the file read as one record holds more, and is read on as a walk
// of records reads it. Its first record is kept when it is the wanted one
// and was read exactly as such a walk reads it (its first piece a whole
// header line). A first piece that is no header line holds text before the
// first header, or only blank lines; a header line longer than a first
// piece has the file read again as records from its start.
bool leave_sole(Walk* w, const RecordsRequest* request, RecordsWork* work) {
    w->sole = false;
    w->sole_many = true;
    if (!w->first_header) {
        if (w->first_text || w->has_lines) return fail(work, records_text_before, 0);
        --work->names.count;  // the empty name of the sole record
        w->records = 0;
        w->loading = -1;
        stream_measure_drop(work->stream);
        return true;
    }
    if (!w->first_clean) {
        w->restart = true;
        w->loading = -1;
        stream_measure_drop(work->stream);
        return false;
    }
    if (record_name_length(&work->names, work->names.count - 1) == 0) return fail(work, records_empty_name, 1);
    if (!w->has_lines) return fail(work, records_no_lines, 1);
    if (!last_name_is(work, request->record_names[0])) {
        w->loading = -1;
        stream_measure_drop(work->stream);
        return true;
    }
    return measure_stored(w, request, work);
}

// The record in hand has ended, at a header line or at the end of the file.
bool finish_record(Walk* w, const RecordsRequest* request, RecordsWork* work, bool at_end) {
    if (w->sole) {
        if (!at_end && request->or_sole) return leave_sole(w, request, work);
        if (!at_end) {
            // Not alone after all: nothing is measured.
            w->sole_many = true;
            w->loading = -1;
            stream_measure_drop(work->stream);
            return true;
        }
        return w->sole_many || w->loading < 0 || measure_stored(w, request, work);
    }
    if (!w->has_lines) return fail(work, records_no_lines, w->records);
    return w->loading < 0 || measure_stored(w, request, work);
}

// A header line has ended: the record's name is complete.
bool begin_record(Walk* w, const RecordsRequest* request, RecordsWork* work) {
    if (!record_names_end(&work->names)) return fail(work, records_no_memory, w->records);
    w->state = walk_body;
    w->has_lines = false;
    w->loading = -1;
    if (w->sole || w->sole_many) {
        if (!request->or_sole || w->sole) return true;
    }
    const int64_t length = record_name_length(&work->names, work->names.count - 1);
    if (length == 0) return fail(work, records_empty_name, w->records);
    const char* name = work->names.text + work->names.text_used - length;
    const int32_t j = wanted_lookup(work, request, name, (size_t)length);
    // A second record of a wanted name is not measured again; the caller
    // turns duplicate names down.
    if (j >= 0 && request->record_letters[j] < 0) return start_loading(w, request, work, j);
    return true;
}

// Header text p[0..n): the bytes before its first blank belong to the name.
// With `strict`, a NUL byte where the name would end is a failure: it would
// cut the name short without a word (a sole record's first line, which is
// discarded whole, is not strict).
bool take_name(Walk* w, RecordsWork* work, const unsigned char* p, size_t n, bool strict) {
    if (w->name_done) return true;
    size_t k = 0;
    while (k < n && !is_blank(p[k])) ++k;
    if (strict && k < n && p[k] == 0) return fail(work, records_nul_name, w->records);
    if (!record_names_append(&work->names, (const char*)p, k)) return fail(work, records_no_memory, w->records);
    if (k < n) w->name_done = true;
    return true;
}

// One block of the file. Returns false when the walk stops: on a failure, or
// when a record read from its offset has ended.
bool walk_block(Walk* w, const RecordsRequest* request, RecordsWork* work, const unsigned char* p,
                size_t n) {
    size_t i = 0;
    // A UTF-8 byte-order mark before the first header line is no text. (A
    // sole record's first piece keeps it: that piece is discarded whole.)
    const bool bom = w->at_file_start && n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
    w->at_file_start = false;
    if (bom && w->state == walk_preamble) {
        p += 3;
        n -= 3;
        if (n == 0) return true;
    }
    if (w->state == walk_first_piece) {
        // The name of a sole record, for messages: after a leading '>'.
        size_t from = 0;
        size_t mark = 0;
        if (!w->piece_started) {
            mark = bom ? 3 : 0;
            if (n > mark && p[mark] == '>') {
                from = mark + 1;
                w->first_header = true;
            } else {
                w->name_done = true;
            }
            w->piece_started = true;
        }
        i = skip_first_piece(&w->piece, p, n);
        if (i > mark && has_text(p + mark, i - mark)) w->first_text = true;
        if (i > from && !take_name(w, work, p + from, i - from, false)) return false;
        if (!w->piece.pending) {
            // The piece is a whole header line only when it ends one.
            w->first_clean = w->first_header && i > 0 && p[i - 1] == '\n';
            if (!begin_record(w, request, work) || !start_loading(w, request, work, 0)) return false;
        }
    }
    while (i < n) {
        if (w->state == walk_header) {
            const void* newline = std::memchr(p + i, '\n', n - i);
            const size_t end = newline ? (size_t)((const unsigned char*)newline - p) : n;
            if (!take_name(w, work, p + i, end - i, true)) return false;
            if (!newline) break;
            i = end + 1;
            if (!begin_record(w, request, work)) return false;
            continue;
        }
        const size_t at = find_header(p, i, n, w->previous);
        if (at > i) {
            if (w->state == walk_preamble) {
                if (has_text(p + i, at - i)) return fail(work, records_text_before, 0);
            } else {
                if (!w->has_lines) w->has_lines = has_text(p + i, at - i);
                if (w->loading >= 0 && !append_letters(w, work, p + i, at - i)) return false;
            }
        }
        if (at == n) break;
        // A header line starts at p[at].
        if (w->state == walk_body && !finish_record(w, request, work, false)) return false;
        ++w->records;
        w->state = walk_header;
        w->name_done = false;
        i = at + 1;
    }
    w->previous = p[n - 1];
    return true;
}

// The end of the file: the record in hand ends here.
bool walk_end(Walk* w, const RecordsRequest* request, RecordsWork* work) {
    switch (w->state) {
        case walk_first_piece:
            if (!begin_record(w, request, work) || !start_loading(w, request, work, 0)) return false;
            return finish_record(w, request, work, true);
        case walk_header:
            // A header line without a newline, and so without sequence lines.
            if (!begin_record(w, request, work)) return false;
            if (w->sole) return true;
            return fail(work, records_no_lines, w->records);
        case walk_body:
            return finish_record(w, request, work, true);
        case walk_preamble:
            return fail(work, records_no_header, 0);
    }
    return true;
}

// ---- .2bit records, stretch by stretch ----------------------------------------
//
// A wanted record of a .2bit file is streamed over the stretch of letters
// its probes need, which may be less than the record. The caller may list
// one record in several consecutive entries, each with its own probes
// (parallel processes each take the probes whose centres lie in a part of a
// long record). The stretch is chosen so that every measure is the one the
// whole record gives:
// - every probe window lies in it, or is cut by the record's end where the
//   stretch reaches that end;
// - it starts at the record's first letter, or at or before the start of
//   the last site occurrence that starts at or before the lowest probe
//   centre (so the left ends of all its probes' fragments are the record's);
// - it ends at the record's last letter, or once the measurer has passed,
//   judged in full, an occurrence after every probe centre.
// That last occurrence on the left is looked for before the stretch streams,
// in pieces read leftwards from the lowest centre. The letters are decoded
// straight into the measurer's buffer, and the probes are measured with
// their positions moved to the stretch: the windows, fragments and counts
// found there are those of the record, moved.

// Letters of a piece of the leftward site search.
constexpr int64_t search_letters = int64_t(1) << 16;
// Letters streamed between two progress checks, as many as the bytes of a
// FASTA block.
constexpr int64_t letters_per_check = int64_t(1) << 18;

bool twobit_fail(RecordsWork* work, TwoBitFailure t, int64_t k) {
    work->twobit_failure = t;
    return fail(work, t == twobit_no_memory ? records_no_memory : records_twobit, k + 1);
}

// In *found, the start (1-based) of the last site occurrence of record k
// that starts at or before centre, or 0 when there is none. Occurrences are
// judged on the letters of the record. Returns false on a failure, set in
// work.
bool last_site_before(const RecordsRequest* request, RecordsWork* work, int64_t k,
                      const TwoBitRecord* record, int64_t centre, int64_t longest,
                      VectorLevel level, int64_t* found) {
    const FragmentWork* fragments = &work->fragments;
    const size_t need = (size_t)(search_letters + longest + 2);
    if (need > work->buffer_capacity) {
        std::free(work->buffer);
        work->buffer_capacity = 0;
        work->buffer = (char*)std::malloc(need);
        if (!work->buffer) return twobit_fail(work, twobit_no_memory, k);
        work->buffer_capacity = need;
    }
    *found = 0;
    for (int64_t last = std::min<int64_t>(centre, record->length); last >= 1;) {
        // Starts from..last, with the letters a pattern starting at last
        // holds.
        const int64_t from = std::max<int64_t>(last - search_letters + 1, 1);
        const int64_t to = std::min<int64_t>(last + longest - 1, record->length);
        TwoBitLetters cursor;
        twobit_letters_begin(&work->twobit, record, from - 1, &cursor);
        const TwoBitFailure t = twobit_letters_read(&work->twobit, record, &cursor,
                                                    work->buffer + 1, (size_t)(to - from + 1),
                                                    level);
        if (t != twobit_ok) return twobit_fail(work, t, k);
        work->buffer[0] = '-';
        work->buffer[to - from + 2] = '\0';
        const GenomeSequence piece = {work->buffer, (int32_t)(to - from + 1)};
        const int32_t at = find_site(fragments->patterns, fragments->pattern_count, &piece,
                                     (int32_t)(last - from + 1), 0, -1);
        if (at != 0) {
            *found = at + from - 1;
            return true;
        }
        last = from - 1;
        if (!walk_step(request, work, k + 1)) return false;
    }
    return true;
}

// Wanted entry j, record k of the file, measured over the stretch its probes
// need (see above). Returns false on a failure, set in work.
bool measure_twobit_entry(Walk* w, const RecordsRequest* request, RecordsWork* work, int64_t k,
                          const TwoBitRecord* record, int32_t j) {
    const int64_t length = record->length;
    const int32_t first = request->probe_bounds[j];
    const int32_t count = request->probe_bounds[j + 1] - first;
    const int32_t* start = request->probe_start + first;
    const int32_t* end = request->probe_end + first;
    const FragmentWork* fragments = &work->fragments;
    int64_t longest = 0;
    bool sites = false;  // a pattern can occur in the record
    for (int32_t p = 0; p < fragments->pattern_count; ++p) {
        const int64_t bases = fragments->patterns[p].base_count;
        longest = std::max(longest, bases);
        sites = sites || (bases > 0 && bases <= length);
    }
    int64_t flank = 0;
    for (int32_t f = 0; f < request->out.windows.window_count; ++f) {
        flank = std::max<int64_t>(flank, request->out.windows.flanks[f]);
    }
    int64_t low = INT64_MAX, high = INT64_MIN, centre_low = INT64_MAX, centre_high = -1;
    for (int32_t i = 0; i < count; ++i) {
        low = std::min<int64_t>(low, std::min(start[i], end[i]));
        high = std::max<int64_t>(high, std::max(start[i], end[i]));
        const int64_t centre = ((int64_t)start[i] + end[i]) / 2;  // as the fragment pass has it
        if (centre >= 0 && centre <= length) {
            centre_low = std::min(centre_low, centre);
            centre_high = std::max(centre_high, centre);
        }
    }
    const bool centred = centre_high >= 0;  // a probe has a fragment
    int64_t from = std::min(std::max<int64_t>(low - flank, 1), std::max<int64_t>(length, 1));
    int64_t to = std::max<int64_t>(std::min(high + flank, length), 1);
    // gc5Base rows are laid from the record's first letter; without sites
    // every fragment is the whole record.
    if ((centred && !sites) || length == 0 || gc5base_rule(request) > 0) {
        from = 1;
        to = length;
    }
    if (centred && sites && from > 1) {
        int64_t site = 0;
        if (!last_site_before(request, work, k, record, centre_low, longest, w->level, &site)) {
            return false;
        }
        from = site > 0 ? std::min(from, site) : 1;
    }
    const int64_t shift = from - 1;
    if (shift > 0) {
        // Every probe position lies at or after the stretch's first letter.
        if ((size_t)count > work->moved_capacity) {
            std::free(work->moved);
            work->moved_capacity = 0;
            work->moved = (int32_t*)std::malloc(2 * sizeof(int32_t) * (size_t)count);
            if (!work->moved) return fail(work, records_no_memory, k + 1);
            work->moved_capacity = (size_t)count;
        }
        for (int32_t i = 0; i < count; ++i) {
            work->moved[i] = (int32_t)(start[i] - shift);
            work->moved[count + i] = (int32_t)(end[i] - shift);
        }
        start = work->moved;
        end = work->moved + count;
    }
    const ProbeSpans spans = {count, start, end};
    bool laying_rows = false;
    if (!begin_entry(request, work, j, &spans, w->level, &laying_rows)) {
        return fail(work, records_no_memory, k + 1);
    }
    // The stretch streams until its windows are passed and every fragment
    // is settled, or the record ends.
    TwoBitLetters cursor;
    twobit_letters_begin(&work->twobit, record, shift, &cursor);
    const bool fragments_open = centred && sites;
    int64_t next_check = shift + letters_per_check;
    for (int64_t next = shift; next < length;) {
        if (next >= next_check) {
            next_check = next + letters_per_check;
            if (!walk_step(request, work, k + 1)) return false;
        }
        if (next >= to && (!fragments_open || stream_measure_settled(work->stream))) break;
        size_t room = 0, bytes = 0;
        char* at = stream_measure_room(work->stream, &room, &bytes);
        const size_t n = (size_t)std::min<int64_t>((int64_t)room, length - next);
        const TwoBitFailure t =
            twobit_letters_read(&work->twobit, record, &cursor, at, n, w->level);
        if (t != twobit_ok) {
            stream_measure_drop(work->stream);
            return twobit_fail(work, t, k);
        }
        if (laying_rows && !gc5base_stream_feed(&work->gc5base, at, n)) {
            return fail(work, records_no_memory, k + 1);
        }
        stream_measure_commit(work->stream, n);
        next += (int64_t)n;
    }
    if (!finish_entry(request, work, j, laying_rows)) return fail(work, records_no_memory, k + 1);
    request->record_letters[j] = (double)length;
    return true;
}

// The records of a .2bit file, in the order of its index: each wanted entry
// with probes is read from its record's offset, over the stretch it needs,
// and streams through the measurer as a FASTA record does; one
// without probes has only its length read.
void walk_twobit(Walk* w, const RecordsRequest* request, RecordsWork* work) {
    TwoBitFile* file = &work->twobit;
    const RecordNames* names = &work->names;
    if ((request->sole || request->or_sole) && file->record_count == 0) {
        work->twobit_failure = twobit_no_records;
        fail(work, records_twobit, 0);
        return;
    }
    for (int64_t k = 0; k < file->record_count; ++k) {
        int32_t j = -1;
        const bool sole = request->sole || (request->or_sole && file->record_count == 1);
        if (sole) {
            // The file's one record, whatever its name; with sole, a file of
            // more is measured not at all.
            if (file->record_count == 1) j = 0;
        } else {
            j = wanted_lookup(work, request, names->text + record_name_from(names, k),
                              (size_t)record_name_length(names, k));
        }
        // A second record of a wanted name is not measured again; the caller
        // turns duplicate names down.
        if (j < 0 || request->record_letters[j] >= 0) continue;
        // The consecutive entries that list the record.
        int32_t entries = 1;
        if (!sole) {
            const char* name = request->record_names[j];
            while (j > 0 && std::strcmp(request->record_names[j - 1], name) == 0) --j;
            while (j + entries < request->record_count &&
                   std::strcmp(request->record_names[j + entries], name) == 0) {
                ++entries;
            }
        }
        w->records = k + 1;
        TwoBitRecord record;
        const TwoBitFailure t = twobit_record_open(file, k, &record);
        if (t != twobit_ok) {
            work->twobit_failure = t;
            fail(work, t == twobit_no_memory ? records_no_memory : records_twobit, k + 1);
            return;
        }
        for (int32_t e = j; e < j + entries; ++e) {
            if (request->probe_bounds[e + 1] == request->probe_bounds[e]) {
                request->record_letters[e] = record.length;
            } else if (!measure_twobit_entry(w, request, work, k, &record, e)) {
                return;
            }
        }
        ++w->measured;
        if (request->on_progress && w->measured > w->reported) {
            w->reported = w->measured;
            request->on_progress(request->progress_data, w->measured);
        }
    }
}

// Reads blocks until the end of the file (or of the byte range) or until
// the walk stops.
bool walk_file(Walk* w, const RecordsRequest* request, RecordsWork* work) {
    for (;;) {
        long got = reader_next(&work->reader);
        if (got < 0) {
            work->sequence_status = sequence_read_failed;
            return fail(work, records_sequence, w->records);
        }
        if (request->span_end > 0 && w->position + got > request->span_end) {
            got = (long)(request->span_end - w->position);
        }
        w->position += got;
        if (got == 0) return walk_end(w, request, work);
        if (!walk_block(w, request, work, work->reader.block, (size_t)got)) {
            return work->failure == records_ok;
        }
        if (request->on_progress && w->measured > w->reported) {
            w->reported = w->measured;
            request->on_progress(request->progress_data, w->measured);
        }
        if (!walk_step(request, work, w->records)) return false;
    }
}

// A fresh walk from the start of the file (or of the byte range).
void walk_begin(Walk* w, const RecordsRequest* request, RecordsWork* work) {
    std::memset(w, 0, sizeof *w);
    w->previous = '\n';
    w->loading = -1;
    w->level = vector_level_detect();
    letter_kernels_init(&w->kernels, work->alphabet, w->level);
    w->piece = first_piece_new();
    w->position = request->span_from;
    w->at_file_start = request->span_from == 0;
    w->sole = request->sole || request->or_sole;
    if (w->sole) {
        w->state = walk_first_piece;
        w->records = 1;
    } else {
        w->state = walk_preamble;
    }
}

}  // namespace

bool measure_loaded_sequence(FragmentWork* work, const GcIndex* index,
                             const GenomeSequence* genome, const ProbeSpans* spans,
                             const ProbeOutputs* out, int32_t first_centre) {
    std::free(work->sort_keys);
    work->sort_keys = nullptr;
    std::free(work->chunk_bits);
    work->chunk_bits = nullptr;
    const int32_t genome_length = genome->genome_length;
    // Probes are visited by centre so that neighbouring probes read
    // neighbouring stretches of the genome; each result still goes to the
    // probe's own element.
    if (!order_probes_by_centre(work, spans, genome_length, first_centre)) return false;
    // The window pass borrows the sort's scratch buffer (without it, it
    // stores straight to probe order); held in work, it is released however
    // the call ends.
    work->sort_scratch = (uint64_t*)std::malloc(sizeof(uint64_t) * (size_t)spans->probe_count);
    probe_windows_gc(&out->windows, index, genome, spans, work->sort_keys, work->sort_scratch);
    std::free(work->sort_scratch);
    work->sort_scratch = nullptr;
    return fragment_measures(out->fragment_gc, out->fragment_length, work, index, genome,
                             genome_length, spans);
}

void records_work_init(RecordsWork* work) {
    std::memset(work, 0, sizeof *work);
    work->alphabet = nullptr;
    reader_init(&work->reader);
    fragment_work_init(&work->fragments);
    gc5base_stream_init(&work->gc5base);
    twobit_init(&work->twobit);
    work->failure = records_ok;
    work->sequence_status = sequence_ok;
    work->twobit_failure = twobit_ok;
}

void records_work_free(RecordsWork* work) {
    alphabet_free(&work->alphabet);
    reader_close(&work->reader);
    twobit_close(&work->twobit);
    std::free(work->buffer);
    work->buffer = nullptr;
    work->buffer_capacity = 0;
    fragment_work_free(&work->fragments);
    record_names_free(&work->names);
    std::free(work->wanted_slots);
    work->wanted_slots = nullptr;
    work->wanted_slot_count = 0;
    std::free(work->window_out);
    work->window_out = nullptr;
    std::free(work->moved);
    work->moved = nullptr;
    work->moved_capacity = 0;
    gc5base_stream_free(&work->gc5base);
    if (work->stream) stream_measure_free(work->stream);
    std::free(work->stream);
    work->stream = nullptr;
}

void measure_records(const RecordsRequest* request, RecordsWork* work) {
    if (request->wanted_only) {
        for (int32_t e = 0; e < request->wanted_only_count; ++e) {
            request->record_letters[request->wanted_only[e]] = -1;
        }
    } else {
        for (int32_t j = 0; j < request->record_count; ++j) request->record_letters[j] = -1;
    }

    const int32_t windows = request->out.windows.window_count;
    work->window_out = (double**)std::calloc(windows > 0 ? (size_t)windows : 1, sizeof(double*));
    work->stream = (StreamMeasure*)std::malloc(sizeof(StreamMeasure));
    if (work->stream) stream_measure_init(work->stream);
    if (!work->window_out || !work->stream || (!request->sole && !wanted_table_build(work, request))) {
        fail(work, records_no_memory, 0);
        return;
    }
    bool twobit = false;
    const TwoBitFailure t = twobit_open(&work->twobit, request->path, &work->names, &twobit);
    if (t != twobit_ok) {
        work->twobit_failure = t;
        fail(work, t == twobit_no_memory ? records_no_memory : records_twobit,
             work->twobit.failure_record);
        twobit_close(&work->twobit);
        return;
    }
    if (twobit) {
        Walk w;
        walk_begin(&w, request, work);
        walk_twobit(&w, request, work);
        twobit_close(&work->twobit);
        return;
    }
    SequenceStatus opened = reader_open(&work->reader, request->path);
    if (opened == sequence_ok && request->span_from > 0) {
        opened = reader_seek(&work->reader, request->span_from);
    }
    if (opened != sequence_ok) {
        work->sequence_status = opened;
        fail(work, records_sequence, 0);
        return;
    }
    // Decoded on threads where it can be: the blocks are the same either way.
    if (request->threads > 1) reader_start_threads(&work->reader, request->threads);
    Walk w;
    walk_begin(&w, request, work);
    walk_file(&w, request, work);
    if (w.restart && work->failure == records_ok) {
        // or_sole on a file of many records whose first line is no plain
        // header line: walked again from the start, as records.
        reader_close(&work->reader);
        work->names.count = 0;
        work->names.text_used = 0;
        request->record_letters[0] = -1;
        opened = reader_open(&work->reader, request->path);
        if (opened != sequence_ok) {
            work->sequence_status = opened;
            fail(work, records_sequence, 0);
            return;
        }
        if (request->threads > 1) reader_start_threads(&work->reader, request->threads);
        walk_begin(&w, request, work);
        w.sole = false;
        w.sole_many = true;
        w.state = walk_preamble;
        w.records = 0;
        walk_file(&w, request, work);
    }
    reader_close(&work->reader);
}
