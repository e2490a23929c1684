// Sequence loading: the nucleotide alphabet, the sequence file as the reader
// sees it, and the two passes over it (count the letters, then load them into
// a buffer of exactly that size).
//
// The file is taken in large blocks rather than line by line. Lines carry no
// meaning after the first one, so the letters are exactly those of a
// line-by-line reading: the first piece of the file (through its first
// newline, or its first 1,023 bytes when the first line is longer) is
// discarded, and every later byte that is a member of the alphabet is a
// letter. Non-members, NUL bytes included, are skipped alike in both passes.
#include "measure.h"
#include "inflate.h"
#include "inflate_pipe.h"
#include "platform.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t block_size = size_t(1) << 18;  // 256 KiB: one read, then one progress check
constexpr size_t gzip_input_size = size_t(1) << 18;  // compressed bytes read at once
constexpr size_t first_piece_limit = 1023;      // bytes of a first line that fit one piece
constexpr int64_t max_genome_length = INT32_MAX - 2;  // length + 2 must fit a 32-bit count

// Nibble tables that decide membership with two byte shuffles, derived from
// the alphabet: byte b is a member when lo[b & 15] & hi[b >> 4] is non-zero.
// Usable when every row of 16 byte values holds at most one membership
// pattern, at most eight patterns in all, and members fold to upper case by
// clearing bit 5 (true of the nucleotide letters).
struct NibbleTables {
    unsigned char lo[16];
    unsigned char hi[16];
    bool usable;
};

NibbleTables nibble_tables_from(const NucleotideAlphabet* alphabet) {
    NibbleTables t{};
    uint16_t patterns[8] = {};
    int pattern_count = 0;
    t.usable = true;
    for (int h = 0; h < 16; ++h) {
        uint16_t row = 0;
        for (int l = 0; l < 16; ++l) {
            if (alphabet->member[h * 16 + l]) row = uint16_t(row | (1u << l));
        }
        if (row == 0) continue;
        int slot = -1;
        for (int k = 0; k < pattern_count; ++k) {
            if (patterns[k] == row) slot = k;
        }
        if (slot < 0) {
            if (pattern_count == 8) {
                t.usable = false;
                return t;
            }
            slot = pattern_count;
            patterns[pattern_count++] = row;
        }
        t.hi[h] = (unsigned char)(1u << slot);
    }
    for (int k = 0; k < pattern_count; ++k) {
        for (int l = 0; l < 16; ++l) {
            if (patterns[k] & (1u << l)) t.lo[l] = (unsigned char)(t.lo[l] | (1u << k));
        }
    }
    for (int b = 0; b < 256; ++b) {
        if (alphabet->member[b] && alphabet->upper[b] != (unsigned char)(b & 0xDF)) t.usable = false;
    }
    return t;
}

// ---- portable kernels -----------------------------------------------------

int64_t count_members_portable(const NucleotideAlphabet* alphabet, const unsigned char* p,
                               size_t n) {
    const int32_t* member = alphabet->member;
    // Eight bytes a step into four sums, so that the additions do not wait
    // on one another.
    int64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        c0 += member[p[i]] + member[p[i + 4]];
        c1 += member[p[i + 1]] + member[p[i + 5]];
        c2 += member[p[i + 2]] + member[p[i + 6]];
        c3 += member[p[i + 3]] + member[p[i + 7]];
    }
    for (; i < n; ++i) c0 += member[p[i]];
    return c0 + c1 + c2 + c3;
}

