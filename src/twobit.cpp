// .2bit files: the second source of the records walk.
//
// How the two sources meet the one measuring path: a record of a FASTA file
// reaches the streaming measurer (stream_measure.h) through the letter
// kernels of sequence.cpp, a record of a .2bit file through the decoding
// below, straight into the measurer's buffer: either way the measurer sees
// the upper-case letters in order, and nothing below it knows which source
// they came from. A .2bit record is read as a stretch of its letters from
// any letter on (records.cpp picks the stretch its probes need).
//
// A .2bit file is read through its index: only the wanted records are read,
// each from its own offset with positional reads, so processes that share a
// file each read their own records. Mask blocks (lower case) are checked and
// passed over: case changes no measure. Every count, offset and block list is
// checked against the file and the record before it is used.
//
// No frame here holds anything with a destructor: every buffer and the
// descriptor live in the caller's TwoBitFile (the host progress check may
// not return).
#include "measure.h"
#include "platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t block_size = size_t(1) << 18;  // bytes read at once; one progress check each
constexpr uint32_t signature = 0x1A412743u;
constexpr int64_t header_size = 16;
constexpr int64_t max_letters = INT32_MAX - 2;  // length + 2 must fit a 32-bit count

// The four letters of each byte of packed bases.
struct QuadTable {
    char letters[256][4];
};

constexpr QuadTable make_quads() {
    QuadTable t{};
    const char base[4] = {'T', 'C', 'A', 'G'};
    for (int b = 0; b < 256; ++b) {
        t.letters[b][0] = base[(b >> 6) & 3];
        t.letters[b][1] = base[(b >> 4) & 3];
        t.letters[b][2] = base[(b >> 2) & 3];
        t.letters[b][3] = base[b & 3];
    }
    return t;
}

constexpr QuadTable quads = make_quads();

// Letters of n packed bytes, four per byte, at out.
void decode_portable(const unsigned char* in, size_t n, char* out) {
    for (size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, quads.letters[in[i]], 4);
}

#ifdef BRANTOC_X86
// The same, 32 letters from 8 bytes at a time: each byte is copied to the
// four letters it holds; letters 0 and 1 take its high nibble, letters 2 and
// 3 its low one, masked to their two bits, and one table lookup gives the
// letter (code 1, 4 stand for C; 2, 8 for A; 3, 12 for G; 0 for T).
__attribute__((target("avx2"))) void decode_avx2(const unsigned char* in, size_t n, char* out) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                            4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
    const __m256i high_half = _mm256_set1_epi32(0x0000FFFF);
    const __m256i bits = _mm256_set1_epi32(0x030C030C);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i letters = _mm256_setr_epi8('T', 'C', 'A', 'G', 'C', 0, 0, 0, 'A', 0, 0, 0, 'G',
                                             0, 0, 0, 'T', 'C', 'A', 'G', 'C', 0, 0, 0, 'A', 0, 0,
                                             0, 'G', 0, 0, 0);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        long long eight;
        std::memcpy(&eight, in + i, 8);
        const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi64x(eight), spread);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        const __m256i halves = _mm256_blendv_epi8(_mm256_and_si256(v, nibble), high, high_half);
        const __m256i codes = _mm256_and_si256(halves, bits);
        _mm256_storeu_si256((__m256i*)(out + 4 * i), _mm256_shuffle_epi8(letters, codes));
    }
    decode_portable(in + i, n - i, out + 4 * i);
}
#endif

void decode_bases(VectorLevel level, const unsigned char* in, size_t n, char* out) {
#ifdef BRANTOC_X86
    if (level == vector_avx2) {
        decode_avx2(in, n, out);
        return;
    }
#endif
    (void)level;
    decode_portable(in, n, out);
}

uint32_t word_at(const TwoBitFile* file, const unsigned char* p) {
    if (file->big_endian) {
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
    }
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | (uint32_t)p[0];
}

uint64_t long_at(const TwoBitFile* file, const unsigned char* p) {
    const uint64_t first = word_at(file, p), second = word_at(file, p + 4);
    return file->big_endian ? first << 32 | second : second << 32 | first;
}

// n bytes at offset into out: twobit_ok, twobit_read_failed, or cut (when
// the file ends first).
TwoBitFailure read_exact(TwoBitFile* file, int64_t offset, size_t n, unsigned char* out,
                         TwoBitFailure cut) {
    if (offset < 0 || offset > file->size || (int64_t)n > file->size - offset) return cut;
    const int64_t got = platform_pread(file->fd, out, n, offset, &file->os_error);
    if (got < 0) return twobit_read_failed;
    return (size_t)got == n ? twobit_ok : cut;
}

