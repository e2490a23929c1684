// The streaming measurer. A record's letters arrive in pieces and pass
// through one buffer of a segment's length (65,536 letters) and the longest
// site less one; each time it is full, the segment is measured and dropped,
// and the last few letters, which a site starting near its end still needs,
// move to its front.
//
// Nothing is indexed. Every measure is a difference of cumulative class
// counts (GC class C, G, S; AT class A, T, W) taken at a few positions:
// - a window's counts are those through its last letter less those before
//   its first. The bounds are visited in position order as the letters pass:
//   the probes ordered once by start and once by end give, for every flank,
//   the bounds of its windows' first and last letters in order.
// - a fragment runs from the cut of the last site occurrence that starts at
//   or before the probe's centre to the letter before the cut of the first
//   that starts after it. Occurrences are found segment by segment, and the
//   probes, in centre order, are settled as the occurrences pass them, with
//   the counts before each cut.
// Counts are exact integers, so every quotient is the one a count letter by
// letter gives, to the last bit. A window is cut to the record once its
// length is known, at its end; until then the counts at a bound past the
// letters seen wait for it.
#include "stream_measure.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRANTOC_X86 1
#endif

namespace {

constexpr int32_t segment_letters = site_scan_starts;
constexpr size_t piece_bytes = size_t(1) << 16;  // raw bytes loaded at once for a bare count
// Past the letters held: the NUL, and room for the class pass to read whole
// 64-letter words.
constexpr size_t buffer_spare = 160;

struct ClassBits {
    unsigned char of[256];  // 1: GC class, 2: AT class
};

constexpr ClassBits make_class_bits() {
    ClassBits t{};
    t.of[(unsigned char)'C'] = t.of[(unsigned char)'G'] = t.of[(unsigned char)'S'] = 1;
    t.of[(unsigned char)'A'] = t.of[(unsigned char)'T'] = t.of[(unsigned char)'W'] = 2;
    return t;
}

constexpr ClassBits class_bits = make_class_bits();

// Inline, with no instruction a CPU may lack: the count of the bound and cut
// look-ups, which run on every kernel set.
inline int popcount64(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (int)((v * 0x0101010101010101ULL) >> 56);
}

inline ClassCounts add_counts(ClassCounts a, ClassCounts b) {
    return ClassCounts{a.gc + b.gc, a.at + b.at};
}

inline ClassCounts less_counts(ClassCounts a, ClassCounts b) {
    return ClassCounts{a.gc - b.gc, a.at - b.at};
}

// Class bits of bytes[0..64 * words) and the counts before each word.
void class_words_portable(const unsigned char* bytes, int32_t words, uint64_t* gc, uint64_t* at,
                          ClassCounts* before) {
    ClassCounts running = {0, 0};
    for (int32_t w = 0; w < words; ++w) {
        const unsigned char* p = bytes + 64 * (size_t)w;
        uint64_t g = 0, a = 0;
        for (int j = 0; j < 64; ++j) {
            const unsigned c = class_bits.of[p[j]];
            g |= (uint64_t)(c & 1) << j;
            a |= (uint64_t)(c >> 1) << j;
        }
        gc[w] = g;
        at[w] = a;
        before[w] = running;
        running.gc += (uint32_t)popcount64(g);
        running.at += (uint32_t)popcount64(a);
    }
    before[words] = running;
}

#ifdef BRANTOC_X86
__attribute__((target("avx2,popcnt"))) inline uint32_t class_mask32(__m256i x, __m256i a,
                                                                    __m256i b, __m256i c) {
    const __m256i m = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, a),
                                                      _mm256_cmpeq_epi8(x, b)),
                                      _mm256_cmpeq_epi8(x, c));
    return (uint32_t)_mm256_movemask_epi8(m);
}

