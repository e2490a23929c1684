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
// Here the rows are built in one pass over the loaded sequence, with running
// totals of points and of GC letters (a point's value is 20 per GC letter,
// so every sum is an exact integer); a row whose 5,120 bases are all A, C,
// G or T is taken whole, by the vector code where the CPU has it, and each SNP finds its first and last
// counted row by binary search: the SNPs need not be sorted, and the value
// is the very ratio of integers the table gives, divided once.

#include "measure.h"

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
// The host progress check runs once per this many positions.
constexpr int64_t bytes_per_check = int64_t(1) << 26;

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
    const __m256i a = _mm256_set1_epi8('A'), c = _mm256_set1_epi8('C');
    const __m256i g = _mm256_set1_epi8('G'), t = _mm256_set1_epi8('T');
    const __m256i bit = _mm256_set1_epi8(2), zero = _mm256_setzero_si256();
    __m256i all = _mm256_set1_epi8(-1);
    __m256i sums = zero;
    for (int64_t i = 0; i < n; i += 32) {
        const __m256i x = _mm256_loadu_si256((const __m256i*)(p + i));
        const __m256i base = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(x, c)),
            _mm256_or_si256(_mm256_cmpeq_epi8(x, g), _mm256_cmpeq_epi8(x, t)));
        all = _mm256_and_si256(all, base);
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_and_si256(x, bit), zero));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256((__m256i*)lanes, sums);
    *gc = (int64_t)((lanes[0] + lanes[1] + lanes[2] + lanes[3]) / 2);
    return _mm256_movemask_epi8(all) == -1;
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

// Room for at least `count` rows (and their running totals), the rows so
// far kept.
bool rows_reserve(Gc5BaseRows* rows, int64_t count) {
    if ((size_t)count <= rows->capacity) return true;
    size_t n = rows->capacity ? rows->capacity : 1024;
    while (n < (size_t)count) n *= 2;
    int64_t** arrays[4] = {&rows->start, &rows->end, &rows->points, &rows->gc};
    for (int64_t** a : arrays) {
        int64_t* grown = (int64_t*)std::realloc(*a, sizeof(int64_t) * (n + 1));
        if (!grown) return false;
        *a = grown;
    }
    rows->capacity = n;
    return true;
}

// The first row whose end + reach is p or more.
int64_t first_counted(const Gc5BaseRows* rows, int64_t p) {
    int64_t lo = 0, hi = rows->count;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (rows->end[mid] + reach < p) lo = mid + 1; else hi = mid;
    }
    return lo;
}

// One past the last row whose start - reach is p or less.
int64_t past_counted(const Gc5BaseRows* rows, int64_t p) {
    int64_t lo = 0, hi = rows->count;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (rows->start[mid] - reach <= p) lo = mid + 1; else hi = mid;
    }
    return lo;
}

}  // namespace

void gc5base_rows_free(Gc5BaseRows* rows) {
    std::free(rows->start);
    std::free(rows->end);
    std::free(rows->points);
    std::free(rows->gc);
    std::memset(rows, 0, sizeof *rows);
}

void gc5base_rows_reset(Gc5BaseRows* rows) {
    rows->count = 0;
    rows->next = 1;
    rows->next_check = bytes_per_check;
    rows->done = false;
}

bool gc5base_rows_extend(Gc5BaseRows* rows, const char* sequence, int64_t limit, bool final,
                         VectorLevel level) {
    static const BaseClasses classes = base_classes();
    const unsigned char* t = classes.of;
    const unsigned char* bytes = (const unsigned char*)sequence;
    if (!rows_reserve(rows, rows->count + 1)) return false;
    if (rows->count == 0) {
        rows->points[0] = 0;
        rows->gc[0] = 0;
    }
    int64_t count = rows->count;
    int64_t points = rows->points[count], gc = rows->gc[count];
    // w: the 1-based start of the next point to look at; no row is open.
    int64_t w = rows->next;
    while (w + point_bases - 1 <= limit) {
        // Until the sequence is complete, a row is laid only where all the
        // bases it may span are stored.
        if (!final && w + row_bases - 1 > limit) break;
        if (w >= rows->next_check) {
            rows->next_check = w + bytes_per_check;
            host_progress_check();
        }
        if (!point_has_data(t, bytes + w)) {
            w += point_bases;
            continue;
        }
        if (!rows_reserve(rows, count + 2)) {
            rows->count = count;
            rows->next = w;
            return false;
        }
        // A row starts at w. Most rows lie in sequence of the four bases
        // alone: 1,024 points with data, summed as one span.
        rows->start[count] = w - 1;
        int64_t span_gc = 0;
        if (w + row_bases - 1 <= limit && clean_span(bytes + w, row_bases, level, &span_gc)) {
            rows->end[count] = w + row_bases - 1;
            points += row_bases / point_bases;
            gc += span_gc;
            w += row_bases;
        } else {
            const int64_t first = w;
            for (; w + point_bases - 1 <= limit && w + point_bases - 1 - first < row_bases;
                 w += point_bases) {
                if (!point_has_data(t, bytes + w)) continue;
                rows->end[count] = w + point_bases - 1;
                ++points;
                gc += point_gc(t, bytes + w);
            }
        }
        ++count;
        rows->points[count] = points;
        rows->gc[count] = gc;
    }
    rows->count = count;
    rows->next = w;
    rows->done = final;
    return true;
}

void gc5base_values(double* out, const int32_t* visited, const Gc5BaseRows* rows,
                    const ProbeSpans* spans) {
    for (int32_t k = 0; k < spans->probe_count; ++k) {
        const int32_t i = visited ? visited[k] : k;
        const int64_t p = spans->probe_start[i];
        const int64_t from = first_counted(rows, p);
        const int64_t to = past_counted(rows, p);
        const int64_t points = to > from ? rows->points[to] - rows->points[from] : 0;
        // A point is valued at 20 per GC letter.
        out[k] = points > 0
                     ? (double)(20 * (rows->gc[to] - rows->gc[from])) / (double)points
                     : std::nan("");
    }
}
