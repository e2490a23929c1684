// Window GC: the GC fraction of an inclusive window of the genome, and the
// windows around probes: the probe's own span and the span widened by each
// flank asked for.
//
// A window is counted from checkpoints: cumulative GC-class and AT-class
// counts before every 128-position block (16-bit, relative to the enclosing
// 65,536-position block, whose own counts are 32-bit), plus a count of the
// few positions between the checkpoint and each bound. Counts are exact
// integers, so every window gets the GC and AT counts of a position-by-
// position count, and the same quotient to the last bit.
#include "measure.h"
#include "stream_measure.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int sub_shift = 7;     // 128 positions per sub block
constexpr int super_shift = 16;  // 65,536 positions per super block
constexpr int32_t sub_size = int32_t(1) << sub_shift;
// The measuring loops ask for a window's memory this many windows before they
// count it, so that random windows do not wait for memory one by one.
constexpr int32_t window_prefetch_distance = 16;

// GC class: C, G, S. AT class: A, T, W. Everything else counts in neither.
// Each entry holds a GC-class letter's 1 in its low half and an AT-class
// letter's 1 in its high half, so one addition per byte counts both.
struct ClassTable {
    uint32_t packed[256];
};

constexpr ClassTable make_class_table() {
    ClassTable t{};
    const unsigned char gc_class[3] = {'C', 'G', 'S'};
    const unsigned char at_class[3] = {'A', 'T', 'W'};
    for (int k = 0; k < 3; ++k) {
        t.packed[gc_class[k]] = 1;
        t.packed[at_class[k]] = uint32_t(1) << 16;
    }
    return t;
}

constexpr ClassTable class_table = make_class_table();

// n at most 65,535, so neither half overflows.
ClassCounts count_classes_portable(const unsigned char* p, int32_t n) {
    uint32_t b0 = 0, b1 = 0;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        b0 += class_table.packed[p[i]] + class_table.packed[p[i + 2]];
        b1 += class_table.packed[p[i + 1]] + class_table.packed[p[i + 3]];
    }
    for (; i < n; ++i) b0 += class_table.packed[p[i]];
    const uint32_t both = b0 + b1;
    return ClassCounts{both & 0xFFFFu, both >> 16};
}

#ifdef BRANTOC_X86

// GC-class and AT-class bit masks of 64 positions: bit k for position k.
struct ClassMasks {
    uint64_t gc;
    uint64_t at;
};


// Class of each byte by three shuffles, exact for all 256 values: the low
// and high nibble tables leave one flag bit for the row (0x4_ or 0x5_) and
// column a class letter stands in (C, G, A in row 4; S, T, W in row 5), and
// the third table turns a GC flag into 0x01 and an AT flag into 0x10 (value,
// for sums) or into 0x80 and 0x40 (bits, for masks).
struct ClassShuffle {
    __m256i lo, hi, value, bits, nibble;
};

__attribute__((target("avx2"))) inline ClassShuffle class_shuffle_avx2() {
    // Flags: 1 = C or G in row 4, 2 = S in row 5, 4 = A in row 4, 8 = T or W in row 5.
    const __m128i lo = _mm_setr_epi8(0, 0x04, 0, 0x03, 0x08, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i hi = _mm_setr_epi8(0, 0, 0, 0, 0x05, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i value = _mm_setr_epi8(0, 0x01, 0x01, 0, 0x10, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0);
    const __m128i bits = _mm_setr_epi8(0, (char)0x80, (char)0x80, 0, 0x40, 0, 0, 0, 0x40, 0, 0, 0,
                                       0, 0, 0, 0);
    return ClassShuffle{_mm256_broadcastsi128_si256(lo), _mm256_broadcastsi128_si256(hi),
                        _mm256_broadcastsi128_si256(value), _mm256_broadcastsi128_si256(bits),
                        _mm256_set1_epi8(0x0F)};
}

// 0x01 for a GC-class byte, 0x10 for an AT-class byte, 0 otherwise.
__attribute__((target("avx2"))) inline __m256i class_values_avx2(const ClassShuffle& c, __m256i x) {
    __m256i lo = _mm256_shuffle_epi8(c.lo, _mm256_and_si256(x, c.nibble));
    __m256i hi = _mm256_shuffle_epi8(c.hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), c.nibble));
    return _mm256_shuffle_epi8(c.value, _mm256_and_si256(lo, hi));
}