// Appends the members of p[0..n) at out, folded to upper case, storing at most
// room letters. Returns the number stored; *overflow is set when more members
// than room were met.
size_t load_members_portable(const NucleotideAlphabet* alphabet, const unsigned char* p,
                             size_t n, char* out, size_t room, bool* overflow) {
    const int32_t* member = alphabet->member;
    const unsigned char* upper = alphabet->upper;
    size_t w = 0;
    size_t i = 0;
    // While even n - i more letters would fit, store every byte's fold and
    // advance only past members: no branch per byte. (A non-member's store
    // lands on the next free position and is overwritten or left unused.)
    if (room > n) {
        for (; i + 4 <= n; i += 4) {
            const unsigned char b0 = p[i], b1 = p[i + 1], b2 = p[i + 2], b3 = p[i + 3];
            out[w] = (char)upper[b0];
            w += (size_t)member[b0];
            out[w] = (char)upper[b1];
            w += (size_t)member[b1];
            out[w] = (char)upper[b2];
            w += (size_t)member[b2];
            out[w] = (char)upper[b3];
            w += (size_t)member[b3];
        }
        for (; i < n; ++i) {
            unsigned char b = p[i];
            out[w] = (char)upper[b];
            w += (size_t)member[b];
        }
        return w;
    }
    for (; i < n; ++i) {
        unsigned char b = p[i];
        if (member[b]) {
            if (w == room) {
                *overflow = true;
                return w;
            }
            out[w++] = (char)upper[b];
        }
    }
    return w;
}

// ---- AVX2 kernels ---------------------------------------------------------

#ifdef BRANTOC_X86

// For each 8-bit mask, the byte indices of its set bits in ascending order,
// padded with 0x80 (a shuffle index that yields zero).
struct CompactTable {
    unsigned char index[256][8];
};

constexpr CompactTable make_compact_table() {
    CompactTable t{};
    for (int m = 0; m < 256; ++m) {
        int k = 0;
        for (int b = 0; b < 8; ++b) {
            if (m & (1 << b)) t.index[m][k++] = (unsigned char)b;
        }
        for (; k < 8; ++k) t.index[m][k] = 0x80;
    }
    return t;
}

constexpr CompactTable compact_table = make_compact_table();

// A nibble table in both lanes.
__attribute__((target("avx2"))) inline __m256i nibble_vector_avx2(const unsigned char* table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)table));
}

// 0xFF in every byte of x that is not a member, 0 in the others.
__attribute__((target("avx2"))) inline __m256i non_members_avx2(__m256i x, __m256i lo_table,
                                                               __m256i hi_table) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i lo = _mm256_shuffle_epi8(lo_table, _mm256_and_si256(x, nibble));
    __m256i hi = _mm256_shuffle_epi8(hi_table, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
    return _mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), _mm256_setzero_si256());
}

__attribute__((target("avx2"))) inline uint32_t member_mask_avx2(__m256i x, __m256i lo_table,
                                                                  __m256i hi_table) {
    return ~(uint32_t)_mm256_movemask_epi8(non_members_avx2(x, lo_table, hi_table));
}

// Membership of the 64 bytes a, b: bit k for byte k.
__attribute__((target("avx2"))) inline uint64_t member_mask_pair_avx2(__m256i a, __m256i b,
                                                                      __m256i lo_table,
                                                                      __m256i hi_table) {
    return (uint64_t)member_mask_avx2(a, lo_table, hi_table) |
           ((uint64_t)member_mask_avx2(b, lo_table, hi_table) << 32);
}

// Members are counted as the bytes less the non-members, which are summed
// bytewise (subtracting each 0xFF adds one) for up to 255 vectors at a time
// and then added up across the lanes.
__attribute__((target("avx2,popcnt"))) int64_t count_members_avx2(
    const NucleotideAlphabet* alphabet, const NibbleTables* t, const unsigned char* p, size_t n) {
    const __m256i lo_table = nibble_vector_avx2(t->lo);
    const __m256i hi_table = nibble_vector_avx2(t->hi);
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;  // four 64-bit sums
    size_t i = 0;
    while (i + 64 <= n) {
        size_t stop = n - i < 64 * 127 ? i + ((n - i) & ~size_t(63)) : i + 64 * 127;
        __m256i bytes = zero;  // at most 2 * 127 per byte
        for (; i < stop; i += 64) {
            const __m256i a = _mm256_loadu_si256((const __m256i*)(p + i));
            const __m256i b = _mm256_loadu_si256((const __m256i*)(p + i + 32));
            bytes = _mm256_sub_epi8(bytes, non_members_avx2(a, lo_table, hi_table));
            bytes = _mm256_sub_epi8(bytes, non_members_avx2(b, lo_table, hi_table));
        }
        total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, zero));
    }
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    half = _mm_add_epi64(half, _mm_unpackhi_epi64(half, half));
    const int64_t non_members = (int64_t)_mm_cvtsi128_si64(half);
    return (int64_t)i - non_members + count_members_portable(alphabet, p + i, n - i);
}

