// PennCNV signal files: reading one whole (plain or gzip), scanning its rows
// for the probe names and log R ratios, and writing it back with some log R
// ratios replaced, through the text writer. Everything but the replaced
// fields is copied byte for byte, line ends and all.
//
// Values are written as "%.15g" writes them (up to 15 significant digits,
// the shorter of fixed and exponent notation; PennCNV's own tools print
// them so). Values from 1e-4 to 1e15 take a path of integer arithmetic that
// rounds the exact binary value to 15 digits, half to even, as the C
// library does; every other value goes through the C library itself.
#include "text_output.h"
#include "inflate.h"
#include "platform.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Ten to the 19th is the largest power of ten that fits in 64 bits, so format_fixed15 refuses a
// scale above 19 before it indexes here.
constexpr uint64_t pow10_table[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// The two digits of a value v from 0 to 99 start at 2 * v, so 7 gives "07" with its leading zero.
constexpr char digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// snprintf returns the length it wanted to write, not what fitted. A cut text is therefore
// reported as size - 1, the characters that really stand before the NUL.
std::size_t format_by_library(double value, char* out, std::size_t size) {
    int written = std::snprintf(out, size, "%.15g", value);
    if (written < 0) return 0;
    return static_cast<std::size_t>(written) < size ? static_cast<std::size_t>(written)
                                                    : size - 1;
}

#ifdef __SIZEOF_INT128__
__extension__ typedef unsigned __int128 wide_unsigned;

// |value| * 10^scale, exactly: its whole part (*whole, saturated at
// 2^64 - 1) and the integer nearest to it, half to even. value is
// mantissa * 2^-shift with shift from 1 to 120.
uint64_t scaled_digits(uint64_t mantissa, int shift, int scale, uint64_t* whole) {
    // The mantissa is below 2^53 and the largest power below 2^64, so the product stays below
    // 2^117 and nothing is lost.
    const wide_unsigned p = (wide_unsigned)mantissa * pow10_table[scale];
    const wide_unsigned q = p >> shift;
    // A whole part of 2^63 or more is reported as the largest uint64_t. The caller only has to see
    // that it is 10^15 or more, and raises its exponent.
    if (q >> 63) {
        *whole = ~uint64_t(0);
        return *whole;
    }
    // The bits shifted out are the exact fraction, in units of 2^-shift. Comparing them with half
    // a unit decides the rounding without any floating-point error.
    const wide_unsigned rest = p - (q << shift);
    const wide_unsigned half = (wide_unsigned)1 << (shift - 1);
    uint64_t n = (uint64_t)q;
    *whole = n;
    // A tie rounds up only when n is odd: 2.5 gives 2 and 3.5 gives 4.
    if (rest > half || (rest == half && (n & 1))) ++n;
    return n;
}

// The fixed-notation text of "%.15g" for values whose decimal exponent
// (after rounding to 15 digits) is -4 to 14; 0 when value lies elsewhere.
std::size_t format_fixed15(double value, char* out) {
    // The lower limit is 1e-5 rather than 1e-4 because a value just under 1e-4 can round up to it
    // at 15 digits and then needs fixed notation. Written as a negated test, the condition also
    // turns away NaN, for which every comparison is false.
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-5 && magnitude < 1e15)) return 0;
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int exponent = (int)((bits >> 52) & 0x7ff);
    // A normal double does not store its leading 1 bit, so it is put back here. Zero and
    // subnormals, which have no such bit, were refused by the range test.
    const uint64_t mantissa = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
    const int shift = 1075 - exponent;  // value = mantissa * 2^-shift
    if (shift < 1 || shift > 120) return 0;
    // log10(2) from the binary exponent: the exponent or one below it.
    int e10 = ((exponent - 1023) * 78913) >> 18;
    // e10 is the decimal exponent of the value itself (its scaled whole
    // part has 15 digits), then of the value rounded to 15 digits.
    uint64_t n = 0;
    // The estimate is corrected until the whole part has 15 digits. For 0.001 the binary exponent
    // -10 gives e10 = -4, and scale 18 yields 10^15, a digit too many. With e10 = -3 and scale 17
    // the whole part is 10^14 and the loop ends.
    for (int tries = 0;; ++tries) {
        const int scale = 14 - e10;
        // From 1e-5 up to 2^-16 the estimate is -6 and the scale 20, past the table. Such values
        // need exponent notation anyway, so giving up here only hands them to the library.
        if (tries > 3 || scale < 0 || scale > 19) return 0;
        uint64_t whole = 0;
        n = scaled_digits(mantissa, shift, scale, &whole);
        // The unrounded whole part is tested, not n. A value whose whole part is 999999999999999
        // but which rounds to 10^15 has the right exponent already. Testing n would raise it, find
        // a digit too few and lower it again.
        if (whole >= pow10_table[15]) {
            ++e10;
        } else if (whole < pow10_table[14]) {
            --e10;
        } else {
            break;
        }
    }
    // Rounding carried into a sixteenth digit, so 999999999999999.9 becomes 1 with the exponent
    // one higher. That makes e10 15, which the next test sends to the library for "1e+15".
    if (n == pow10_table[15]) {
        n = pow10_table[14];
        ++e10;
    }
    if (e10 < -4 || e10 > 14) return 0;
    char digits[16];
    // Splitting the 15 digits into 7 and 8 keeps the work below in 32-bit divisions.
    uint32_t high = (uint32_t)(n / 100000000u);  // 7 digits
    uint32_t low = (uint32_t)(n % 100000000u);   // 8 digits
    // Pairs are laid down from the right: the 8 low digits fill positions 7 to 14, the last pair
    // at 13.
    for (int k = 7; k >= 0; k -= 2) {
        std::memcpy(digits + 7 + k - 1, digit_pairs + 2 * (low % 100), 2);
        low /= 100;
    }
    // Three pairs fill positions 1 to 6, and the single digit left in high becomes the first one.
    for (int k = 5; k >= 0; k -= 2) {
        std::memcpy(digits + k, digit_pairs + 2 * (high % 100), 2);
        high /= 100;
    }
    digits[0] = (char)('0' + high);
    int significant = 15;
    while (significant > 1 && digits[significant - 1] == '0') --significant;
    char* p = out;
    if (value < 0) *p++ = '-';
    if (e10 >= 0) {
        // The digits before the point are copied from all 15, not only the significant ones. For
        // 150000 only "15" is significant, yet e10 = 5 takes six digits and keeps the zeros.
        const int whole = e10 + 1;
        std::memcpy(p, digits, (size_t)whole);
        p += whole;
        if (significant > whole) {
            *p++ = '.';
            std::memcpy(p, digits + whole, (size_t)(significant - whole));
            p += significant - whole;
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        // With e10 = -3 two zeros follow the point, so 0.001 comes out as "0.", "00" and "1".
        for (int k = 0; k < -e10 - 1; ++k) *p++ = '0';
        std::memcpy(p, digits, (size_t)significant);
        p += significant;
    }
    *p = '\0';
    return (std::size_t)(p - out);
}
#else
// Without a 128-bit integer the product has no exact type. Returning 0 makes format_signal_value
// use the library for every value.
std::size_t format_fixed15(double, char*) { return 0; }
#endif