__attribute__((target("avx2,popcnt"))) inline ClassCounts count_block_avx2(const ClassShuffle& c,
                                                                          const unsigned char* p) {
    // Four values per byte at most, so neither nibble of the sum overflows.
    __m256i sum = class_values_avx2(c, _mm256_loadu_si256((const __m256i*)p));
    sum = _mm256_add_epi8(sum, class_values_avx2(c, _mm256_loadu_si256((const __m256i*)(p + 32))));
    sum = _mm256_add_epi8(sum, class_values_avx2(c, _mm256_loadu_si256((const __m256i*)(p + 64))));
    sum = _mm256_add_epi8(sum, class_values_avx2(c, _mm256_loadu_si256((const __m256i*)(p + 96))));
    const __m256i zero = _mm256_setzero_si256();
    __m256i gc = _mm256_sad_epu8(_mm256_and_si256(sum, c.nibble), zero);
    __m256i at = _mm256_sad_epu8(_mm256_and_si256(_mm256_srli_epi16(sum, 4), c.nibble), zero);
    __m256i both = _mm256_or_si256(gc, _mm256_slli_epi64(at, 32));
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
    half = _mm_add_epi64(half, _mm_unpackhi_epi64(half, half));
    const uint64_t total = (uint64_t)_mm_cvtsi128_si64(half);
    return ClassCounts{(uint32_t)total, (uint32_t)(total >> 32)};
}

// The flag of each of 32 bytes in its top bit (GC class) or the bit below
// (AT class). A byte of 0x80 or more is in neither class, and the low-nibble
// shuffle gives it no flag by itself, so the low nibble needs no mask.
__attribute__((target("avx2"))) inline __m256i class_bits_avx2(const ClassShuffle& c, __m256i x) {
    __m256i lo = _mm256_shuffle_epi8(c.lo, x);
    __m256i hi = _mm256_shuffle_epi8(c.hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), c.nibble));
    return _mm256_shuffle_epi8(c.bits, _mm256_and_si256(lo, hi));
}

// The class masks of the 64 bytes from p.
__attribute__((target("avx2"))) inline ClassMasks class_masks_avx2(const ClassShuffle& c,
                                                                  const unsigned char* p) {
    const __m256i v0 = class_bits_avx2(c, _mm256_loadu_si256((const __m256i*)p));
    const __m256i v1 = class_bits_avx2(c, _mm256_loadu_si256((const __m256i*)(p + 32)));
    const uint64_t gc = (uint32_t)_mm256_movemask_epi8(v0) |
                        ((uint64_t)(uint32_t)_mm256_movemask_epi8(v1) << 32);
    const uint64_t at = (uint32_t)_mm256_movemask_epi8(_mm256_add_epi8(v0, v0)) |
                        ((uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_add_epi8(v1, v1)) << 32);
    return ClassMasks{gc, at};
}

#endif

// Class counts of positions [0, p) for p in 0..buffer_length: the checkpoint
// nearer to p, and the positions between them counted, added or taken away.
inline ClassCounts counts_before(const GcIndex* index, const unsigned char* bytes, int32_t p) {
    int32_t sub = p >> sub_shift;
    int32_t base = sub << sub_shift;
    int32_t next = base + sub_size;
    if (p - base > sub_size / 2 && next <= index->buffer_length) {
        // The stretch p..next-1 lies in the buffer, and so does next's checkpoint.
        ClassCounts top = index->super_counts[(sub + 1) >> (super_shift - sub_shift)];
        SubCounts mid = index->sub_counts[sub + 1];
        ClassCounts over = count_classes_portable(bytes + p, next - p);
        return ClassCounts{top.gc + mid.gc - over.gc, top.at + mid.at - over.at};
    }
    ClassCounts top = index->super_counts[p >> super_shift];
    SubCounts mid = index->sub_counts[sub];
    ClassCounts tail = count_classes_portable(bytes + base, p - base);
    return ClassCounts{top.gc + mid.gc + tail.gc, top.at + mid.at + tail.at};
}

ClassCounts window_counts_portable(const GcIndex* index, const unsigned char* bytes, int32_t from,
                                   int32_t to) {
    ClassCounts before = counts_before(index, bytes, from);
    ClassCounts through = counts_before(index, bytes, to + 1);
    return ClassCounts{through.gc - before.gc, through.at - before.at};
}