__attribute__((target("avx2,popcnt"))) void class_words_avx2(const unsigned char* bytes,
                                                             int32_t words, uint64_t* gc,
                                                             uint64_t* at, ClassCounts* before) {
    const __m256i c = _mm256_set1_epi8('C'), g = _mm256_set1_epi8('G'), s = _mm256_set1_epi8('S');
    const __m256i a = _mm256_set1_epi8('A'), t = _mm256_set1_epi8('T'), w_ = _mm256_set1_epi8('W');
    ClassCounts running = {0, 0};
    for (int32_t w = 0; w < words; ++w) {
        const unsigned char* p = bytes + 64 * (size_t)w;
        const __m256i lo = _mm256_loadu_si256((const __m256i*)p);
        const __m256i hi = _mm256_loadu_si256((const __m256i*)(p + 32));
        const uint64_t gw = (uint64_t)class_mask32(lo, c, g, s) |
                            ((uint64_t)class_mask32(hi, c, g, s) << 32);
        const uint64_t aw = (uint64_t)class_mask32(lo, a, t, w_) |
                            ((uint64_t)class_mask32(hi, a, t, w_) << 32);
        gc[w] = gw;
        at[w] = aw;
        before[w] = running;
        running.gc += (uint32_t)_mm_popcnt_u64(gw);
        running.at += (uint32_t)_mm_popcnt_u64(aw);
    }
    before[words] = running;
}
#endif

// Class letters among letters[1..m] of the buffer (m at most held).
inline ClassCounts held_prefix(const StreamMeasure* s, int32_t m) {
    const int32_t w = m >> 6;
    const uint64_t keep = (uint64_t(1) << (m & 63)) - 1;
    const ClassCounts before = s->word_counts[w];
    return ClassCounts{before.gc + (uint32_t)popcount64(s->gc_bits[w] & keep),
                       before.at + (uint32_t)popcount64(s->at_bits[w] & keep)};
}

// Settles every probe whose centre lies before start: its fragment ends
// before cut, whose counts before it are at_cut.
void settle_before(StreamMeasure* s, int64_t start, int64_t cut, ClassCounts at_cut) {
    const uint64_t* keys = s->order.sort_keys;
    while (s->settled < s->placed && (int64_t)(keys[s->settled] >> 32) < start) {
        const int32_t r = s->settled;
        const int64_t length = cut - s->left_end;
        s->fragment_length[r] = (int32_t)length;
        s->fragment_gc[r] = window_fraction(
            length > 0 ? less_counts(at_cut, s->left_counts) : ClassCounts{0, 0}, 0);
        ++s->settled;
    }
}

// A window's fraction under the min_bases rule. A window with letters
// enough is the quotient itself, inline; the others go through
// window_fraction, whose 0 / 0 the platform's division gives.
inline double fraction_of(ClassCounts counts, uint32_t min_bases) {
    const uint32_t letters = counts.gc + counts.at;
    if (letters == 0 || letters < min_bases) return window_fraction(counts, (int32_t)min_bases);
    return (double)counts.gc / ((double)counts.at + (double)counts.gc);
}

// The fractions of cells[0..m), each holding a window's class counts: an
// empty window's value (0 / 0, from window_fraction) for fewer letters than
// floor (min_bases, and at least 1), else the quotient. The letters of a
// window are a whole number below 2^31, exact as doubles and as their sum,
// so a quotient is the one fraction_of gives, however many go at once.
inline void fractions_portable(double* cells, int32_t m, uint32_t floor, double empty) {
    for (int32_t j = 0; j < m; ++j) {
        ClassCounts c;
        std::memcpy(&c, cells + j, sizeof c);
        cells[j] = c.gc + c.at < floor ? empty : (double)c.gc / ((double)c.at + (double)c.gc);
    }
}

struct PortableKernels {
    int count(uint64_t v) const { return popcount64(v); }
    void fractions(double* cells, int32_t m, uint32_t floor, double empty) const {
        fractions_portable(cells, m, floor, empty);
    }
};