// ---- reading ----------------------------------------------------------------

constexpr int64_t read_piece = int64_t(8) << 20;
constexpr int64_t check_every = int64_t(4) << 20;

// Makes room for at least wanted bytes by doubling from 1 MiB, so that repeated growth stays
// cheap. The fields of b change only after the allocation succeeded.
bool grow(SignalBytes* b, int64_t wanted) {
    if (wanted <= b->capacity) return true;
    int64_t capacity = b->capacity > 0 ? b->capacity : 1 << 20;
    while (capacity < wanted) capacity *= 2;
    void* p = b->data ? platform_buffer_resize(b->data, (size_t)b->capacity, (size_t)capacity)
                      : platform_buffer_alloc((size_t)capacity);
    if (!p) return false;
    b->data = (unsigned char*)p;
    b->capacity = capacity;
    return true;
}

// Unpacks b->packed into b->data, growing it as needed. Whatever the outcome, the decoder and the
// buffers stay in b, for signal_bytes_free or the caller to release.
SignalReadStatus inflate_bytes(SignalBytes* b, int64_t packed_size) {
    b->decoder = gzip_decoder_new(gzip_backend_detect());
    // Four times the packed size is a first guess that spares most files repeated growth; the
    // extra byte keeps the request above zero.
    if (!b->decoder || !grow(b, packed_size * 4 + 1)) return signal_read_no_memory;
    const unsigned char* in = b->packed;
    size_t left = (size_t)packed_size;
    int64_t checked = 0;
    for (;;) {
        // Asking for one byte more than the capacity is enough, as grow doubles it.
        if (b->size == b->capacity && !grow(b, b->capacity + 1)) return signal_read_no_memory;
        size_t room = (size_t)(b->capacity - b->size);
        if (room > (size_t)read_piece) room = (size_t)read_piece;
        size_t made = 0;
        const GzipStatus s = gzip_decode(b->decoder, &in, &left, true, b->data + b->size, room, &made);
        b->size += (int64_t)made;
        if (s == gzip_end) return signal_read_ok;
        if (s == gzip_damaged) return signal_read_damaged;
        if (s == gzip_no_memory) return signal_read_no_memory;
        // No input is left and nothing more came out, but the end was not reached: the file is cut
        // short. Without this test the loop would never end.
        if (made == 0 && left == 0) return signal_read_damaged;
        if (b->size - checked >= check_every) {
            checked = b->size;
            host_progress_check();
        }
    }
}

}  // namespace