TwoBitFailure fail_at(TwoBitFile* file, TwoBitFailure failure, int64_t record, double value = 0) {
    file->failure_record = record;
    file->failure_value = value;
    return failure;
}

bool ends_with_twobit(const char* path) {
    const size_t n = std::strlen(path);
    if (n < 5) return false;
    const char* tail = path + n - 5;
    return tail[0] == '.' && tail[1] == '2' && (tail[2] | 0x20) == 'b' && (tail[3] | 0x20) == 'i' &&
           (tail[4] | 0x20) == 't';
}

// The index, read front to back through the block buffer.
struct IndexCursor {
    int64_t next;  // file offset of block[filled]
    size_t at;     // first unread byte of the block
    size_t filled;
};

// Points *p at n (at most 264) contiguous index bytes.
TwoBitFailure index_take(TwoBitFile* file, IndexCursor* c, size_t n, const unsigned char** p) {
    if (c->filled - c->at < n) {
        const size_t left = c->filled - c->at;
        std::memmove(file->block, file->block + c->at, left);
        c->at = 0;
        c->filled = left;
        size_t want = block_size - left;
        if ((int64_t)want > file->size - c->next) want = (size_t)(file->size - c->next);
        if (want > 0) {
            const int64_t got =
                platform_pread(file->fd, file->block + left, want, c->next, &file->os_error);
            if (got < 0) return twobit_read_failed;
            c->filled += (size_t)got;
            c->next += got;
        }
        if (c->filled < n) return twobit_cut_index;
    }
    *p = file->block + c->at;
    c->at += n;
    return twobit_ok;
}

// Reads count blocks (a list of starts at offset, then one of sizes) of a
// record of dna_size letters and checks that each lies within it; stores
// them as start << 32 | end when store is not null.
TwoBitFailure read_blocks(TwoBitFile* file, int64_t offset, int64_t count, int64_t dna_size,
                          uint64_t* store, TwoBitFailure past, int64_t record) {
    const size_t per_read = block_size / 8;  // starts in the first half, sizes in the second
    for (int64_t done = 0; done < count;) {
        const size_t n = (size_t)std::min<int64_t>(count - done, (int64_t)per_read);
        TwoBitFailure t = read_exact(file, offset + 4 * done, 4 * n, file->block, twobit_cut_record);
        if (t == twobit_ok) {
            t = read_exact(file, offset + 4 * (count + done), 4 * n, file->block + block_size / 2,
                           twobit_cut_record);
        }
        if (t != twobit_ok) return fail_at(file, t, record);
        for (size_t i = 0; i < n; ++i) {
            const int64_t start = word_at(file, file->block + 4 * i);
            const int64_t end = start + (int64_t)word_at(file, file->block + block_size / 2 + 4 * i);
            if (end > dna_size) return fail_at(file, past, record);
            if (store) store[done + (int64_t)i] = (uint64_t)start << 32 | (uint64_t)end;
        }
        done += (int64_t)n;
    }
    return twobit_ok;
}

// Sorts the N blocks by start and merges those that overlap or touch, so
// that a record is filled piece by piece with one pass over them. Returns
// the number left.
int64_t merge_blocks(uint64_t* blocks, int64_t count) {
    std::sort(blocks, blocks + count);
    int64_t kept = 0;
    for (int64_t i = 0; i < count; ++i) {
        const uint64_t start = blocks[i] >> 32, end = blocks[i] & 0xFFFFFFFFu;
        if (start == end) continue;
        if (kept > 0 && start <= (blocks[kept - 1] & 0xFFFFFFFFu)) {
            const uint64_t last_end = blocks[kept - 1] & 0xFFFFFFFFu;
            if (end > last_end) blocks[kept - 1] = (blocks[kept - 1] >> 32) << 32 | end;
        } else {
            blocks[kept++] = blocks[i];
        }
    }
    return kept;
}

}  // namespace

void twobit_init(TwoBitFile* file) {
    std::memset(file, 0, sizeof *file);
    file->fd = -1;
    file->offsets = nullptr;
    file->block = nullptr;
    file->n_blocks = nullptr;
}

void twobit_close(TwoBitFile* file) {
    if (file->fd >= 0) platform_close(file->fd);
    std::free(file->offsets);
    std::free(file->block);
    std::free(file->n_blocks);
    const int os_error = file->os_error;
    const int64_t size = file->size;
    const int64_t failure_record = file->failure_record;
    const double failure_value = file->failure_value;
    twobit_init(file);
    // What a failure named stays for the message.
    file->size = size;
    file->os_error = os_error;
    file->failure_record = failure_record;
    file->failure_value = failure_value;
}