#ifdef BRANTOC_X86
// The same, out of line, for the few windows the vector count leaves (those
// that reach the buffer's last line), so that the vector loops stay small.
__attribute__((noinline, cold)) ClassCounts window_counts_rare(const GcIndex* index,
                                                              const unsigned char* bytes,
                                                              int32_t from, int32_t to) {
    return window_counts_portable(index, bytes, from, to);
}
#endif

// The 64 positions a bound p is counted across: the 64-position line that
// holds p. In the lower line of a 128-position block the count runs up from
// the block's checkpoint to p, in the upper line back down from the next
// checkpoint to p.
constexpr int32_t line_size = sub_size / 2;

inline int32_t bound_line(int32_t p) {
    return p & ~(line_size - 1);
}

// The checkpoint a bound p is counted from.
inline int32_t bound_checkpoint(int32_t p) {
    return (p >> sub_shift) + ((p >> (sub_shift - 1)) & 1);
}

#ifdef BRANTOC_X86

// The counts before a checkpoint.
inline ClassCounts checkpoint_counts(const ClassCounts* super_counts, const SubCounts* sub_counts,
                                     int32_t checkpoint) {
    const ClassCounts top = super_counts[checkpoint >> (super_shift - sub_shift)];
    const SubCounts mid = sub_counts[checkpoint];
    return ClassCounts{top.gc + mid.gc, top.at + mid.at};
}

// What the AVX2 window count reads, held apart from the index so that it
// stays in registers across the stores of a loop.
struct Avx2Tables {
    ClassShuffle classes;
    const ClassCounts* super_counts;
    const SubCounts* sub_counts;
    int32_t buffer_length;
};

__attribute__((target("avx2"))) inline Avx2Tables avx2_tables(const GcIndex* index) {
    return Avx2Tables{class_shuffle_avx2(), index->super_counts, index->sub_counts,
                      index->buffer_length};
}

// Counts before p from p's line and its checkpoint, with masks rather than
// branches on which line of the block p lies in. The line must lie within
// the buffer.
__attribute__((target("avx2,popcnt"), always_inline)) inline ClassCounts counts_before_avx2(
    const Avx2Tables& t, const unsigned char* bytes, int32_t p) {
    const ClassMasks m = class_masks_avx2(t.classes, bytes + bound_line(p));
    const uint32_t upper = (uint32_t)(p >> (sub_shift - 1)) & 1;
    const uint64_t below = (uint64_t(1) << (p & (line_size - 1))) - 1;
    const uint64_t flip = uint64_t(0) - (uint64_t)upper;
    const uint64_t keep = below ^ flip;  // line..p-1 in the lower line, p..line+63 in the upper
    const ClassCounts at = checkpoint_counts(t.super_counts, t.sub_counts, bound_checkpoint(p));
    const uint32_t sign = (uint32_t)flip;  // subtracted in the upper line
    const uint32_t gc_part = (uint32_t)_mm_popcnt_u64(m.gc & keep);
    const uint32_t at_part = (uint32_t)_mm_popcnt_u64(m.at & keep);
    return ClassCounts{at.gc + ((gc_part ^ sign) - sign), at.at + ((at_part ^ sign) - sign)};
}

#endif

// A prefetch hint for the cache line holding p. On x86 it is written as the
// instruction itself: GCC 12 drops __builtin_prefetch calls whose addresses
// come from loaded pointers when nothing else in the function has an effect.
inline void prefetch_line(const void* p) {
#ifdef BRANTOC_X86
    __asm__ volatile("prefetcht0 %0" : : "m"(*(const char*)p));
#else
    __builtin_prefetch(p);
#endif
}

inline void prefetch_bound(const GcIndex* index, const unsigned char* bytes, int32_t p) {
    prefetch_line(bytes + bound_line(p));
    prefetch_line(index->sub_counts + bound_checkpoint(p));
}

}  // namespace

void gc_index_init(GcIndex* index) {
    index->super_counts = nullptr;
    index->sub_counts = nullptr;
    index->buffer_length = 0;
    index->level = vector_portable;
    index->blocks_done = 0;
    index->running = ClassCounts{0, 0};
    index->running_super = ClassCounts{0, 0};
}

void gc_index_free(GcIndex* index) {
    std::free(index->super_counts);
    std::free(index->sub_counts);
    gc_index_init(index);
}