// The fast path writes at most 21 characters, as in "-0.000123456789012345", and a NUL. It does
// not check size itself, so it runs only with 32 bytes or more. A result of 0 means that it left
// the value to the library.
std::size_t format_signal_value(double value, char* out, std::size_t size) {
    if (size >= 32) {
        const std::size_t n = format_fixed15(value, out);
        if (n) return n;
    }
    return format_by_library(value, out, size);
}

void signal_bytes_init(SignalBytes* b) {
    std::memset(b, 0, sizeof *b);
    // Zero is a valid descriptor, so "not open" has to be -1.
    b->fd = -1;
}

// Releases whatever a read left behind, after success or failure at any step. b->text is not freed
// by itself: it points into packed or data, or into memory the place callback supplied. The final
// init makes a second call harmless.
void signal_bytes_free(SignalBytes* b) {
    if (b->fd >= 0) platform_close(b->fd);
    if (b->data) platform_buffer_free(b->data, (size_t)b->capacity);
    std::free(b->packed);
    gzip_decoder_free(&b->decoder);
    signal_bytes_init(b);
}

// b must be fresh from signal_bytes_init. Error returns leave the descriptor and buffers in b, so
// the caller has to call signal_bytes_free after a failure too.
SignalReadStatus signal_read_file(const char* path, SignalBytes* b, int* os_error) {
    int64_t size = 0;
    const PlatformOpen opened = platform_open_regular(path, &b->fd, &size, os_error);
    if (opened == platform_open_not_regular) return signal_read_not_regular;
    if (opened != platform_open_ok) return signal_read_cannot_open;
    platform_advise_sequential(b->fd);
    unsigned char magic[2] = {0, 0};
    // The two bytes are the gzip signature. The probe reads at offset 0 and must not move the
    // position, since the loop below reads on from the start of the file.
    const bool gzip = size >= 2 && platform_pread(b->fd, magic, 2, 0, os_error) == 2 &&
                      magic[0] == 0x1f && magic[1] == 0x8b;
    // A plain file goes straight to its place.
    unsigned char* into = nullptr;
    if (!gzip && b->place) {
        into = b->place(b->place_data, size);
    } else {
        // Besides gzip data, this buffer takes a plain file when there is no place callback;
        // b->text then points into it. The extra byte avoids a request for zero bytes when the
        // file is empty.
        into = b->packed = (unsigned char*)std::malloc((size_t)size + 1);
        if (!into) return signal_read_no_memory;
    }
    int64_t got = 0;
    while (got < size) {
        const int64_t want = size - got < read_piece ? size - got : read_piece;
        const int64_t n = platform_read(b->fd, into + got, (size_t)want, os_error);
        if (n < 0) return signal_read_failed;
        // The file ended before the size seen at opening. The comparison after the loop reports it
        // as changed.
        if (n == 0) break;
        got += n;
        host_progress_check();
    }
    platform_close(b->fd);
    // Marks the descriptor as closed, so that signal_bytes_free does not close it again.
    b->fd = -1;
    if (got != size) return signal_read_changed;
    b->gzip = gzip;
    if (!gzip) {
        b->text = into;
        b->size = got;
        return signal_read_ok;
    }
    const SignalReadStatus s = inflate_bytes(b, got);
    // The packed bytes are of no more use, and freeing them before the copy below lowers the peak
    // memory. The pointer is cleared so that it is not freed twice.
    std::free(b->packed);
    b->packed = nullptr;
    if (s != signal_read_ok || !b->place) {
        b->text = b->data;
        return s;
    }
    // The unpacked size is known only now, so gzip text is copied into its place, where a plain
    // file was read there directly.
    unsigned char* text = b->place(b->place_data, b->size);
    if (b->size) std::memcpy(text, b->data, (size_t)b->size);
    platform_buffer_free(b->data, (size_t)b->capacity);
    b->data = nullptr;
    b->capacity = 0;
    b->text = text;
    return signal_read_ok;
}