#ifdef BRANTOC_X86
struct Avx2Kernels {
    __attribute__((target("avx2,popcnt"))) int count(uint64_t v) const {
        return (int)_mm_popcnt_u64(v);
    }
    __attribute__((target("avx2,popcnt"))) void fractions(double* cells, int32_t m,
                                                          uint32_t floor, double empty) const {
        const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        const __m128i least = _mm_set1_epi32((int32_t)floor);
        const __m256d emptyv = _mm256_set1_pd(empty);
        int32_t j = 0;
        for (; j + 4 <= m; j += 4) {
            // gc of the four in the low half, at in the high one.
            const __m256i v = _mm256_permutevar8x32_epi32(
                _mm256_loadu_si256((const __m256i*)(const void*)(cells + j)), pick);
            const __m128i gc = _mm256_castsi256_si128(v);
            const __m128i letters = _mm_add_epi32(gc, _mm256_extracti128_si256(v, 1));
            const __m256d q = _mm256_div_pd(_mm256_cvtepi32_pd(gc), _mm256_cvtepi32_pd(letters));
            const __m256d few =
                _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpgt_epi32(least, letters)));
            _mm256_storeu_pd(cells + j, _mm256_blendv_pd(q, emptyv, few));
        }
        fractions_portable(cells + j, m - j, floor, empty);
    }
};
#endif

// Every window bound up to last (at_end: every one left, past the record's
// last letter, which is last). A window's low bound comes before its high
// one, so its output cell holds the counts before its first letter until
// its last letter passes, and then its fraction. A window whose low bound
// lies past its high one is empty: only its high bound writes it.
//
// With the probes in order and the values by rank, the windows ending in a
// segment are consecutive cells: they get their counts, and their
// fractions all together after.
template <bool at_end, bool by_rank, bool in_order, typename Kernels>
__attribute__((always_inline)) inline void bounds_loop(StreamMeasure* s, int64_t last,
                                                       Kernels kernels) {
    constexpr bool together = in_order && by_rank && !at_end;
    const int32_t n = s->probe_count;
    // The buffer's state in locals: the stores to the output cells may
    // alias anything.
    const int64_t base = s->base;
    const ClassCounts base_counts = s->base_counts;
    const uint64_t* gc_bits = s->gc_bits;
    const uint64_t* at_bits = s->at_bits;
    const ClassCounts* word_counts = s->word_counts;
    const RankSpan* spans = s->spans;
    const int32_t* by_start = s->by_start;
    const int32_t* by_end = s->by_end;
    const uint64_t* keys = s->order.sort_keys;
    const uint32_t min_bases = s->min_bases > 0 ? (uint32_t)s->min_bases : 0;
    const double empty = together ? window_fraction(ClassCounts{0, 0}, 0) : 0.0;
    // Class letters among the record's first q letters, for q at most the
    // last letter of the segment (q <= base: those before the buffer).
    auto through = [&](int64_t q) {
        const int64_t m = q - base;
        if (at_end || m <= 0) return base_counts;
        const int32_t w = (int32_t)(m >> 6);
        const uint64_t keep = (uint64_t(1) << (m & 63)) - 1;
        const ClassCounts before = word_counts[w];
        return ClassCounts{base_counts.gc + before.gc + (uint32_t)kernels.count(gc_bits[w] & keep),
                           base_counts.at + before.at + (uint32_t)kernels.count(at_bits[w] & keep)};
    };
    for (int32_t k = 0; k < s->window_count; ++k) {
        const int64_t flank = s->flanks[k];
        double* column = s->window_out[k];
        int32_t next = s->next_low[k];
        for (; next < n; ++next) {
            const int32_t r = in_order ? next : by_start[next];
            const RankSpan span = spans[r];
            const int64_t q = (int64_t)span.start - flank - 1;
            if (!at_end && q > last) break;
            if (q > (int64_t)span.end + flank) continue;
            const ClassCounts low = through(q);
            std::memcpy(column + (by_rank ? (uint32_t)r : (uint32_t)keys[r]), &low, sizeof low);
        }
        s->next_low[k] = next;
        next = s->next_high[k];
        const int32_t first_high = next;
        for (; next < n; ++next) {
            const int32_t r = in_order ? next : by_end[next];
            const RankSpan span = spans[r];
            const int64_t q = (int64_t)span.end + flank;
            if (!at_end && q > last) break;
            // The window cut to the record: before its end, q <= last.
            const int64_t from = std::max<int64_t>((int64_t)span.start - flank, 1);
            const int64_t to = std::min<int64_t>(q, last);
            double* cell = column + (by_rank ? (uint32_t)r : (uint32_t)keys[r]);
            ClassCounts counts = {0, 0};
            if (from <= to) {
                ClassCounts low;
                std::memcpy(&low, cell, sizeof low);
                counts = less_counts(through(q), low);
            }
            if (together) {
                std::memcpy(cell, &counts, sizeof counts);
            } else {
                *cell = fraction_of(counts, min_bases);
            }
        }
        if (together) {
            kernels.fractions(column + first_high, next - first_high,
                              min_bases > 0 ? min_bases : 1, empty);
        }
        s->next_high[k] = next;
    }
}

