// The GC value PennCNV's cal_gc_snp.pl gives a SNP, reproduced from the
// sequence itself. cal_gc_snp.pl reads UCSC's gc5Base table rather than the
// genome: the table's data points are the consecutive 5-bp windows from
// position 1, each valued at its GC percent, and a window holding any letter
// but A, C, G or T (or cut short by the end of the sequence) has no data.
// A row of the table starts at a data point and takes the next data points
// while the last base of the point lies fewer than 5,120 bases after the
// row's first base; it holds its 0-based start, its end (the last base of
// its last point), its point count and the sum of their values. A row counts
// for a SNP at position p when start - 512,000 <= p <= end + 512,000, and the
// SNP's value is the sum of the counted rows' sums over the sum of their
// point counts: a GC percent.
//
// Here the rows are laid as the letters stream by, piece after piece, with
// running totals of points and of GC letters (a point's value is 20 per GC
// letter, so every sum is an exact integer); a row whose 5,120 bases are all
// A, C, G or T and lie in one piece is taken whole, and any other row 160
// bases at a time where they are (less at the end of a piece), by the vector
// code where the CPU has it; a gap before a row opens is passed over whole.
// The SNPs are taken in position order: the rows that count for a SNP are
// consecutive, and those of the next SNP lie no earlier, so a SNP is settled
// as soon as a row starts beyond its reach, and a row is dropped once it ends
// before the reach of every SNP still open. What is held is the SNPs and the
// rows within about 1 Mb of the next open one (some 200), never the
// sequence: the value is the very ratio of integers the table gives, divided
// once.

#include "measure.h"
#include "stream_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRANTOC_X86 1
#endif