// Appends the members of one 32-byte vector x (membership mask m, not all
// set) to out, folded by up: two 8-byte shuffles per 16-byte lane. Writes
// out[0..31] and returns the number of members.
__attribute__((target("avx2,popcnt"))) inline size_t compact_vector_avx2(__m256i up, uint32_t m,
                                                                        char* out) {
    const uint64_t lane_shift = 0x0808080808080808ULL;
    size_t w = 0;
    __m128i lane = _mm256_castsi256_si128(up);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        unsigned m0 = (m >> (16 * h)) & 0xFF;
        unsigned m1 = (m >> (16 * h + 8)) & 0xFF;
        uint64_t s0, s1;
        std::memcpy(&s0, compact_table.index[m0], 8);
        std::memcpy(&s1, compact_table.index[m1], 8);
        __m128i v = _mm_shuffle_epi8(lane, _mm_set_epi64x((long long)(s1 + lane_shift),
                                                          (long long)s0));
        _mm_storel_epi64((__m128i*)(out + w), v);
        w += (size_t)_mm_popcnt_u32(m0);
        _mm_storel_epi64((__m128i*)(out + w), _mm_unpackhi_epi64(v, v));
        w += (size_t)_mm_popcnt_u32(m1);
        lane = _mm256_extracti128_si256(up, 1);
    }
    return w;
}

// Appends the members of the 64 bytes at p (loaded as a and b, membership m)
// at out, folded. A block whose members form one or two runs (a line end, or
// a CR LF, in the middle of sequence text) is copied run by run, each run as
// one 64-byte store; others are compacted by shuffles. Loads lie within
// p[0..127] and stores within out[0..127]; what a store writes past the
// letters it carries is left for the next to overwrite.
__attribute__((target("avx2,popcnt,bmi"))) inline size_t members_block_avx2(
    const unsigned char* p, __m256i a, __m256i b, uint64_t m, __m256i fold, char* out) {
    if (m == ~uint64_t(0)) {
        _mm256_storeu_si256((__m256i*)out, _mm256_and_si256(a, fold));
        _mm256_storeu_si256((__m256i*)(out + 32), _mm256_and_si256(b, fold));
        return 64;
    }
    if (m == 0) return 0;
    size_t w = 0;
    const uint64_t run_starts = m & ~(m << 1);
    if (_mm_popcnt_u64(run_starts) <= 2) {
        uint64_t rest = m;
        unsigned src = 0;
        while (rest) {
            const unsigned gap = (unsigned)__builtin_ctzll(rest);
            src += gap;
            rest >>= gap;
            // rest is not all ones (m is not), so ~rest has a set bit.
            const unsigned run = (unsigned)__builtin_ctzll(~rest);
            const unsigned char* from = p + src;
            _mm256_storeu_si256((__m256i*)(out + w),
                                _mm256_and_si256(_mm256_loadu_si256((const __m256i*)from), fold));
            _mm256_storeu_si256(
                (__m256i*)(out + w + 32),
                _mm256_and_si256(_mm256_loadu_si256((const __m256i*)(from + 32)), fold));
            w += run;
            src += run;
            rest = run >= 64 ? 0 : rest >> run;
        }
        return w;
    }
    w += compact_vector_avx2(_mm256_and_si256(a, fold), (uint32_t)m, out);
    w += compact_vector_avx2(_mm256_and_si256(b, fold), (uint32_t)(m >> 32), out + w);
    return w;
}