template <typename Kernels>
__attribute__((always_inline)) inline void bounds_of(StreamMeasure* s, int64_t last, bool at_end,
                                                     Kernels kernels) {
    // At the record's end, once, the ranks are always taken through the
    // start and end orders; during it, straight when those are the ranks.
    if (at_end) {
        if (s->by_rank) bounds_loop<true, true, false>(s, last, kernels);
        else bounds_loop<true, false, false>(s, last, kernels);
    } else if (s->in_order) {
        if (s->by_rank) bounds_loop<false, true, true>(s, last, kernels);
        else bounds_loop<false, false, true>(s, last, kernels);
    } else {
        if (s->by_rank) bounds_loop<false, true, false>(s, last, kernels);
        else bounds_loop<false, false, false>(s, last, kernels);
    }
}

void bounds_portable(StreamMeasure* s, int64_t last, bool at_end) {
    bounds_of(s, last, at_end, PortableKernels());
}

#ifdef BRANTOC_X86
__attribute__((target("avx2,popcnt"), flatten)) void bounds_avx2(StreamMeasure* s, int64_t last,
                                                                   bool at_end) {
    bounds_of(s, last, at_end, Avx2Kernels());
}
#endif

void pass_bounds(StreamMeasure* s, int64_t last, bool at_end) {
    s->written = true;
#ifdef BRANTOC_X86
    if (s->level == vector_avx2) {
        bounds_avx2(s, last, at_end);
        return;
    }
#endif
    bounds_portable(s, last, at_end);
}

// The window cells of the record in hand, when a pass wrote them, back to
// an empty window's value (0 / 0), the value they hold before a record is
// measured.
void blank_windows(StreamMeasure* s) {
    if (!s->written) return;
    s->written = false;
    const double empty = window_fraction(ClassCounts{0, 0}, 0);
    for (int32_t k = 0; k < s->window_count; ++k) {
        double* column = s->window_out[k];
        for (int32_t r = 0; r < s->probe_count; ++r) column[r] = empty;
    }
}

// Measures letters 1..stop - 1 of the buffer and drops them. Every site
// starting there is judged in full: the buffer holds keep letters more, or
// the record ends with it.
void pass_segment(StreamMeasure* s, int32_t stop) {
    const int32_t held = s->held;
    if (!s->counting) {
        std::memmove(s->letters + 1, s->letters + stop, (size_t)(held - (stop - 1)));
        s->held = held - (stop - 1);
        s->base += stop - 1;
        return;
    }
    const int32_t words = held / 64 + 1;
    unsigned char* bytes = (unsigned char*)s->letters;
    std::memset(bytes + held + 1, 0, (size_t)(64 * words - held));
#ifdef BRANTOC_X86
    if (s->level == vector_avx2) {
        class_words_avx2(bytes + 1, words, s->gc_bits, s->at_bits, s->word_counts);
    } else
#endif
    {
        class_words_portable(bytes + 1, words, s->gc_bits, s->at_bits, s->word_counts);
    }
    pass_bounds(s, s->base + stop - 1, false);
    if (s->settled < s->placed && s->pattern_count > 0) {
        const int32_t found =
            site_occurrences(s->patterns, s->pattern_count, s->level, s->letters, held, stop,
                             s->site_bits, s->site_starts, s->site_which, &s->filter);
        for (int32_t k = 0; k < found && s->settled < s->placed; ++k) {
            const int32_t p = s->site_starts[k];
            const int32_t cut = p + s->patterns[s->site_which[k]].cut_offset;
            const ClassCounts at_cut = add_counts(s->base_counts, held_prefix(s, cut - 1));
            settle_before(s, s->base + p, s->base + cut, at_cut);
            s->left_end = s->base + cut;
            s->left_counts = at_cut;
        }
    }
    s->base_counts = add_counts(s->base_counts, held_prefix(s, stop - 1));
    std::memmove(s->letters + 1, s->letters + stop, (size_t)(held - (stop - 1)));
    s->held = held - (stop - 1);
    s->base += stop - 1;
}