namespace {

constexpr int64_t point_bases = 5;
constexpr int64_t row_bases = 5120;
constexpr int64_t reach = 512000;
constexpr int64_t row_points = row_bases / point_bases;
// A part of a row summed at once: 32 points, a 32nd of the row.
constexpr int64_t part_bases = row_bases / 32;

// Per byte: 0 for a letter other than A, C, G, T; 1 for A or T; 3 for C or G
// (bit 0: a base of the four, bit 1: a GC base). The loaded sequence holds
// upper-case letters only.
struct BaseClasses {
    unsigned char of[256];
};

BaseClasses base_classes() {
    BaseClasses t;
    std::memset(t.of, 0, sizeof t.of);
    t.of[(unsigned char)'A'] = 1;
    t.of[(unsigned char)'T'] = 1;
    t.of[(unsigned char)'C'] = 3;
    t.of[(unsigned char)'G'] = 3;
    return t;
}

inline bool point_has_data(const unsigned char* t, const unsigned char* b) {
    return (t[b[0]] & t[b[1]] & t[b[2]] & t[b[3]] & t[b[4]] & 1u) != 0;
}

inline int64_t point_gc(const unsigned char* t, const unsigned char* b) {
    return (t[b[0]] >> 1) + (t[b[1]] >> 1) + (t[b[2]] >> 1) + (t[b[3]] >> 1) + (t[b[4]] >> 1);
}

// In upper-case A, C, G and T, bit 1 is set in C (0x43) and G (0x47) alone.
constexpr uint64_t gc_bits = 0x0202020202020202ull;

// Whether p[0..n) holds A, C, G and T only (n a multiple of 32), and then
// its C and G letters in *gc.
bool clean_span_portable(const unsigned char* p, int64_t n, int64_t* gc) {
    static const BaseClasses classes = base_classes();
    const unsigned char* t = classes.of;
    unsigned ok = 1;
    int64_t count = 0;
    for (int64_t i = 0; i < n; i += 8) {
        ok &= t[p[i]] & t[p[i + 1]] & t[p[i + 2]] & t[p[i + 3]] & t[p[i + 4]] & t[p[i + 5]] &
              t[p[i + 6]] & t[p[i + 7]];
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        // One bit a byte: their sum, at most 8, gathers in the top byte.
        count += (int64_t)((((word & gc_bits) >> 1) * 0x0101010101010101ull) >> 56);
    }
    *gc = count;
    return (ok & 1u) != 0;
}

#ifdef BRANTOC_X86
__attribute__((target("avx2"))) bool clean_span_avx2(const unsigned char* p, int64_t n,
                                                      int64_t* gc) {
    // The four letters differ in their low four bits (A 1, C 3, T 4, G 7): a
    // byte is one of them when the letter its low bits pick is the byte
    // itself. The other slots hold a byte whose low bits are not the slot's.
    const __m256i letter_of = _mm256_setr_epi8(
        -127, 'A', -125, 'C', 'T', -124, -121, 'G', -119, -120, -117, -118, -115, -116, -113, -114,
        -127, 'A', -125, 'C', 'T', -124, -121, 'G', -119, -120, -117, -118, -115, -116, -113, -114);
    // The shuffle picks by the low four bits and gives 0 for a byte with its
    // top bit set, which is then no letter either: no mask is needed. A byte
    // that is not its slot's letter leaves bits in `other`. Two blocks of 32
    // a step, each with its own sums, to keep the two chains apart.
    const __m256i bit = _mm256_set1_epi8(2), zero = _mm256_setzero_si256();
    __m256i other = zero, other2 = zero;
    __m256i sums = zero;
    for (int64_t i = 0; i < n;) {
        // Each byte's bit 1 (2 per GC letter) summed in its byte lane for up
        // to 127 blocks of 32 (at most 254), then into the 64-bit lanes.
        const int64_t stop = n - i > 127 * 32 ? i + 127 * 32 : n;
        __m256i bytes = zero, bytes2 = zero;
        for (; i + 64 <= stop; i += 64) {
            const __m256i x = _mm256_loadu_si256((const __m256i*)(p + i));
            const __m256i y = _mm256_loadu_si256((const __m256i*)(p + i + 32));
            other = _mm256_or_si256(other, _mm256_xor_si256(_mm256_shuffle_epi8(letter_of, x), x));
            other2 =
                _mm256_or_si256(other2, _mm256_xor_si256(_mm256_shuffle_epi8(letter_of, y), y));
            bytes = _mm256_add_epi8(bytes, _mm256_and_si256(x, bit));
            bytes2 = _mm256_add_epi8(bytes2, _mm256_and_si256(y, bit));
        }
        for (; i < stop; i += 32) {
            const __m256i x = _mm256_loadu_si256((const __m256i*)(p + i));
            other = _mm256_or_si256(other, _mm256_xor_si256(_mm256_shuffle_epi8(letter_of, x), x));
            bytes = _mm256_add_epi8(bytes, _mm256_and_si256(x, bit));
        }
        sums = _mm256_add_epi64(sums, _mm256_add_epi64(_mm256_sad_epu8(bytes, zero),
                                                       _mm256_sad_epu8(bytes2, zero)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256((__m256i*)lanes, sums);
    *gc = (int64_t)((lanes[0] + lanes[1] + lanes[2] + lanes[3]) / 2);
    other = _mm256_or_si256(other, other2);
    return _mm256_testz_si256(other, other) != 0;
}
#endif

bool clean_span(const unsigned char* p, int64_t n, VectorLevel level, int64_t* gc) {
#ifdef BRANTOC_X86
    if (level == vector_avx2) return clean_span_avx2(p, n, gc);
#else
    (void)level;
#endif
    return clean_span_portable(p, n, gc);
}

// clean_span() of m letters, m at most part_bases: a shorter part is checked
// padded with A (a base, not GC) to part_bases.
bool clean_part(const unsigned char* p, int64_t m, VectorLevel level, int64_t* gc) {
    if (m == part_bases) return clean_span(p, m, level, gc);
    unsigned char padded[part_bases];
    std::memcpy(padded, p, (size_t)m);
    std::memset(padded + m, 'A', (size_t)(part_bases - m));
    return clean_span(padded, part_bases, level, gc);
}

// How many of the m letters at p, from the first, are other than A, C, G
// and T: runs of N eight at a time, any other letter one at a time.
size_t no_base_run(const unsigned char* t, const unsigned char* p, size_t m) {
    constexpr uint64_t eight_n = 0x4E4E4E4E4E4E4E4Eull;
    size_t k = 0;
    for (;;) {
        uint64_t word;
        while (k + 8 <= m && (std::memcpy(&word, p + k, 8), word == eight_n)) k += 8;
        if (k == m || (t[p[k]] & 1u)) return k;
        ++k;
    }
}

// Room for at least `count` rows kept, the rows before lo dropped first.
bool rows_reserve(Gc5BaseStream* g, int64_t count) {
    if ((size_t)count > g->capacity && g->lo > 0 && 2 * g->lo >= g->kept) {
        const int64_t left = g->kept - g->lo;
        int64_t* arrays[4] = {g->start, g->end, g->points_before, g->gc_before};
        for (int64_t* a : arrays) std::memmove(a, a + g->lo, sizeof(int64_t) * (size_t)left);
        count -= g->lo;
        g->kept = left;
        g->lo = 0;
    }
    if ((size_t)count <= g->capacity) return true;
    size_t n = g->capacity ? g->capacity : 256;
    while (n < (size_t)count) n *= 2;
    int64_t** arrays[4] = {&g->start, &g->end, &g->points_before, &g->gc_before};
    for (int64_t** a : arrays) {
        int64_t* grown = (int64_t*)std::realloc(*a, sizeof(int64_t) * n);
        if (!grown) return false;
        *a = grown;
    }
    g->capacity = n;
    return true;
}

inline int64_t snp_position(uint64_t key) {
    return (int64_t)(int32_t)((uint32_t)(key >> 32) ^ 0x80000000u);
}

// The open SNP at position p takes the rows kept from the first whose end
// is within its reach to the last laid.
void settle_snp(Gc5BaseStream* g) {
    const uint64_t key = g->order[g->next_snp++];
    const int64_t p = snp_position(key);
    while (g->lo < g->kept && g->end[g->lo] + reach < p) ++g->lo;
    const int64_t points = g->lo < g->kept ? g->points - g->points_before[g->lo] : 0;
    const int64_t gc = g->lo < g->kept ? g->gc - g->gc_before[g->lo] : 0;
    // A point is valued at 20 per GC letter.
    g->values[(uint32_t)key] = points > 0 ? (double)(20 * gc) / (double)points : std::nan("");
}

// A row laid: the SNPs it lies beyond the reach of are settled first; then
// the rows no open SNP can count are dropped.
bool lay_row(Gc5BaseStream* g, int64_t start, int64_t end, int64_t points, int64_t gc) {
    while (g->next_snp < g->probe_count && snp_position(g->order[g->next_snp]) + reach < start) {
        settle_snp(g);
    }
    if (!rows_reserve(g, g->kept + 1)) return false;
    g->start[g->kept] = start;
    g->end[g->kept] = end;
    g->points_before[g->kept] = g->points;
    g->gc_before[g->kept] = g->gc;
    ++g->kept;
    g->points += points;
    g->gc += gc;
    if (g->next_snp == g->probe_count) {
        g->lo = g->kept;
    } else {
        const int64_t p = snp_position(g->order[g->next_snp]);
        while (g->lo < g->kept && g->end[g->lo] + reach < p) ++g->lo;
    }
    return true;
}

bool close_row(Gc5BaseStream* g) {
    g->open = false;
    return lay_row(g, g->row_first - 1, g->row_end, g->row_points, g->row_gc);
}

// Opens a row at the point starting at w, unless one is open.
inline void open_row(Gc5BaseStream* g, int64_t w) {
    if (g->open) return;
    g->open = true;
    g->row_first = w;
    g->row_points = 0;
    g->row_gc = 0;
}

// The point of five letters b that starts at the next position.
bool take_point(Gc5BaseStream* g, const unsigned char* t, const unsigned char* b) {
    const int64_t w = g->position + 1;
    g->position += point_bases;
    if (g->open && w + point_bases - 1 - g->row_first >= row_bases && !close_row(g)) return false;
    if (!point_has_data(t, b)) return true;
    open_row(g, w);
    g->row_end = w + point_bases - 1;
    ++g->row_points;
    g->row_gc += point_gc(t, b);
    return true;
}

}  // namespace

void gc5base_stream_init(Gc5BaseStream* g) {
    std::memset(g, 0, sizeof *g);
}

void gc5base_stream_free(Gc5BaseStream* g) {
    std::free(g->start);
    std::free(g->end);
    std::free(g->points_before);
    std::free(g->gc_before);
    std::free(g->order);
    std::free(g->values);
    gc5base_stream_init(g);
}

bool gc5base_stream_begin(Gc5BaseStream* g, const ProbeSpans* spans, VectorLevel level,
                          const StreamMeasure* by_start) {
    const int32_t n = spans->probe_count;
    if ((size_t)n > g->probe_capacity) {
        std::free(g->order);
        std::free(g->values);
        g->probe_capacity = 0;
        // The keys and as many more for the sort.
        g->order = (uint64_t*)std::malloc(2 * sizeof(uint64_t) * (size_t)n);
        g->values = (double*)std::malloc(sizeof(double) * (size_t)n);
        if (!g->order || !g->values) return false;
        g->probe_capacity = (size_t)n;
    }
    if (by_start) {
        // The measurer has the probes in start order already.
        stream_measure_start_keys(by_start, g->order);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            g->order[i] =
                (uint64_t)((uint32_t)spans->probe_start[i] ^ 0x80000000u) << 32 | (uint32_t)i;
        }
        // The keys stand in index order, so sorting them stably by position
        // sorts them whole; most often they come sorted already.
        if (!std::is_sorted(g->order, g->order + n)) sort_by_high_word(g->order, g->order + n, n);
    }
    g->probe_count = n;
    g->next_snp = 0;
    g->carried = 0;
    g->position = 0;
    g->open = false;
    g->kept = g->lo = 0;
    g->points = g->gc = 0;
    g->level = level;
    return true;
}

bool gc5base_stream_feed(Gc5BaseStream* g, const char* letters, size_t n) {
    static const BaseClasses classes = base_classes();
    const unsigned char* t = classes.of;
    const unsigned char* d = (const unsigned char*)letters;
    size_t i = 0;
    if (g->carried > 0) {
        while (g->carried < point_bases && i < n) g->carry[g->carried++] = d[i++];
        if (g->carried < point_bases) return true;
        g->carried = 0;
        if (!take_point(g, t, g->carry)) return false;
    }
    while (i + point_bases <= n) {
        const int64_t w = g->position + 1;
        if (g->open && w + point_bases - 1 - g->row_first >= row_bases && !close_row(g)) {
            return false;
        }
        // Before a row opens, the points of a gap are passed over at once:
        // a point within a run of letters other than A, C, G and T has no
        // data.
        if (!g->open && !point_has_data(t, d + i)) {
            const size_t skip = no_base_run(t, d + i, n - i) / point_bases * point_bases;
            if (skip > 0) {
                g->position += (int64_t)skip;
                i += skip;
                continue;
            }
        }
        // Most rows lie in sequence of the four bases alone: 1,024 points
        // with data, summed as one span. A row cut by the end of the piece,
        // or holding another letter, is summed in parts (below).
        int64_t span_gc = 0;
        if (!g->open && i + row_bases <= n && point_has_data(t, d + i) &&
            clean_span(d + i, row_bases, g->level, &span_gc)) {
            g->position += row_bases;
            i += row_bases;
            if (!lay_row(g, w - 1, w + row_bases - 1, row_points, span_gc)) return false;
            continue;
        }
        // Else the points up to the row's next part boundary (a multiple of
        // part_bases from its first base), or up to the end of the piece,
        // summed at once when they are all A, C, G or T.
        if (point_has_data(t, d + i)) {
            const int64_t into = g->open ? (w - g->row_first) % part_bases : 0;
            const int64_t whole = (int64_t)((n - i) / point_bases * point_bases);
            const int64_t span = std::min(part_bases - into, whole);
            if (clean_part(d + i, span, g->level, &span_gc)) {
                open_row(g, w);
                g->row_end = w + span - 1;
                g->row_points += span / point_bases;
                g->row_gc += span_gc;
                g->position += span;
                i += (size_t)span;
                continue;
            }
        }
        if (!take_point(g, t, d + i)) return false;
        i += point_bases;
    }
    while (i < n) g->carry[g->carried++] = d[i++];
    return true;
}

bool gc5base_stream_finish(Gc5BaseStream* g) {
    // Letters of a point cut short by the end of the sequence are no data.
    g->carried = 0;
    if (g->open && !close_row(g)) return false;
    while (g->next_snp < g->probe_count) settle_snp(g);
    return true;
}

void gc5base_stream_values(const Gc5BaseStream* g, double* out, const int32_t* visited) {
    for (int32_t k = 0; k < g->probe_count; ++k) out[k] = g->values[visited ? visited[k] : k];
}