bool gc_index_alloc(GcIndex* index, int32_t genome_length, VectorLevel level) {
    const int32_t buffer_length = genome_length + 2;
    const int32_t sub_count = (buffer_length >> sub_shift) + 1;
    const int32_t super_count = (buffer_length >> super_shift) + 1;
    index->buffer_length = buffer_length;
    index->level = level;
    index->super_counts = (ClassCounts*)std::malloc(sizeof(ClassCounts) * (size_t)super_count);
    index->sub_counts = (SubCounts*)std::malloc(sizeof(SubCounts) * (size_t)sub_count);
    return index->super_counts && index->sub_counts;
}

bool gc_index_resize(GcIndex* index, int32_t genome_length) {
    const int32_t buffer_length = genome_length + 2;
    const int32_t sub_count = (buffer_length >> sub_shift) + 1;
    const int32_t super_count = (buffer_length >> super_shift) + 1;
    ClassCounts* super_counts = (ClassCounts*)std::realloc(
        index->super_counts, sizeof(ClassCounts) * (size_t)super_count);
    if (!super_counts) return false;
    index->super_counts = super_counts;
    SubCounts* sub_counts =
        (SubCounts*)std::realloc(index->sub_counts, sizeof(SubCounts) * (size_t)sub_count);
    if (!sub_counts) return false;
    index->sub_counts = sub_counts;
    index->buffer_length = buffer_length;
    return true;
}

namespace {

struct PortableBlocks {
    ClassCounts operator()(const unsigned char* p, int32_t n) const {
        return count_classes_portable(p, n);
    }
};

#ifdef BRANTOC_X86
struct Avx2Blocks {
    ClassShuffle classes;
    __attribute__((target("avx2,popcnt"))) ClassCounts operator()(const unsigned char* p,
                                                                  int32_t n) const {
        if (n == sub_size) return count_block_avx2(classes, p);
        return count_classes_portable(p, n);
    }
};
#endif

// Counts blocks index->blocks_done..blocks-1 into the checkpoint tables.
template <typename Blocks>
__attribute__((always_inline)) inline void index_blocks(GcIndex* index, const unsigned char* bytes,
                                                        int32_t blocks, const Blocks& count) {
    const int32_t buffer_length = index->buffer_length;
    ClassCounts run = index->running;
    ClassCounts run_super = index->running_super;
    for (int32_t sub = index->blocks_done; sub < blocks; ++sub) {
        if ((sub & ((1 << (super_shift - sub_shift)) - 1)) == 0) {
            run_super = run;
            index->super_counts[sub >> (super_shift - sub_shift)] = run;
        }
        index->sub_counts[sub] =
            SubCounts{(uint16_t)(run.gc - run_super.gc), (uint16_t)(run.at - run_super.at)};
        int32_t start = sub << sub_shift;
        int32_t n = buffer_length - start;
        if (n > sub_size) n = sub_size;
        if (n <= 0) continue;
        ClassCounts block = count(bytes + start, n);
        run.gc += block.gc;
        run.at += block.at;
    }
    if (blocks > index->blocks_done) index->blocks_done = blocks;
    index->running = run;
    index->running_super = run_super;
}

void index_blocks_portable(GcIndex* index, const unsigned char* bytes, int32_t blocks) {
    index_blocks(index, bytes, blocks, PortableBlocks());
}

#ifdef BRANTOC_X86
__attribute__((target("avx2,popcnt"), flatten)) void index_blocks_avx2(GcIndex* index,
                                                                      const unsigned char* bytes,
                                                                      int32_t blocks) {
    index_blocks(index, bytes, blocks, Avx2Blocks{class_shuffle_avx2()});
}
#endif

}  // namespace

void gc_index_extend(GcIndex* index, const char* genome_bytes, int32_t filled) {
    const unsigned char* bytes = (const unsigned char*)genome_bytes;
    const int32_t buffer_length = index->buffer_length;
    // Once the buffer is complete the last, partial block (and the empty
    // one after it, when the length is a whole number of blocks) is counted too.
    const int32_t blocks = filled >= buffer_length ? (buffer_length >> sub_shift) + 1
                                                   : filled >> sub_shift;
#ifdef BRANTOC_X86
    if (index->level == vector_avx2) {
        index_blocks_avx2(index, bytes, blocks);
        return;
    }
#endif
    index_blocks_portable(index, bytes, blocks);
}