void free_record_tables(StreamMeasure* s) {
    std::free(s->by_start);
    std::free(s->by_end);
    std::free(s->next_low);
    std::free(s->next_high);
    std::free(s->fragment_gc);
    std::free(s->fragment_length);
    std::free(s->order.sort_keys);
    std::free(s->spans);
    s->by_start = s->by_end = s->next_low = s->next_high = s->fragment_length = nullptr;
    s->spans = nullptr;
    s->fragment_gc = nullptr;
    s->order.sort_keys = nullptr;
}

// Ranks 0..n-1 ordered by value (ties in rank order): most often already so.
// value[r * stride] is rank r's; *sorted says whether they were in order.
bool order_by(const int32_t* value, int32_t stride, int32_t n, int32_t* out, bool* sorted_out) {
    bool sorted = true;
    for (int32_t r = 1; r < n && sorted; ++r) {
        sorted = value[(size_t)r * stride] >= value[(size_t)(r - 1) * stride];
    }
    *sorted_out = sorted;
    if (sorted) {
        for (int32_t r = 0; r < n; ++r) out[r] = r;
        return true;
    }
    uint64_t* keys = (uint64_t*)std::malloc(sizeof(uint64_t) * 2 * (size_t)n);
    if (!keys) return false;
    for (int32_t r = 0; r < n; ++r) {
        keys[r] = ((uint64_t)((uint32_t)value[(size_t)r * stride] ^ 0x80000000u) << 32) |
                  (uint32_t)r;
    }
    sort_by_high_word(keys, keys + n, n);
    for (int32_t r = 0; r < n; ++r) out[r] = (int32_t)(uint32_t)keys[r];
    std::free(keys);
    return true;
}

}  // namespace

void stream_measure_init(StreamMeasure* s) {
    std::memset(s, 0, sizeof *s);
    fragment_work_init(&s->order);
}

void stream_measure_free(StreamMeasure* s) {
    free_record_tables(s);
    std::free(s->letters);
    std::free(s->gc_bits);
    std::free(s->at_bits);
    std::free(s->word_counts);
    std::free(s->site_bits);
    std::free(s->site_starts);
    std::free(s->site_which);
    fragment_work_free(&s->order);
    stream_measure_init(s);
}