// ---- scanning -------------------------------------------------------------------

namespace {

// Each step xors a byte in and multiplies. Products carry only upwards, so the last line folds
// high bits into the low ones, which are all that the slot masks keep.
inline uint64_t name_hash(const unsigned char* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 1099511628211ull;
    return h ^ (h >> 29);
}

// The table size is the smallest power of two, 16 or more, that holds twice the entries: 100
// entries give 256 slots and the mask 255. At least half the slots stay empty, which is what ends
// every probe loop below.
uint64_t table_mask(int64_t entries) {
    uint64_t size = 16;
    while (size < (uint64_t)entries * 2) size *= 2;
    return size - 1;
}

// Open addressing with linear probing. A slot holds the index of a name plus 1, so the zeros from
// calloc mean empty. Null names are left out and can never match.
bool build_name_table(const SignalScan* s, SignalWork* w) {
    w->slot_mask = table_mask(s->name_count);
    w->slots = (int32_t*)std::calloc((size_t)w->slot_mask + 1, sizeof(int32_t));
    if (!w->slots) return false;
    for (int32_t k = 0; k < s->name_count; ++k) {
        if (!s->name_text[k]) continue;
        const unsigned char* text = (const unsigned char*)s->name_text[k];
        uint64_t at = name_hash(text, (size_t)s->name_length[k]) & w->slot_mask;
        for (;; at = (at + 1) & w->slot_mask) {
            const int32_t held = w->slots[at];
            if (held == 0) {
                w->slots[at] = k + 1;
                break;
            }
            // A name given twice keeps its first place, as match() does.
            if (s->name_length[held - 1] == s->name_length[k] &&
                std::memcmp(s->name_text[held - 1], text, (size_t)s->name_length[k]) == 0) {
                break;
            }
        }
        if ((k & 0xfffff) == 0xfffff) host_progress_check();
    }
    return true;
}

// The 0-based name equal to bytes p[0..n), or -1. `guess` is tried first:
// files list their probes mostly in the order of the measures.
int32_t find_name(const SignalScan* s, SignalWork* w, const unsigned char* p, int32_t n,
                  int32_t guess, bool* no_memory) {
    if (guess >= 0 && guess < s->name_count && s->name_text[guess] &&
        s->name_length[guess] == n && std::memcmp(s->name_text[guess], p, (size_t)n) == 0) {
        return guess;
    }
    // The table is built at the first wrong guess, so a file whose rows follow the names exactly
    // never pays for it.
    if (!w->slots && !build_name_table(s, w)) {
        *no_memory = true;
        return -1;
    }
    for (uint64_t at = name_hash(p, (size_t)n) & w->slot_mask;; at = (at + 1) & w->slot_mask) {
        const int32_t held = w->slots[at];
        // An empty slot ends the search: had the name been entered, it would stand at or before
        // this slot.
        if (held == 0) return -1;
        if (s->name_length[held - 1] == n && std::memcmp(s->name_text[held - 1], p, (size_t)n) == 0) {
            return held - 1;
        }
    }
}

// Rows whose names match none of the names, kept to find one named twice:
// returns the 0-based row that had the name before, -1 when it is new.
int64_t other_row_named(const SignalScan* s, SignalWork* w, int64_t from, int32_t n, int32_t row,
                        bool* no_memory) {
    // All four arrays are made at the first unmatched row. Only other_slots is tested afterwards,
    // so a caller must stop once no_memory is set, as signal_scan_rows does.
    if (!w->other_slots) {
        w->other_mask = table_mask(s->rows);
        w->other_slots = (int32_t*)std::calloc((size_t)w->other_mask + 1, sizeof(int32_t));
        w->other_from = (int64_t*)std::malloc((size_t)s->rows * sizeof(int64_t));
        w->other_bytes = (int32_t*)std::malloc((size_t)s->rows * sizeof(int32_t));
        w->other_row = (int32_t*)std::malloc((size_t)s->rows * sizeof(int32_t));
        if (!w->other_slots || !w->other_from || !w->other_bytes || !w->other_row) {
            *no_memory = true;
            return -1;
        }
    }
    const unsigned char* p = s->bytes + from;
    for (uint64_t at = name_hash(p, (size_t)n) & w->other_mask;; at = (at + 1) & w->other_mask) {
        const int32_t held = w->other_slots[at];
        if (held == 0) {
            // At most one entry is added per row, so arrays of s->rows elements suffice. An entry
            // keeps the offset of its name, not a copy, so s->bytes must stay in place during the
            // scan.
            const int64_t k = w->other_count++;
            w->other_from[k] = from;
            w->other_bytes[k] = n;
            w->other_row[k] = row;
            w->other_slots[at] = (int32_t)(k + 1);
            return -1;
        }
        if (w->other_bytes[held - 1] == n &&
            std::memcmp(s->bytes + w->other_from[held - 1], p, (size_t)n) == 0) {
            return w->other_row[held - 1];
        }
    }
}

}  // namespace