namespace {

// GC fraction from a window's counts; 0 / 0 is NaN.
inline double gc_fraction(ClassCounts counts) {
    return (double)counts.gc / ((double)counts.at + (double)counts.gc);
}

struct PortableWindows {
    ClassCounts operator()(const GcIndex* index, const unsigned char* bytes, int32_t from,
                           int32_t to) const {
        if (from > to) return ClassCounts{0, 0};
        return window_counts_portable(index, bytes, from, to);
    }
};

#ifdef BRANTOC_X86
struct Avx2Windows {
    Avx2Tables tables;
    __attribute__((target("avx2,popcnt"))) ClassCounts operator()(
        const GcIndex* index, const unsigned char* bytes, int32_t from, int32_t to) const {
        if (from > to) return ClassCounts{0, 0};
        // A window of at most 64 positions (a probe's own span) is counted
        // directly, from one 64-byte load.
        if (to - from < 64 && from + 64 <= tables.buffer_length) {
            const ClassMasks m = class_masks_avx2(tables.classes, bytes + from);
            const int32_t n = to - from + 1;
            const uint64_t keep = n >= 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1);
            return ClassCounts{(uint32_t)_mm_popcnt_u64(m.gc & keep),
                               (uint32_t)_mm_popcnt_u64(m.at & keep)};
        }
        // The line of the far bound, and so the near one's, within the
        // buffer; the last line of the buffer goes the portable way.
        if (bound_line(to + 1) + line_size > tables.buffer_length) {
            return window_counts_rare(index, bytes, from, to);
        }
        const ClassCounts before = counts_before_avx2(tables, bytes, from);
        const ClassCounts through = counts_before_avx2(tables, bytes, to + 1);
        return ClassCounts{through.gc - before.gc, through.at - before.at};
    }
};
#endif

#ifdef BRANTOC_X86
__attribute__((target("avx2,popcnt"))) ClassCounts window_counts_avx2(const GcIndex* index,
                                                                      const unsigned char* bytes,
                                                                      int32_t from, int32_t to) {
    return Avx2Windows{avx2_tables(index)}(index, bytes, from, to);
}
#endif

}  // namespace

double window_gc(const GcIndex* index, const GenomeSequence* genome, int32_t from, int32_t to) {
    const unsigned char* bytes = (const unsigned char*)genome->bytes;
#ifdef BRANTOC_X86
    if (index->level == vector_avx2) return gc_fraction(window_counts_avx2(index, bytes, from, to));
#endif
    return gc_fraction(PortableWindows()(index, bytes, from, to));
}