bool stream_measure_begin(StreamMeasure* s, const ProbeSpans* spans,
                          const ProbeWindowSet* windows, int32_t window_count,
                          const FragmentWork* fragments, const NucleotideAlphabet* alphabet,
                          VectorLevel level) {
    blank_windows(s);
    free_record_tables(s);
    const int32_t n = spans->probe_count;
    s->probe_count = n;
    s->window_count = window_count;
    s->flanks = windows->flanks;
    s->window_out = windows->gc_out;
    s->min_bases = windows->min_bases;
    s->by_rank = windows->visited != nullptr;
    s->patterns = fragments->patterns;
    s->pattern_count = fragments->pattern_count;
    s->level = level;
    letter_kernels_init(&s->kernels, alphabet, level);
    s->measuring = n > 0;
    s->counting = true;
    s->held = 0;
    s->base = 0;
    s->base_counts = ClassCounts{0, 0};
    s->settled = s->placed = 0;
    s->left_end = 0;
    s->left_counts = ClassCounts{0, 0};
    int32_t longest = 1;
    for (int32_t j = 0; j < s->pattern_count; ++j) {
        longest = std::max(longest, s->patterns[j].base_count);
    }
    s->keep = longest - 1;
    s->filter.usable = -1;
    const size_t need = 1 + std::max((size_t)segment_letters + (size_t)s->keep, piece_bytes) +
                        buffer_spare;
    if (need > s->capacity) {
        std::free(s->letters);
        std::free(s->gc_bits);
        std::free(s->at_bits);
        std::free(s->word_counts);
        s->capacity = 0;
        const size_t words = need / 64 + 2;
        s->letters = (char*)std::malloc(need);
        s->gc_bits = (uint64_t*)std::malloc(sizeof(uint64_t) * words);
        s->at_bits = (uint64_t*)std::malloc(sizeof(uint64_t) * words);
        s->word_counts = (ClassCounts*)std::malloc(sizeof(ClassCounts) * (words + 1));
        if (!s->letters || !s->gc_bits || !s->at_bits || !s->word_counts) return false;
        s->capacity = need;
    }
    s->letters[0] = '-';
    if (!s->measuring) return true;
    if (!s->site_bits) {
        s->site_bits = (uint64_t*)std::malloc(sizeof(uint64_t) * (site_scan_starts / 64 + 1));
        s->site_starts = (int32_t*)std::malloc(sizeof(int32_t) * site_scan_starts);
        s->site_which = (int32_t*)std::malloc(sizeof(int32_t) * site_scan_starts);
        if (!s->site_bits || !s->site_starts || !s->site_which) return false;
    }
    s->by_start = (int32_t*)std::malloc(sizeof(int32_t) * (size_t)n);
    s->by_end = (int32_t*)std::malloc(sizeof(int32_t) * (size_t)n);
    s->next_low = (int32_t*)std::calloc((size_t)window_count + 1, sizeof(int32_t));
    s->next_high = (int32_t*)std::calloc((size_t)window_count + 1, sizeof(int32_t));
    s->fragment_gc = (double*)std::malloc(sizeof(double) * (size_t)n);
    s->fragment_length = (int32_t*)std::malloc(sizeof(int32_t) * (size_t)n);
    if (!s->by_start || !s->by_end || !s->next_low || !s->next_high ||
        !s->fragment_gc || !s->fragment_length) {
        return false;
    }
    // The probes are taken in centre order (the length not known yet, only
    // a centre below 1, before the first letter, is off the record so far),
    // and everything per probe is held by rank in that order: neighbouring
    // probes, neighbouring memory.
    if (!order_probes_by_centre(&s->order, spans, INT32_MAX, 1)) return false;
    const uint64_t* keys = s->order.sort_keys;
    s->spans = (RankSpan*)std::malloc(sizeof(RankSpan) * (size_t)n);
    if (!s->spans) return false;
    for (int32_t r = 0; r < n; ++r) {
        const uint32_t i = (uint32_t)keys[r];
        s->spans[r] = RankSpan{spans->probe_start[i], spans->probe_end[i]};
    }
    bool starts_in_order = false, ends_in_order = false;
    if (!order_by(&s->spans[0].start, 2, n, s->by_start, &starts_in_order) ||
        !order_by(&s->spans[0].end, 2, n, s->by_end, &ends_in_order)) {
        return false;
    }
    s->in_order = starts_in_order && ends_in_order;
    int32_t placed = n;
    while (placed > 0 && (uint32_t)(keys[placed - 1] >> 32) == 0xFFFFFFFFu) --placed;
    s->placed = placed;
    return true;
}

void stream_measure_count_nothing(StreamMeasure* s) {
    s->counting = false;
}

void stream_measure_start_keys(const StreamMeasure* s, uint64_t* keys) {
    const uint64_t* centre_keys = s->order.sort_keys;
    for (int32_t q = 0; q < s->probe_count; ++q) {
        const int32_t r = s->by_start[q];
        keys[q] = (uint64_t)((uint32_t)s->spans[r].start ^ 0x80000000u) << 32 |
                  (uint32_t)centre_keys[r];
    }
}

void stream_measure_feed(StreamMeasure* s, const unsigned char* data, size_t n) {
    // Never more letters than a segment and the keep: a piece of raw bytes
    // holds at most as many letters as bytes, so the segment is measured as
    // soon as the buffer holds it and exactly keep letters more.
    const size_t full = (size_t)segment_letters + (size_t)s->keep;
    while (n > 0) {
        const size_t room = s->measuring ? full - (size_t)s->held : piece_bytes;
        const size_t take = n < room ? n : room;
        const size_t used = 1 + (size_t)s->held;
        bool overflow = false;
        const size_t got =
            load_letters(&s->kernels, data, take, s->letters + used, s->capacity - used - 1,
                         &overflow);
        data += take;
        n -= take;
        if (!s->measuring) {
            s->base += (int64_t)got;
            continue;
        }
        s->held += (int32_t)got;
        if ((size_t)s->held == full) pass_segment(s, segment_letters + 1);
    }
}

