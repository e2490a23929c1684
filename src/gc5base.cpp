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
// so every sum is an exact integer), and each SNP finds its first and last
// counted row by binary search: the SNPs need not be sorted, and the value
// is the very ratio of integers the table gives, divided once.

#include "brantoc.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t point_bases = 5;
constexpr int64_t row_bases = 5120;
constexpr int64_t reach = 512000;
// The host progress check runs once per this many points.
constexpr int64_t points_per_check = int64_t(1) << 20;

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

bool rows_reserve(Gc5BaseRows* rows, int64_t count) {
    if ((size_t)count <= rows->capacity) return true;
    gc5base_rows_free(rows);
    const size_t n = (size_t)count;
    rows->start = (int64_t*)std::malloc(sizeof(int64_t) * n);
    rows->end = (int64_t*)std::malloc(sizeof(int64_t) * n);
    rows->points = (int64_t*)std::malloc(sizeof(int64_t) * (n + 1));
    rows->gc = (int64_t*)std::malloc(sizeof(int64_t) * (n + 1));
    if (!rows->start || !rows->end || !rows->points || !rows->gc) {
        gc5base_rows_free(rows);
        return false;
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
    rows->start = rows->end = rows->points = rows->gc = nullptr;
    rows->capacity = 0;
    rows->count = 0;
}

bool gc5base_rows_build(Gc5BaseRows* rows, const GenomeSequence* genome) {
    const int64_t length = genome->genome_length;
    // A row covers at least the 5,120 bases from its start, so no more rows
    // than this fit in the sequence.
    if (!rows_reserve(rows, length / row_bases + 2)) return false;
    static const BaseClasses classes = base_classes();
    const unsigned char* t = classes.of;
    const unsigned char* bytes = (const unsigned char*)genome->bytes;
    int64_t count = 0;
    int64_t points = 0, gc = 0;
    rows->points[0] = 0;
    rows->gc[0] = 0;
    int64_t row_first = -1;  // 1-based first base of the open row
    int64_t next_check = points_per_check;
    for (int64_t w = 1, k = 0; w + point_bases - 1 <= length; w += point_bases, ++k) {
        if (k == next_check) {
            next_check += points_per_check;
            host_progress_check();
        }
        const unsigned char* b = bytes + w;
        const unsigned c0 = t[b[0]], c1 = t[b[1]], c2 = t[b[2]], c3 = t[b[3]], c4 = t[b[4]];
        if (!(c0 & c1 & c2 & c3 & c4 & 1u)) continue;
        if (row_first < 0 || w + point_bases - 1 - row_first >= row_bases) {
            if (row_first >= 0) {
                rows->points[count + 1] = points;
                rows->gc[count + 1] = gc;
                ++count;
            }
            row_first = w;
            rows->start[count] = w - 1;
        }
        rows->end[count] = w + point_bases - 1;
        ++points;
        gc += (c0 >> 1) + (c1 >> 1) + (c2 >> 1) + (c3 >> 1) + (c4 >> 1);
    }
    if (row_first >= 0) {
        rows->points[count + 1] = points;
        rows->gc[count + 1] = gc;
        ++count;
    }
    rows->count = count;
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