namespace {

// The window of a probe start..end widened by flank and cut to
// 1..genome_length, in 64-bit arithmetic so that no probe position can
// overflow; 1..0 (empty) when nothing of it lies on the sequence.
inline void probe_window(int32_t start, int32_t end, int32_t flank, int32_t genome_length,
                         int32_t* from_out, int32_t* to_out) {
    int64_t from = (int64_t)start - flank;
    int64_t to = (int64_t)end + flank;
    if (from <= 0) from = 1;
    if (to > genome_length) to = genome_length;
    if (from > to) {
        from = 1;
        to = 0;
    }
    *from_out = (int32_t)from;
    *to_out = (int32_t)to;
}

// A window's fraction under the min_bases rule: with fewer letters of the
// two classes than min_bases the counts are dropped, so the quotient is the
// same 0 / 0 as for a window without any.
inline double gc_fraction_of(ClassCounts counts, uint32_t min_bases) {
    if (counts.gc + counts.at < min_bases) counts = ClassCounts{0, 0};
    return gc_fraction(counts);
}

// The spans of the probes in the order they are visited.
struct VisitSpans {
    const ProbeSpans* spans;
    const uint64_t* order;     // null: input order
    const uint64_t* gathered;  // null: read through order; else start << 32 | end
    inline void at(int32_t k, int32_t* start, int32_t* end) const {
        if (gathered) {
            *start = (int32_t)(uint32_t)(gathered[k] >> 32);
            *end = (int32_t)(uint32_t)gathered[k];
            return;
        }
        const int32_t slot = order ? (int32_t)(uint32_t)order[k] : k;
        *start = spans->probe_start[slot];
        *end = spans->probe_end[slot];
    }
};

// The probe windows, probe after probe: every window of a probe is counted
// before the next probe is taken, and the bounds of the window a fixed
// number of windows on are asked for from memory meanwhile, so that they
// have arrived when they are counted. Probes come in centre order, so the
// bounds of each flank move along the genome in step.
//
// With a scratch buffer the spans are first gathered in that order, and
// the results are stored in that order too; then each column is put in
// probe order on its own (unless the caller takes them in visiting order).
// The stores of one column land in one vector, which the cache can hold,
// where stores straight to probe order would scatter over every column at
// once.
template <typename Windows>
__attribute__((always_inline)) inline void probe_windows_loop(const ProbeWindowSet* set,
                                                              const ProbeSpans* spans,
                                                              const uint64_t* order,
                                                              uint64_t* scratch,
                                                              int32_t genome_length,
                                                              const GcIndex* index,
                                                              const unsigned char* bytes,
                                                              const Windows& count) {
    const int32_t n = spans->probe_count;
    const int32_t w = set->window_count;
    if (n <= 0 || w <= 0) return;
    const uint32_t min_bases = set->min_bases > 0 ? (uint32_t)set->min_bases : 0;
    const bool gather = scratch && order;
    int32_t* const visited = set->visited;
    const bool visit_order = gather || !order || visited;
    if (gather) {
        for (int32_t k = 0; k < n; ++k) {
            const int32_t slot = (int32_t)(uint32_t)order[k];
            scratch[k] = ((uint64_t)(uint32_t)spans->probe_start[slot] << 32) |
                         (uint32_t)spans->probe_end[slot];
        }
    }
    const VisitSpans visit = {spans, order, gather ? scratch : nullptr};
    // The probes are taken from the last in centre order back to the first:
    // the end of the sequence, loaded last, is the part the cache may still
    // hold, and the passes after this one start at the sequence's start.
    //
    // The bounds of the next window_prefetch_distance windows, in the order
    // they are counted: each window's bounds are worked out once, when its
    // memory is asked for, one window at a time rather than all windows of
    // a probe at once, so that the requests stay spread out.
    constexpr int32_t ring = window_prefetch_distance;
    static_assert((ring & (ring - 1)) == 0, "the ring is indexed by a mask");
    int32_t ring_from[ring], ring_to[ring];
    int32_t ahead_probe = n - 1, ahead_window = 0, ahead_start = 0, ahead_end = -1;
    auto plan = [&](int32_t r) {
        if (ahead_probe < 0) return;
        if (ahead_window == 0) visit.at(ahead_probe, &ahead_start, &ahead_end);
        int32_t from, to;
        probe_window(ahead_start, ahead_end, set->flanks[ahead_window], genome_length, &from, &to);
        ring_from[r] = from;
        ring_to[r] = to;
        prefetch_bound(index, bytes, from);
        prefetch_bound(index, bytes, to + 1);
        if (++ahead_window == w) {
            ahead_window = 0;
            --ahead_probe;
        }
    };
    for (int32_t r = 0; r < ring; ++r) plan(r);
    uint32_t counted = 0;  // windows counted so far
    for (int32_t k = n - 1; k >= 0; --k) {
        const int32_t slot = visit_order ? k : (int32_t)(uint32_t)order[k];
        if (visited) visited[k] = order ? (int32_t)(uint32_t)order[k] : k;
        for (int32_t j = 0; j < w; ++j, ++counted) {
            const int32_t r = (int32_t)(counted & (ring - 1));
            const int32_t from = ring_from[r], to = ring_to[r];
            plan(r);
            set->gc_out[j][slot] = gc_fraction_of(count(index, bytes, from, to), min_bases);
        }
        host_progress_check();
    }
    if (gather && !visited) {
        double* held = reinterpret_cast<double*>(scratch);
        for (int32_t j = 0; j < w; ++j) {
            double* out = set->gc_out[j];
            std::memcpy(held, out, sizeof(double) * (size_t)n);
            for (int32_t k = 0; k < n; ++k) out[(uint32_t)order[k]] = held[k];
        }
    }
}

struct ListedWindows {
    const uint64_t* starts;  // start << 32 | output element
    const int32_t* lengths;  // by output element
    void at(int32_t k, int32_t* from, int32_t* to, int32_t* slot) const {
        *slot = (int32_t)(uint32_t)starts[k];
        *from = (int32_t)(starts[k] >> 32);
        *to = *from + lengths[*slot] - 1;
    }
};

// The loop over listed windows (the fragments), one copy per kernel set.
// Each window is taken window_prefetch_distance steps before it is counted,
// and its memory asked for then, so that it has arrived when it is needed.
template <typename Windows>
__attribute__((always_inline)) inline void listed_loop(double* gc_out, int32_t n,
                                                       const ListedWindows& source,
                                                       const GcIndex* index,
                                                       const unsigned char* bytes,
                                                       const Windows& count) {
    constexpr int32_t ring = window_prefetch_distance;
    int32_t ring_from[ring], ring_to[ring], ring_slot[ring];
    for (int32_t k = 0; k < n && k < ring; ++k) {
        source.at(k, &ring_from[k], &ring_to[k], &ring_slot[k]);
        prefetch_bound(index, bytes, ring_from[k]);
        prefetch_bound(index, bytes, ring_to[k] + 1);
    }
    for (int32_t k = 0; k < n; ++k) {
        const int32_t r = k % ring;
        const int32_t from = ring_from[r], to = ring_to[r], slot = ring_slot[r];
        if (k + ring < n) {
            source.at(k + ring, &ring_from[r], &ring_to[r], &ring_slot[r]);
            prefetch_bound(index, bytes, ring_from[r]);
            prefetch_bound(index, bytes, ring_to[r] + 1);
        }
        gc_out[slot] = gc_fraction(count(index, bytes, from, to));
        host_progress_check();
    }
}

void probe_windows_portable(const ProbeWindowSet* set, const ProbeSpans* spans,
                            const uint64_t* order, uint64_t* scratch, int32_t genome_length,
                            const GcIndex* index, const unsigned char* bytes) {
    probe_windows_loop(set, spans, order, scratch, genome_length, index, bytes,
                       PortableWindows());
}

void listed_windows_portable(double* gc_out, const GcIndex* index, const unsigned char* bytes,
                             int32_t count, const ListedWindows& source) {
    listed_loop(gc_out, count, source, index, bytes, PortableWindows());
}

#ifdef BRANTOC_X86
// Flattened, so that counting a window is inlined into the loop.
__attribute__((target("avx2,popcnt"), flatten)) void probe_windows_avx2(
    const ProbeWindowSet* set, const ProbeSpans* spans, const uint64_t* order, uint64_t* scratch,
    int32_t genome_length, const GcIndex* index, const unsigned char* bytes) {
    probe_windows_loop(set, spans, order, scratch, genome_length, index, bytes,
                       Avx2Windows{avx2_tables(index)});
}

__attribute__((target("avx2,popcnt"), flatten)) void listed_windows_avx2(double* gc_out,
                                                                const GcIndex* index,
                                                                const unsigned char* bytes,
                                                                int32_t count,
                                                                const ListedWindows& source) {
    listed_loop(gc_out, count, source, index, bytes, Avx2Windows{avx2_tables(index)});
}
#endif

}  // namespace