char* stream_measure_room(StreamMeasure* s, size_t* letters, size_t* bytes) {
    const size_t full = (size_t)segment_letters + (size_t)s->keep;
    const size_t used = s->measuring ? 1 + (size_t)s->held : 1;
    *letters = s->measuring ? full - (size_t)s->held : piece_bytes;
    *bytes = s->capacity - used - 1;
    return s->letters + used;
}

void stream_measure_commit(StreamMeasure* s, size_t n) {
    if (!s->measuring) {
        s->base += (int64_t)n;
        return;
    }
    s->held += (int32_t)n;
    if ((size_t)s->held == (size_t)segment_letters + (size_t)s->keep) {
        pass_segment(s, segment_letters + 1);
    }
}

bool stream_measure_settled(const StreamMeasure* s) {
    return s->settled >= s->placed;
}

int64_t stream_measure_letters(const StreamMeasure* s) {
    return s->base + s->held;
}

bool stream_measure_finish(StreamMeasure* s, const ProbeOutputs* out) {
    const int32_t n = s->probe_count;
    if (!s->measuring) {
        stream_measure_drop(s);
        return true;
    }
    while (s->held > 0) pass_segment(s, std::min(s->held, segment_letters) + 1);
    const int64_t length = s->base;
    // The bounds past the record's end count all of it.
    pass_bounds(s, length, true);
    // The centres still open: on the record, their fragments run to its end.
    const uint64_t* keys = s->order.sort_keys;
    int32_t on = s->settled;  // ranks before it have their centre on the record
    for (int32_t r = s->settled; r < n; ++r) {
        const int64_t centre = (int64_t)(keys[r] >> 32);
        if (s->counting && r < s->placed && centre <= length) {
            s->fragment_length[r] = (int32_t)(length + 2 - s->left_end);
            s->fragment_gc[r] = window_fraction(less_counts(s->base_counts, s->left_counts), 0);
            on = r + 1;
        } else {
            s->fragment_length[r] = INT32_MIN;  // R's NA for integers
            s->fragment_gc[r] = window_fraction(ClassCounts{0, 0}, 0);
        }
    }
    for (int32_t r = 0; r < n; ++r) {
        const uint32_t i = (uint32_t)keys[r];
        out->fragment_gc[i] = s->fragment_gc[r];
        out->fragment_length[i] = s->fragment_length[r];
    }
    // With visited, the window values stand in the order the window pass
    // visits the probes: by centre on the record, then those off it in
    // input order. The passes left them by rank; the ranks of the latter are
    // put in that order, and their values moved along. With no window,
    // visited stays as the caller set it.
    int32_t* visited = s->window_count > 0 ? out->windows.visited : nullptr;
    if (visited) {
        for (int32_t r = 0; r < on; ++r) visited[r] = (int32_t)(uint32_t)keys[r];
    }
    if (visited && on < n) {
        uint64_t* tail = s->order.sort_keys + on;
        for (int32_t r = on; r < n; ++r) {
            tail[r - on] = ((uint64_t)(uint32_t)keys[r] << 32) | (uint32_t)r;
        }
        std::sort(tail, tail + (n - on));
        double* held = (double*)std::malloc(sizeof(double) * (size_t)(n - on));
        if (!held) return false;
        for (int32_t k = 0; k < s->window_count; ++k) {
            double* column = s->window_out[k];
            std::memcpy(held, column + on, sizeof(double) * (size_t)(n - on));
            for (int32_t slot = on; slot < n; ++slot) {
                column[slot] = held[(uint32_t)keys[slot] - (uint32_t)on];
            }
        }
        std::free(held);
        for (int32_t slot = on; slot < n; ++slot) visited[slot] = (int32_t)(keys[slot] >> 32);
    }
    s->written = false;
    stream_measure_drop(s);
    return true;
}

void stream_measure_drop(StreamMeasure* s) {
    blank_windows(s);
    free_record_tables(s);
    s->measuring = false;
    s->probe_count = 0;
    s->held = 0;
    s->base = 0;
}