__attribute__((target("avx2,popcnt,bmi"))) size_t load_members_avx2(
    const NucleotideAlphabet* alphabet, const NibbleTables* t, const unsigned char* p, size_t n,
    char* out, size_t room, bool* overflow) {
    const __m256i lo_table = nibble_vector_avx2(t->lo);
    const __m256i hi_table = nibble_vector_avx2(t->hi);
    const __m256i fold = _mm256_set1_epi8((char)0xDF);
    size_t w = 0;
    size_t i = 0;
    // 64 bytes at a time; the loop bounds keep every load and store of a
    // block inside both buffers.
    for (; i + 128 <= n && w + 128 <= room; i += 64) {
        const __m256i a = _mm256_loadu_si256((const __m256i*)(p + i));
        const __m256i b = _mm256_loadu_si256((const __m256i*)(p + i + 32));
        const uint64_t m = member_mask_pair_avx2(a, b, lo_table, hi_table);
        w += members_block_avx2(p + i, a, b, m, fold, out + w);
    }
    // The last bytes, 32 at a time while every store fits, then one by one.
    for (; i + 32 <= n && w + 32 <= room; i += 32) {
        const __m256i x = _mm256_loadu_si256((const __m256i*)(p + i));
        const uint32_t m = member_mask_avx2(x, lo_table, hi_table);
        if (m == 0) continue;
        w += compact_vector_avx2(_mm256_and_si256(x, fold), m, out + w);
    }
    return w + load_members_portable(alphabet, p + i, n - i, out + w, room - w, overflow);
}

// ---- line by line ----
// Sequence text is mostly lines of one width: len letters, then a line end of
// one or two bytes. While each line has the shape of the one before, its 64 or
// 128 bytes are tested against that shape and stored whole, and the next line
// is taken stride bytes on: no shuffle and no branch on the letters. Where the
// shape breaks (the record's last line, a byte outside the alphabet, a change of
// width), the line is taken by the block kernel above, which is exact for any
// bytes, and the shape is found afresh after it.

// Membership of p[0..63], bit k for p[k].
__attribute__((target("avx2"))) inline uint64_t member_mask64_avx2(const unsigned char* p,
                                                                   __m256i lo_table,
                                                                   __m256i hi_table) {
    return member_mask_pair_avx2(_mm256_loadu_si256((const __m256i*)p),
                                 _mm256_loadu_si256((const __m256i*)(p + 32)), lo_table, hi_table);
}

// Stores p[0..63], folded, at out[0..63].
__attribute__((target("avx2"))) inline void store_folded64_avx2(char* out, const unsigned char* p,
                                                                __m256i fold) {
    _mm256_storeu_si256((__m256i*)out,
                        _mm256_and_si256(_mm256_loadu_si256((const __m256i*)p), fold));
    _mm256_storeu_si256((__m256i*)(out + 32),
                        _mm256_and_si256(_mm256_loadu_si256((const __m256i*)(p + 32)), fold));
}

inline uint64_t low_bits(unsigned k) {
    return k >= 64 ? ~uint64_t(0) : (uint64_t(1) << k) - 1;
}

// The shape of the line at p, from the membership of its 128 bytes (m0, m1):
// its leading members (len), and where the next member follows them (stride).
// False unless both fall within the 128 bytes and the line holds line_min
// letters or more.
constexpr unsigned line_min = 8;

inline bool line_shape(uint64_t m0, uint64_t m1, unsigned* len, unsigned* stride) {
    unsigned l;
    if (~m0) {
        l = (unsigned)__builtin_ctzll(~m0);
    } else if (~m1) {
        l = 64 + (unsigned)__builtin_ctzll(~m1);
    } else {
        return false;
    }
    unsigned s = 128;
    if (l < 64 && (m0 >> l) != 0) {
        s = l + (unsigned)__builtin_ctzll(m0 >> l);
    } else {
        const uint64_t rest = l < 64 ? m1 : m1 >> (l - 64);
        const unsigned from = l < 64 ? 64 : l;
        if (rest) s = from + (unsigned)__builtin_ctzll(rest);
    }
    *len = l;
    *stride = s;
    return l >= line_min && s < 128;
}