// Out of line, and in this unit: the quotient (NaN for 0 / 0 included, whose
// bits the platform's division sets) is the one the window pass computes.
double window_fraction(ClassCounts counts, int32_t min_bases) {
    return gc_fraction_of(counts, min_bases > 0 ? (uint32_t)min_bases : 0);
}

void probe_windows_gc(const ProbeWindowSet* windows, const GcIndex* index,
                      const GenomeSequence* genome, const ProbeSpans* spans,
                      const uint64_t* order, uint64_t* scratch) {
    const unsigned char* bytes = (const unsigned char*)genome->bytes;
    const int32_t genome_length = genome->genome_length;
#ifdef BRANTOC_X86
    if (index->level == vector_avx2) {
        probe_windows_avx2(windows, spans, order, scratch, genome_length, index, bytes);
        return;
    }
#endif
    probe_windows_portable(windows, spans, order, scratch, genome_length, index, bytes);
}

void listed_window_gc(double* gc_out, const GcIndex* index, const GenomeSequence* genome,
                      int32_t count, const uint64_t* starts, const int32_t* lengths) {
    const unsigned char* bytes = (const unsigned char*)genome->bytes;
    const ListedWindows source{starts, lengths};
#ifdef BRANTOC_X86
    if (index->level == vector_avx2) {
        listed_windows_avx2(gc_out, index, bytes, count, source);
        return;
    }
#endif
    listed_windows_portable(gc_out, index, bytes, count, source);
}