TwoBitFailure twobit_open(TwoBitFile* file, const char* path, RecordNames* names, bool* found) {
    *found = false;
    int fd = -1;
    int64_t size = 0;
    int os_error = 0;
    if (platform_open_regular(path, &fd, &size, &os_error) != platform_open_ok) return twobit_ok;
    file->fd = fd;
    file->size = size;
    unsigned char head[header_size];
    const int64_t got = platform_pread(fd, head, sizeof head, 0, &file->os_error);
    if (got < 0) return twobit_read_failed;
    const uint32_t as_little = (uint32_t)head[3] << 24 | (uint32_t)head[2] << 16 |
                               (uint32_t)head[1] << 8 | (uint32_t)head[0];
    const uint32_t as_big = (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 |
                            (uint32_t)head[2] << 8 | (uint32_t)head[3];
    if (got < 4 || (as_little != signature && as_big != signature)) {
        platform_close(fd);
        file->fd = -1;
        return ends_with_twobit(path) ? twobit_no_signature : twobit_ok;
    }
    *found = true;
    file->big_endian = as_big == signature;
    if (got < header_size) return twobit_cut_header;
    file->version = word_at(file, head + 4);
    if (file->version > 1) return fail_at(file, twobit_bad_version, 0, file->version);
    const int64_t count = word_at(file, head + 8);
    // Each entry takes a length byte, a name of at least one byte and an offset.
    const int64_t offset_bytes = file->version == 1 ? 8 : 4;
    if (count > (size - header_size) / (2 + offset_bytes)) {
        return fail_at(file, twobit_bad_count, 0, (double)count);
    }
    file->record_count = count;
    file->block = (unsigned char*)std::malloc(block_size);
    file->offsets = (int64_t*)std::malloc(sizeof(int64_t) * (size_t)(count > 0 ? count : 1));
    if (!file->block || !file->offsets) return twobit_no_memory;

    IndexCursor cursor{header_size, 0, 0};
    for (int64_t k = 0; k < count; ++k) {
        const unsigned char* p = nullptr;
        TwoBitFailure t = index_take(file, &cursor, 1, &p);
        const size_t name_length = t == twobit_ok ? p[0] : 0;
        if (t == twobit_ok && name_length == 0) return fail_at(file, twobit_empty_name, k + 1);
        if (t == twobit_ok) t = index_take(file, &cursor, name_length + (size_t)offset_bytes, &p);
        if (t != twobit_ok) return fail_at(file, t, k + 1);
        if (std::memchr(p, 0, name_length)) return fail_at(file, twobit_nul_in_name, k + 1);
        if (!record_names_add(names, (const char*)p, name_length)) return twobit_no_memory;
        const uint64_t offset = offset_bytes == 8 ? long_at(file, p + name_length)
                                                  : word_at(file, p + name_length);
        file->offsets[k] = (int64_t)std::min<uint64_t>(offset, (uint64_t)INT64_MAX);
    }
    // Checked once the index is whole, so that a cut index is named as such.
    // A record starts with its letter count and N block count.
    for (int64_t k = 0; k < count; ++k) {
        if (file->offsets[k] > size - 8) {
            return fail_at(file, twobit_offset_past_end, k + 1, (double)file->offsets[k]);
        }
    }
    return twobit_ok;
}

TwoBitFailure twobit_record_length(TwoBitFile* file, int64_t k, int32_t* length) {
    unsigned char word[4];
    const TwoBitFailure t = read_exact(file, file->offsets[k], 4, word, twobit_cut_record);
    if (t != twobit_ok) return fail_at(file, t, k + 1);
    const int64_t n = word_at(file, word);
    if (n > max_letters) return fail_at(file, twobit_too_long, k + 1);
    *length = (int32_t)n;
    return twobit_ok;
}

TwoBitFailure twobit_record_open(TwoBitFile* file, int64_t k, TwoBitRecord* record) {
    const int64_t at = file->offsets[k];
    unsigned char words[8];
    TwoBitFailure t = read_exact(file, at, 8, words, twobit_cut_record);
    if (t != twobit_ok) return fail_at(file, t, k + 1);
    const int64_t dna_size = word_at(file, words);
    const int64_t n_count = word_at(file, words + 4);
    if (dna_size > max_letters) return fail_at(file, twobit_too_long, k + 1);
    // N blocks, then the mask block count.
    const int64_t n_lists = at + 8;
    if (n_count > (file->size - n_lists) / 8) return fail_at(file, twobit_cut_record, k + 1);
    if ((size_t)n_count > file->n_capacity) {
        std::free(file->n_blocks);
        file->n_capacity = 0;
        file->n_blocks = (uint64_t*)std::malloc(sizeof(uint64_t) * (size_t)n_count);
        if (!file->n_blocks) return twobit_no_memory;
        file->n_capacity = (size_t)n_count;
    }
    t = read_blocks(file, n_lists, n_count, dna_size, file->n_blocks, twobit_n_past_record, k + 1);
    if (t != twobit_ok) return t;
    const int64_t mask_at = n_lists + 8 * n_count;
    t = read_exact(file, mask_at, 4, words, twobit_cut_record);
    if (t != twobit_ok) return fail_at(file, t, k + 1);
    const int64_t mask_count = word_at(file, words);
    const int64_t mask_lists = mask_at + 4;
    if (mask_count > (file->size - mask_lists) / 8) return fail_at(file, twobit_cut_record, k + 1);
    t = read_blocks(file, mask_lists, mask_count, dna_size, nullptr, twobit_mask_past_record, k + 1);
    if (t != twobit_ok) return t;
    // A reserved word, then the packed bases.
    const int64_t bases = mask_lists + 8 * mask_count + 4;
    if (bases > file->size || (dna_size + 3) / 4 > file->size - bases) {
        return fail_at(file, twobit_cut_record, k + 1);
    }
    record->length = (int32_t)dna_size;
    record->bases_offset = bases;
    file->block_held = 0;  // the block held lists, not bases
    record->n_count = merge_blocks(file->n_blocks, n_count);
    return twobit_ok;
}

void twobit_letters_begin(TwoBitFile* file, const TwoBitRecord* record, int64_t first,
                          TwoBitLetters* cursor) {
    // The merged blocks end in order too: the first that ends after first.
    cursor->next = first;
    int64_t lo = 0, hi = record->n_count;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if ((int64_t)(file->n_blocks[mid] & 0xFFFFFFFFu) <= first) lo = mid + 1; else hi = mid;
    }
    cursor->next_block = lo;
}