__attribute__((target("avx2,popcnt,bmi"))) size_t load_lines_avx2(
    const NucleotideAlphabet* alphabet, const NibbleTables* t, const unsigned char* p, size_t n,
    char* out, size_t room, bool* overflow) {
    size_t w = 0;  // letters stored
    size_t i = 0;  // bytes taken
    const __m256i lo_table = nibble_vector_avx2(t->lo);
    const __m256i hi_table = nibble_vector_avx2(t->hi);
    const __m256i fold = _mm256_set1_epi8((char)0xDF);
    // Every load lies within p[i .. i + 255] and every store within
    // out[w .. w + 255], which the loop bounds keep inside both buffers.
    while (i + 256 <= n && w + 256 <= room) {
        const __m256i a = _mm256_loadu_si256((const __m256i*)(p + i));
        const __m256i b = _mm256_loadu_si256((const __m256i*)(p + i + 32));
        const uint64_t m = member_mask_pair_avx2(a, b, lo_table, hi_table);
        const uint64_t after = ~m ? m >> __builtin_ctzll(~m) : 0;
        if (after == 0) {
            // No line end with letters after it in these 64 bytes.
            w += members_block_avx2(p + i, a, b, m, fold, out + w);
            i += 64;
            continue;
        }
        const unsigned head = (unsigned)__builtin_ctzll(~m);
        const size_t j = i + head + (unsigned)__builtin_ctzll(after);  // a line starts here
        unsigned len = 0;
        unsigned stride = 0;
        if (!line_shape(member_mask64_avx2(p + j, lo_table, hi_table),
                        member_mask64_avx2(p + j + 64, lo_table, hi_table), &len, &stride)) {
            w += members_block_avx2(p + i, a, b, m, fold, out + w);
            i += 64;
            continue;
        }
        // The letters before that line, then its lines while they keep its shape.
        store_folded64_avx2(out + w, p + i, fold);
        w += head;
        i = j;
        if (stride <= 64) {
            const uint64_t keep = low_bits(stride), shape = low_bits(len);
            while (i + 64 + stride <= n && w + 64 <= room &&
                   (member_mask64_avx2(p + i, lo_table, hi_table) & keep) == shape) {
                store_folded64_avx2(out + w, p + i, fold);
                w += len;
                i += stride;
            }
        } else {
            const uint64_t keep = low_bits(stride - 64), shape0 = low_bits(len),
                           shape1 = len > 64 ? low_bits(len - 64) : 0;
            while (i + 128 + stride <= n && w + 128 <= room &&
                   member_mask64_avx2(p + i, lo_table, hi_table) == shape0 &&
                   (member_mask64_avx2(p + i + 64, lo_table, hi_table) & keep) == shape1) {
                store_folded64_avx2(out + w, p + i, fold);
                store_folded64_avx2(out + w + 64, p + i + 64, fold);
                w += len;
                i += stride;
            }
        }
    }
    return w + load_members_avx2(alphabet, t, p + i, n - i, out + w, room - w, overflow);
}

#if !defined(_WIN32)
#define BRANTOC_AVX512 1

// With AVX-512 byte compression: 64 bytes a step, their members moved to the
// front of one register and stored at once, with no branch on the bytes.
// Membership and folding are those of the AVX2 kernel, which takes the last
// bytes. Each store writes out[w .. w + 63], inside room; what it writes past
// the letters it carries is overwritten by the next. (Not on Windows, whose
// compilers do not align the stack for 64-byte spills.)
__attribute__((target("avx2,popcnt,bmi,avx512f,avx512bw,avx512vbmi2"))) size_t load_members_avx512(
    const NucleotideAlphabet* alphabet, const NibbleTables* t, const unsigned char* p, size_t n,
    char* out, size_t room, bool* overflow) {
    unsigned char tables[2][64];  // each nibble table in all four lanes
    for (int lane = 0; lane < 4; ++lane) {
        std::memcpy(tables[0] + 16 * lane, t->lo, 16);
        std::memcpy(tables[1] + 16 * lane, t->hi, 16);
    }
    const __m512i lo_table = _mm512_loadu_si512((const void*)tables[0]);
    const __m512i hi_table = _mm512_loadu_si512((const void*)tables[1]);
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    const __m512i fold = _mm512_set1_epi8((char)0xDF);
    size_t w = 0;
    size_t i = 0;
    for (; i + 64 <= n && w + 64 <= room; i += 64) {
        const __m512i x = _mm512_loadu_si512((const void*)(p + i));
        const __m512i lo = _mm512_shuffle_epi8(lo_table, _mm512_and_si512(x, nibble));
        const __m512i hi =
            _mm512_shuffle_epi8(hi_table, _mm512_and_si512(_mm512_srli_epi16(x, 4), nibble));
        const __mmask64 m = _mm512_test_epi8_mask(lo, hi);
        _mm512_storeu_si512((void*)(out + w),
                            _mm512_maskz_compress_epi8(m, _mm512_and_si512(x, fold)));
        w += (size_t)_mm_popcnt_u64((uint64_t)m);
    }
    return w + load_members_avx2(alphabet, t, p + i, n - i, out + w, room - w, overflow);
}