void signal_work_init(SignalWork* w) { std::memset(w, 0, sizeof *w); }

void signal_work_free(SignalWork* w) {
    std::free(w->slots);
    std::free(w->seen);
    std::free(w->other_slots);
    std::free(w->other_from);
    std::free(w->other_bytes);
    std::free(w->other_row);
    signal_work_init(w);
}

// Counts the line ends, and a last row without one as well: "a\nb\n\n" is trimmed to "a\nb" and
// gives 2. Blank lines between rows do count.
int64_t signal_row_count(const unsigned char* bytes, int64_t size, int64_t body) {
    // Blank lines at the end of the file are no rows, as R's readers and
    // fread have it (they are still copied to the output).
    while (size > body && (bytes[size - 1] == '\n' || bytes[size - 1] == '\r')) --size;
    if (body >= size) return 0;
    int64_t rows = 0;
    const unsigned char* p = bytes + body;
    const unsigned char* end = bytes + size;
    while (p < end) {
        const void* hit = std::memchr(p, '\n', (size_t)(end - p));
        if (!hit) return rows + 1;
        ++rows;
        p = (const unsigned char*)hit + 1;
    }
    return rows;
}

// Fills s->at and s->lrr, which need room for s->rows elements. It stops at the first bad row, so
// after a failure the later elements are not set.
void signal_scan_rows(SignalScan* s, SignalWork* w) {
    s->failure = signal_ok;
    w->seen = (int32_t*)std::malloc((size_t)(s->name_count > 0 ? s->name_count : 1) * sizeof(int32_t));
    if (!w->seen) {
        s->failure = signal_no_memory;
        return;
    }
    // seen holds the row in which each name was found; -1 is needed because row 0 is a real row.
    for (int32_t k = 0; k < s->name_count; ++k) w->seen[k] = -1;
    const unsigned char* bytes = s->bytes;
    const int64_t size = s->size;
    int64_t at = s->body;
    int64_t checked = at;
    int32_t previous = -1;
    bool no_memory = false;
    for (int64_t row = 0; row < s->rows; ++row) {
        int64_t name_from = at, name_to = at, lrr_from = at, lrr_to = at;
        int32_t field = 0;
        int64_t from = at;
        for (;;) {
            // The end of the data reads as a line end, so a last row without one closes like the
            // others.
            const unsigned char c = at < size ? bytes[at] : '\n';
            if (c == '\t' || c == '\n') {
                int64_t to = at;
                // The carriage return of a "\r\n" ending is not part of the last field; elsewhere
                // it is kept as data.
                if (c == '\n' && to > from && bytes[to - 1] == '\r') --to;
                if (field == s->name_column) {
                    name_from = from;
                    name_to = to;
                }
                if (field == s->lrr_column) {
                    lrr_from = from;
                    lrr_to = to;
                }
                ++field;
                ++at;
                if (c == '\n') break;
                from = at;
            } else {
                ++at;
            }
        }
        // The width is checked before the name is used, so a ragged row is reported as ragged, not
        // as an unknown or repeated name.
        if (field != s->width) {
            s->failure = signal_ragged;
            s->line = row + 2;
            s->fields = field;
            return;
        }
        const int32_t name_bytes = (int32_t)(name_to - name_from);
        // An unmatched row leaves previous alone. With names A, B, C and rows A, X, B, the guess
        // after X is still B and hits at once.
        const int32_t k = find_name(s, w, bytes + name_from, name_bytes, previous + 1, &no_memory);
        int64_t before = -1;
        if (k >= 0) {
            before = w->seen[k];
            w->seen[k] = (int32_t)row;
            previous = k;
        } else if (!no_memory) {
            before = other_row_named(s, w, name_from, name_bytes, (int32_t)row, &no_memory);
        }
        // Must come before the result is used: a -1 caused by failed memory would otherwise pass
        // for a name without a match.
        if (no_memory) {
            s->failure = signal_no_memory;
            return;
        }
        if (before >= 0) {
            s->failure = signal_duplicate;
            s->line = row + 2;
            s->other_line = before + 2;
            s->name_from = name_from;
            s->name_bytes = name_bytes;
            return;
        }
        // Matches are stored 1-based, as R indexes; no_match is the caller's value for the rest.
        s->at[row] = k >= 0 ? k + 1 : s->no_match;
        // The field is not NUL-terminated, so the callback gets its length and must not read past
        // it.
        s->lrr[row] = s->number((const char*)bytes + lrr_from, (size_t)(lrr_to - lrr_from));
        if (at - checked >= check_every) {
            checked = at;
            host_progress_check();
        }
    }
}