TwoBitFailure twobit_letters_read(TwoBitFile* file, const TwoBitRecord* record,
                                  TwoBitLetters* cursor, char* out, size_t n, VectorLevel level) {
    const int64_t stop = cursor->next + (int64_t)n;
    const int64_t packed = ((int64_t)record->length + 3) / 4;
    while (cursor->next < stop) {
        // The packed byte of the next letter, in the block or read into it
        // with the bytes after it.
        const int64_t at = record->bases_offset + cursor->next / 4;
        if (at < file->block_at || at >= file->block_at + file->block_held) {
            const int64_t want =
                std::min<int64_t>(record->bases_offset + packed - at, (int64_t)block_size);
            file->block_held = 0;
            const int64_t got = platform_pread(file->fd, file->block, (size_t)want, at,
                                               &file->os_error);
            if (got < 0) return twobit_read_failed;
            if (got != want) return twobit_cut_record;  // the file shrank since it was opened
            file->block_at = at;
            file->block_held = want;
        }
        // Letters from next up to those of the block's last byte, or stop.
        const int64_t block_end = 4 * (file->block_at + file->block_held - record->bases_offset);
        const int64_t piece_end = std::min(stop, block_end);
        const int64_t piece_start = cursor->next;
        const unsigned char* in = file->block + (at - file->block_at);
        char* to = out + (piece_start - (stop - (int64_t)n));
        int64_t next = piece_start;
        const int64_t head = next % 4;
        if (head > 0 || piece_end - next < 4) {
            // A byte whose letters are not all wanted.
            char four[4];
            decode_portable(in, 1, four);
            const int64_t take = std::min<int64_t>(4 - head, piece_end - next);
            std::memcpy(to, four + head, (size_t)take);
            to += take;
            next += take;
            ++in;
        }
        const int64_t whole = (piece_end - next) / 4;
        if (whole > 0) {
            decode_bases(level, in, (size_t)whole, to);
            to += 4 * whole;
            next += 4 * whole;
            in += whole;
        }
        if (next < piece_end) {
            char four[4];
            decode_portable(in, 1, four);
            std::memcpy(to, four, (size_t)(piece_end - next));
        }
        cursor->next = piece_end;
        // N blocks are 0-based letter ranges [start, end).
        const uint64_t* blocks = file->n_blocks;
        char* piece = out + (piece_start - (stop - (int64_t)n));
        while (cursor->next_block < record->n_count) {
            const int64_t start = (int64_t)(blocks[cursor->next_block] >> 32);
            const int64_t end = (int64_t)(blocks[cursor->next_block] & 0xFFFFFFFFu);
            if (start >= piece_end) break;
            const int64_t from = std::max(start, piece_start), upto = std::min(end, piece_end);
            if (upto > from) {
                std::memset(piece + (from - piece_start), 'N', (size_t)(upto - from));
            }
            if (end > piece_end) break;
            ++cursor->next_block;
        }
    }
    return twobit_ok;
}