// The CPU compresses bytes (AVX-512 VBMI2), unless BRANTOC_AVX512 is "0"
// (which the tests use to run the AVX2 kernel on such a CPU).
bool avx512_compress_usable() {
    const char* forced = std::getenv("BRANTOC_AVX512");
    if (forced && std::strcmp(forced, "0") == 0) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2");
}
#endif

#endif

}  // namespace

// ---- reading --------------------------------------------------------------

FirstPiece first_piece_new() {
    return FirstPiece{true, first_piece_limit};
}

size_t skip_first_piece(FirstPiece* piece, const unsigned char* data, size_t n) {
    if (!piece->pending) return 0;
    size_t limit = n < piece->left ? n : piece->left;
    const void* newline = std::memchr(data, '\n', limit);
    if (newline) {
        piece->pending = false;
        return (size_t)((const unsigned char*)newline - data) + 1;
    }
    piece->left -= limit;
    if (piece->left == 0) piece->pending = false;
    return limit;
}

SequenceStatus reader_open(SequenceReader* reader, const char* path) {
    reader->os_error = 0;
    reader->block = (unsigned char*)std::malloc(block_size);
    if (!reader->block) return sequence_no_memory;
    // The file is read twice, which only a regular file can promise; a pipe,
    // FIFO, socket or device is turned down, and cannot stall the open.
    int64_t size = 0;
    switch (platform_open_regular(path, &reader->fd, &size, &reader->os_error)) {
        case platform_open_ok:
            break;
        case platform_open_failed:
            return sequence_cannot_open;
        case platform_open_not_regular:
            return sequence_not_regular;
    }
    const int fd = reader->fd;
    reader->file_size = size;
    unsigned char magic[2] = {0, 0};
    int magic_error = 0;  // a failed look is left to the first read to report
    if (platform_pread(fd, magic, 2, 0, &magic_error) == 2 && magic[0] == 0x1F && magic[1] == 0x8B) {
        reader->input = (unsigned char*)std::malloc(gzip_input_size);
        reader->gz = gzip_decoder_new(gzip_backend_detect());
        if (!reader->input || !reader->gz) return sequence_no_memory;
        reader->input_next = 0;
        reader->input_left = 0;
        reader->input_ended = false;
        reader->decoded = false;
    }
    platform_advise_sequential(fd);
    return sequence_ok;
}

// Reads up to n bytes at the file's current position: the count, 0 at its
// end, -1 on failure (errno in reader->os_error).
long read_file(SequenceReader* reader, unsigned char* into, size_t n) {
    return (long)platform_read(reader->fd, into, n, &reader->os_error);
}

// Fills the block with decompressed bytes, reading compressed input as the
// decoder wants it: bytes decoded, 0 once every member is decoded, -1 on a
// failed read, damaged data (os_error 0) or no memory (os_error ENOMEM).
long read_gzip_block(SequenceReader* reader) {
    size_t filled = 0;
    while (!reader->decoded) {
        const unsigned char* in = reader->input + reader->input_next;
        size_t left = reader->input_left;
        size_t made = 0;
        GzipStatus status = gzip_decode(reader->gz, &in, &left, reader->input_ended,
                                        reader->block + filled, block_size - filled, &made);
        filled += made;
        reader->input_next = (size_t)(in - reader->input);
        reader->input_left = left;
        if (status == gzip_end) {
            reader->decoded = true;
            break;
        }
        if (status == gzip_damaged) return -1;
        if (status == gzip_no_memory) {
            reader->os_error = ENOMEM;
            return -1;
        }
        if (filled == block_size) break;
        // More input wanted: keep what is left unused at the front and read
        // the rest of the buffer from the file.
        if (reader->input_ended) return -1;
        std::memmove(reader->input, in, left);
        reader->input_next = 0;
        long got = read_file(reader, reader->input + left, gzip_input_size - left);
        if (got < 0) return -1;
        if (got == 0) reader->input_ended = true;
        reader->input_left = left + (size_t)got;
    }
    return (long)filled;
}

