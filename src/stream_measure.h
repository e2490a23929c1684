// The streaming measurer: the probes of one record measured while its
// letters pass through a buffer of a fixed, cache-sized length, so that a
// record's letters are never held whole.
//
// Nothing here holds anything with a destructor, and nothing calls the host:
// the caller owns the StreamMeasure and releases it however its walk ends.
#ifndef BRANTOC_STREAM_MEASURE_H
#define BRANTOC_STREAM_MEASURE_H

#include "measure.h"

// Starts judged by one call of site_occurrences, at most: 65,536.
constexpr int32_t site_scan_starts = int32_t(1) << 16;

// The site occurrences whose start lies in 1..stop - 1 (at most
// site_scan_starts of them) of bytes, which holds '-', letter_count letters
// and a NUL: starts[k] is the start of the k-th in position order and
// which[k] the pattern that occurs there (the first in pattern order when
// several do). An occurrence is judged on the letters up to the NUL, as the
// fragment sweep judges it. bits holds site_scan_starts / 64 + 1 words of
// scratch; starts and which room for stop - 1 entries. Returns the count.
//
// filter holds the site filter between calls: it is built again only when
// the patterns that fit letter_count change (set usable to -1 before the
// first call).
constexpr size_t site_filter_bytes = 256;
struct SiteFilter {
    int32_t usable;  // patterns the filter was built for, or -1
    bool grouped;
    alignas(16) unsigned char group[site_filter_bytes];
};
int32_t site_occurrences(const SitePattern* patterns, int32_t pattern_count, VectorLevel level,
                         const char* bytes, int32_t letter_count, int32_t stop, uint64_t* bits,
                         int32_t* starts, int32_t* which, SiteFilter* filter);

// Sorts n keys by their high 32 bits, stably; scratch holds n more.
void sort_by_high_word(uint64_t* keys, uint64_t* scratch, int32_t n);

// A window's GC fraction from its class counts, under the min_bases rule of
// the window pass (NaN for fewer letters of the two classes than min_bases,
// and for none).
double window_fraction(ClassCounts counts, int32_t min_bases);

// A probe's start and end.
struct RankSpan {
    int32_t start;
    int32_t end;
};

// Everything the measurer holds. The letter buffer and the scratch of the
// site scan are taken once and serve record after record; the per-record
// tables hold a few words per probe and window.
struct StreamMeasure {
    // The record's windows and sites (borrowed from the caller).
    int32_t probe_count;
    int32_t window_count;
    const int32_t* flanks;
    const SitePattern* patterns;
    int32_t pattern_count;
    int32_t keep;  // letters kept across a segment's end: the longest pattern less one
    VectorLevel level;
    LetterKernels kernels;
    bool measuring;  // the record has probes
    bool counting;   // the letters' classes are counted (else only their number)
    // The letter buffer: letters[0] stands before the first letter held,
    // letters[1..held] are the record's letters base + 1 .. base + held.
    char* letters;
    size_t capacity;
    int32_t held;
    int64_t base;
    ClassCounts base_counts;  // GC- and AT-class letters among the first base
    // Per 64 letters of the buffer: class bits, and the counts before them.
    uint64_t* gc_bits;
    uint64_t* at_bits;
    ClassCounts* word_counts;
    // Site scan scratch, and its filter.
    SiteFilter filter;
    uint64_t* site_bits;
    int32_t* site_starts;
    int32_t* site_which;
    // Per probe, by its rank in centre order (order.sort_keys): its start
    // and end, and its fragment's measures.
    RankSpan* spans;
    double* fragment_gc;
    int32_t* fragment_length;
    // The window sweep: ranks by start and by end, and per window the next
    // of each order whose bound is still ahead. Each window value goes
    // straight to its output cell (window_out[k] at the probe's index, or at
    // its rank with by_rank), which holds the counts before the window's
    // first letter from its low bound to its high one.
    int32_t* by_start;
    int32_t* by_end;
    int32_t* next_low;
    int32_t* next_high;
    double* const* window_out;
    int32_t min_bases;
    bool by_rank;   // the caller takes the values in visiting order
    bool in_order;  // the ranks are in start and in end order already
    bool written;   // a pass wrote window cells of the record in hand
    // The fragment sweep over the probes in centre order (order.sort_keys).
    FragmentWork order;
    int32_t settled;
    int32_t placed;
    int64_t left_end;          // first position after the last cut passed, or 0
    ClassCounts left_counts;   // class letters before left_end
};

void stream_measure_init(StreamMeasure* s);
void stream_measure_free(StreamMeasure* s);
// Starts a record whose probes are spans (positions on the record), with
// the first window_count windows of windows (flanks[k] each side; 0 for the
// span itself; the outputs of the record's probes) and the parsed sites of
// fragments. The window outputs hold intermediate values until
// stream_measure_finish; a record dropped, or left for the next begin,
// leaves them at an empty window's value (0 / 0). Returns false when memory
// cannot be had.
bool stream_measure_begin(StreamMeasure* s, const ProbeSpans* spans,
                          const ProbeWindowSet* windows, int32_t window_count,
                          const FragmentWork* fragments, const NucleotideAlphabet* alphabet,
                          VectorLevel level);
// After stream_measure_begin with no windows: the record's letters are only
// numbered, not measured; every fragment is NA (for a caller that reads
// nothing but the letters, which it takes from the buffer as they pass).
void stream_measure_count_nothing(StreamMeasure* s);
// After stream_measure_begin with probes: keys[q] for the q-th probe in
// start order, its start (sign bit flipped) << 32 | its index in spans, so
// that the keys ascend (probes of one start in any order).
void stream_measure_start_keys(const StreamMeasure* s, uint64_t* keys);
// The raw bytes data[0..n) of the record's lines: its letters are taken
// (members of the alphabet, upper case) and measured as they pass.
void stream_measure_feed(StreamMeasure* s, const unsigned char* data, size_t n);
// Letters the caller loads or decodes itself, straight into the buffer:
// where the next letter goes, and in *letters how many may go there (at
// least one) before stream_measure_commit, in *bytes how many bytes the
// buffer has from there. Letters are upper-case members of the alphabet.
char* stream_measure_room(StreamMeasure* s, size_t* letters, size_t* bytes);
// The next n letters, written at the room (n at most its letters), taken and
// measured.
void stream_measure_commit(StreamMeasure* s, size_t n);
// Every probe whose centre lies on the letters so far has its fragment
// settled: a site after its centre has been passed.
bool stream_measure_settled(const StreamMeasure* s);
// Letters of the record so far.
int64_t stream_measure_letters(const StreamMeasure* s);
// The record has ended: every measure written, the fragments to out
// (positions of the record's probes), the windows to the outputs begin was
// given (with out->windows.visited, in the order the window pass visits the
// probes, and visited as it has it). Returns false when memory cannot be had.
bool stream_measure_finish(StreamMeasure* s, const ProbeOutputs* out);
// Drops the record in hand, measuring nothing.
void stream_measure_drop(StreamMeasure* s);

#endif