// ---- writing --------------------------------------------------------------------

bool signal_write_rows(const unsigned char* bytes, int64_t size, int64_t body,
                       int32_t lrr_column, const int32_t* rows, const double* values,
                       int64_t count, TextWriter* out) {
    // Unchanged bytes are not written at once but pile up until the next replacement. Starting at
    // 0 lets the first write take the header along.
    int64_t copied = 0;  // bytes[0, copied) are written
    int64_t at = body < size ? body : size;
    int64_t row = 0;
    int64_t checked = 0;
    char text[32];
    // The elements of rows are 0-based from body and must strictly increase, since the position
    // only moves forward. After a replacement it rests inside that row, and the next search for a
    // line end leaves it.
    for (int64_t j = 0; j < count && at < size; ++j) {
        // On to the start of row rows[j].
        while (row < rows[j] && at < size) {
            const void* hit = std::memchr(bytes + at, '\n', (size_t)(size - at));
            at = hit ? (const unsigned char*)hit - bytes + 1 : size;
            ++row;
        }
        if (at >= size) break;
        int32_t field = 0;
        // Stopping at the line end keeps the count of tabs from running into the next row.
        while (field < lrr_column && at < size && bytes[at] != '\n') {
            if (bytes[at] == '\t') ++field;
            ++at;
        }
        // A row with too few fields is passed over; copied does not move, so its bytes go out
        // unchanged with the next write.
        if (field < lrr_column || at >= size || bytes[at] == '\n') continue;
        const int64_t from = at;
        while (at < size && bytes[at] != '\t' && bytes[at] != '\n') ++at;
        int64_t to = at;
        // The carriage return stays outside the replaced range and so is kept in the output.
        if ((to == size || bytes[to] == '\n') && to > from && bytes[to - 1] == '\r') --to;
        const std::size_t n = format_signal_value(values[j], text, sizeof text);
        // For "rs1\t0.5\t1\n" with column 1 and the value 0.25, from is 4 and to is 7: "rs1\t" and
        // "0.25" are written, and copying resumes at the second tab.
        if (!text_writer_put(out, (const char*)bytes + copied, (size_t)(from - copied)) ||
            !text_writer_put(out, text, n)) {
            return false;
        }
        copied = to;
        if (at - checked >= check_every) {
            checked = at;
            host_progress_check();
        }
    }
    // Writes what follows the last replacement, trailing blank lines included; with a count of 0
    // that is the whole file.
    return text_writer_put(out, (const char*)bytes + copied, (size_t)(size - copied));
}