// Reads the next block: bytes read, 0 at the end of the file, -1 on failure
// (os_error ENOMEM when memory could not be had).
long reader_next(SequenceReader* reader) {
    if (reader->pipe) return inflate_pipe_next(reader->pipe, reader->block, &reader->os_error);
    if (reader->gz) return read_gzip_block(reader);
    return read_file(reader, reader->block, block_size);
}

bool reader_start_threads(SequenceReader* reader, int32_t threads) {
    if (!reader->gz || reader->pipe || threads < 1) return false;
    reader->pipe = inflate_pipe_start(reader->fd, reader->file_size, gzip_backend_detect(), threads,
                                      block_size);
    return reader->pipe != nullptr;
}

SequenceStatus reader_seek(SequenceReader* reader, int64_t offset) {
    if (reader->gz || reader->fd < 0) return sequence_read_failed;
    return platform_seek(reader->fd, offset, &reader->os_error) ? sequence_ok
                                                                 : sequence_read_failed;
}

namespace {

// The genome buffer, exactly size bytes. A large one starts on a 2 MiB
// boundary and is offered to the kernel for huge pages, where it grants them:
// far fewer page faults while it fills and TLB misses while windows are
// counted across it. Released by genome_free.
void* genome_buffer_alloc(size_t size) {
    const size_t huge = size_t(1) << 21;
    if (size < 4 * huge) return platform_aligned_alloc(size, 64);
    void* p = platform_aligned_alloc(size, huge);
    if (p) platform_advise_hugepages(p, size);
    return p;
}

}  // namespace

NucleotideAlphabet* alphabet_new(const char* letters, int32_t letter_count) {
    NucleotideAlphabet* alphabet = (NucleotideAlphabet*)std::calloc(1, sizeof(NucleotideAlphabet));
    if (!alphabet) return nullptr;
    alphabet->member = (int32_t*)std::calloc(256, sizeof(int32_t));
    alphabet->upper = (unsigned char*)std::calloc(256, 1);
    if (!alphabet->member || !alphabet->upper) {
        alphabet_free(&alphabet);
        return nullptr;
    }
    for (int32_t k = 0; k < letter_count; ++k) {
        unsigned char c = (unsigned char)letters[k];
        unsigned char lo = (unsigned char)std::tolower(c);
        unsigned char up = (unsigned char)std::toupper(c);
        alphabet->member[lo] = 1;
        alphabet->member[up] = 1;
        alphabet->upper[lo] = up;
        alphabet->upper[up] = up;
    }
    return alphabet;
}

void alphabet_free(NucleotideAlphabet** handle) {
    NucleotideAlphabet* alphabet = *handle;
    if (alphabet) {
        std::free(alphabet->member);
        std::free(alphabet->upper);
        std::free(alphabet);
    }
    *handle = nullptr;
}

void reader_init(SequenceReader* reader) {
    std::memset(reader, 0, sizeof *reader);
    reader->fd = -1;
}

void reader_close(SequenceReader* reader) {
    inflate_pipe_free(&reader->pipe);  // its workers read the file: stopped first
    gzip_decoder_free(&reader->gz);
    std::free(reader->input);
    reader->input = nullptr;
    if (reader->fd >= 0) {
        platform_close(reader->fd);
        reader->fd = -1;
    }
    std::free(reader->block);
    reader->block = nullptr;
}

namespace {

// The next block of the file, less what it holds of the discarded first
// piece: true with *data and *n set, false at the end of the file or on a
// failed read (then *status says which).
bool next_sequence_text(SequenceReader* reader, FirstPiece* piece, const unsigned char** data,
                        size_t* n, SequenceStatus* status) {
    long got = reader_next(reader);
    if (got <= 0) {
        if (got < 0) *status = reader->os_error == ENOMEM ? sequence_no_memory : sequence_read_failed;
        return false;
    }
    size_t skip = skip_first_piece(piece, reader->block, (size_t)got);
    *data = reader->block + skip;
    *n = (size_t)got - skip;
    return true;
}

}  // namespace

SequenceStatus count_sequence_letters(const char* file_path, const NucleotideAlphabet* alphabet,
                                      VectorLevel level, SequenceReader* reader,
                                      int32_t* genome_length) {
    *genome_length = 0;
    SequenceStatus status = reader_open(reader, file_path);
    const NibbleTables tables = nibble_tables_from(alphabet);
    [[maybe_unused]] const bool vector = level == vector_avx2 && tables.usable;
    FirstPiece piece = first_piece_new();
    int64_t count = 0;
    const unsigned char* data = nullptr;
    size_t n = 0;
    while (status == sequence_ok && next_sequence_text(reader, &piece, &data, &n, &status)) {
#ifdef BRANTOC_X86
        if (vector) {
            count += count_members_avx2(alphabet, &tables, data, n);
        } else
#endif
        {
            count += count_members_portable(alphabet, data, n);
        }
        if (count > max_genome_length) {
            status = sequence_too_long;
            break;
        }
        host_progress_check();
    }
    reader_close(reader);
    if (status == sequence_ok) *genome_length = (int32_t)count;
    return status;
}

SequenceStatus load_sequence(const char* file_path, int32_t genome_length,
                             const NucleotideAlphabet* alphabet, VectorLevel level,
                             SequenceReader* reader, GenomeSequence* genome, GcIndex* index) {
    genome->genome_length = genome_length;
    genome->bytes = (char*)genome_buffer_alloc((size_t)genome_length + 2);
    if (!genome->bytes) return sequence_no_memory;
    char* bytes = genome->bytes;
    bytes[0] = '-';
    SequenceStatus status = reader_open(reader, file_path);
    const NibbleTables tables = nibble_tables_from(alphabet);
    [[maybe_unused]] const bool vector = level == vector_avx2 && tables.usable;
    FirstPiece piece = first_piece_new();
    size_t next = 1;  // the next position to fill
    const size_t end = (size_t)genome_length + 1;
    const unsigned char* data = nullptr;
    size_t n = 0;
    while (status == sequence_ok && next_sequence_text(reader, &piece, &data, &n, &status)) {
        bool overflow = false;
#ifdef BRANTOC_X86
        if (vector) {
            next += load_lines_avx2(alphabet, &tables, data, n, bytes + next, end - next,
                                    &overflow);
        } else
#endif
        {
            next += load_members_portable(alphabet, data, n, bytes + next, end - next, &overflow);
        }
        if (overflow) {
            status = sequence_changed;
            break;
        }
        if (index) gc_index_extend(index, bytes, (int32_t)next);
        host_progress_check();
    }
    reader_close(reader);
    if (status == sequence_ok && next != end) status = sequence_changed;
    bytes[next] = '\0';
    if (index && status == sequence_ok) gc_index_extend(index, bytes, genome_length + 2);
    return status;
}

void genome_free(GenomeSequence* genome) {
    platform_aligned_free(genome->bytes);
    genome->bytes = nullptr;
    genome->genome_length = 0;
}

void letter_kernels_init(LetterKernels* kernels, const NucleotideAlphabet* alphabet,
                         VectorLevel level) {
    const NibbleTables tables = nibble_tables_from(alphabet);
    kernels->alphabet = alphabet;
    std::memcpy(kernels->nibble_lo, tables.lo, sizeof tables.lo);
    std::memcpy(kernels->nibble_hi, tables.hi, sizeof tables.hi);
    kernels->vector = level == vector_avx2 && tables.usable;
    kernels->wide = false;
#ifdef BRANTOC_AVX512
    kernels->wide = kernels->vector && avx512_compress_usable();
#endif
}

size_t load_letters(const LetterKernels* kernels, const unsigned char* data, size_t n, char* out,
                    size_t room, bool* overflow) {
#ifdef BRANTOC_X86
    if (kernels->vector) {
        NibbleTables tables;
        std::memcpy(tables.lo, kernels->nibble_lo, sizeof tables.lo);
        std::memcpy(tables.hi, kernels->nibble_hi, sizeof tables.hi);
        tables.usable = true;
#ifdef BRANTOC_AVX512
        if (kernels->wide) {
            return load_members_avx512(kernels->alphabet, &tables, data, n, out, room, overflow);
        }
#endif
        return load_lines_avx2(kernels->alphabet, &tables, data, n, out, room, overflow);
    }
#endif
    return load_members_portable(kernels->alphabet, data, n, out, room, overflow);
}
