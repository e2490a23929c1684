// Reference code and checks for the native library, shared by the fuzz
// targets and the sanitizer driver. The reference side is written for
// obviousness, not speed: byte-by-byte filters, prefix counts built by a
// plain loop, and position-by-position pattern comparison.
#include "checks.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <zlib.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
// Guards the CPU queries in runnable_levels, whose feature names exist only on x86; on other
// processors the portable level is the only one run.
#define CHECKS_X86 1
#endif

// ---- host stubs -------------------------------------------------------------

long progress_calls = 0;
// Checks left until the simulated interrupt; 0 or less means that none is pending.
static long abandon_after = 0;
// Has to be filled by setjmp, in a frame that is still active, before an armed check fires. The
// jump unwinds nothing, so whatever the abandoned call held has to be released by whoever called
// setjmp.
jmp_buf abandon_point;

// Makes the after_calls-th progress check from now jump to abandon_point. With 3, two checks
// return normally and the third jumps; 0 disarms.
void arm_abandon(long after_calls) { abandon_after = after_calls; }
bool abandon_armed() { return abandon_after > 0; }

// Stands in for R_ProcessEvents + R_CheckUserInterrupt. When armed it leaves
// the call by longjmp, as R does on an interrupt or an elapsed time limit.
void host_progress_check() {
    // Counted before the jump, so the check that abandons the call is included in the total.
    ++progress_calls;
    // The countdown has reached 0 by the time longjmp runs, so the stub is already disarmed when
    // control lands at setjmp, and cleanup code that makes further checks is not interrupted
    // again.
    if (abandon_after > 0 && --abandon_after == 0) longjmp(abandon_point, 1);
}

// Used only if the library's own definition moves out of the units linked
// here (into the R entry unit).
__attribute__((weak)) VectorLevel vector_level_detect() { return vector_portable; }

// ---- reporting ------------------------------------------------------------

long check_failures = 0;

// Records one failed check and prints it printf-style behind its label. It returns normally, so
// the checks after it still run.
void check_fail(const char* label, const char* format, ...) {
    // Counted ahead of the cutoff below, so the total stays exact when messages are no longer
    // printed.
    ++check_failures;
    if (check_failures > 200) return;  // enough to diagnose; keep the log readable
    std::fprintf(stderr, "FAIL [%s] ", label);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// The levels this machine can execute, portable first. The checks loop over this list, so on a CPU
// without AVX2 they simply cover one level instead of stopping at an illegal instruction.
std::vector<VectorLevel> runnable_levels() {
    std::vector<VectorLevel> levels{vector_portable};
#ifdef CHECKS_X86
    // Fills in the CPU data that __builtin_cpu_supports reads, which matters if this runs before
    // the static constructors have done so.
    __builtin_cpu_init();
    // popcnt and bmi have feature bits of their own, so avx2 alone does not prove that they are
    // there.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
        __builtin_cpu_supports("bmi")) {
        levels.push_back(vector_avx2);
    }
#endif
    return levels;
}

// The name goes into failure labels and also forms the suffix of the digest files that digest_open
// creates.
const char* level_name(VectorLevel level) {
    return level == vector_avx2 ? "avx2" : "portable";
}

// Used for failure messages only. Digest lines take the label without the level, so the files of
// two levels can be compared line by line.
static std::string with_level(const std::string& label, VectorLevel level) {
    return label + " @" + level_name(level);
}

// ---- files ----------------------------------------------------------------

#ifdef _WIN32

// A new empty file under TMPDIR, TEMP or the current directory, created
// exclusively under a name not taken yet.
std::string temp_path(const char* suffix) {
    // A variable that is set but empty counts as unset here, so the path does not start at the
    // root by accident.
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !dir[0]) dir = std::getenv("TEMP");
    if (!dir || !dir[0]) dir = ".";
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        // The process id separates concurrent runs and the serial separates calls within one run.
        std::snprintf(name, sizeof name, "/brantoc-check-%d-%u", _getpid(), ++serial);
        std::string path = std::string(dir) + name + suffix;
        // _O_EXCL makes the open fail when the name exists, so a file of another run is not
        // reused; the loop then tries the next serial, up to 1,000 times.
        int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            _close(fd);
            return path;
        }
    }
    std::perror("temp_path");
    std::abort();
}

#else

// Creates an empty file and returns its path. Nothing here deletes it, so removing it is up to the
// caller.
std::string temp_path(const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && dir[0] ? dir : "/tmp") + "/brantoc-check-XXXXXX" + suffix;
    // mkstemps overwrites the six X letters in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // The suffix length tells mkstemps where the X letters end: for ".gz" it skips the last 3
    // characters.
    int fd = mkstemps(buffer.data(), (int)std::strlen(suffix));
    if (fd < 0) {
        std::perror("mkstemps");
        std::abort();
    }
    // Only the name is handed on. Closing here keeps the descriptor counts of the checks
    // unaffected by temporary files.
    close(fd);
    return std::string(buffer.data());
}

#endif

bool write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // With size 0 nothing is written, so data may be null and the result is an empty file.
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, since buffered data may fail to reach the disk only at that point.
    return std::fclose(f) == 0 && ok;
}

bool read_whole_file(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, got);
    std::fclose(f);
    return true;
}

// Appends one complete gzip member holding size bytes to out; what out already contains is kept,
// which is how gzip_bytes joins two members.
static void deflate_member(const unsigned char* data, size_t size, int level, std::string* out) {
    z_stream s;
    std::memset(&s, 0, sizeof s);
    // 15 is the largest deflate window, and adding 16 asks zlib for a gzip header and trailer
    // instead of its own wrapper.
    if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    unsigned char buffer[1 << 16];
    size_t offset = 0;
    int flush;
    do {
        // Feeding at most 1 MiB at a time keeps the count within the 32-bit avail_in, whatever the
        // size of the input.
        size_t chunk = std::min<size_t>(size - offset, 1u << 20);
        s.next_in = const_cast<unsigned char*>(data + offset);
        s.avail_in = (uInt)chunk;
        offset += chunk;
        // Z_FINISH goes with the chunk that reaches the end. For size 0 that is the first round,
        // which still yields a valid, empty member.
        flush = offset == size ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled output buffer means that deflate may have more to give, so it is
        // called again; space left over shows that this round's input is used up.
        do {
            s.next_out = buffer;
            s.avail_out = sizeof buffer;
            deflate(&s, flush);
            out->append((const char*)buffer, sizeof buffer - s.avail_out);
        } while (s.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&s);
}

// Compresses data as one gzip member, or as two concatenated ones when split_at is below size. A
// split_at of 0 gives an empty member followed by the whole data, a legal form that a reader
// stopping at the first member's end would get wrong.
std::string gzip_bytes(const void* data, size_t size, int level, size_t split_at) {
    const unsigned char* p = (const unsigned char*)data;
    std::string out;
    if (split_at >= size) {
        deflate_member(p, size, level, &out);
    } else {
        deflate_member(p, split_at, level, &out);
        deflate_member(p + split_at, size - split_at, level, &out);
    }
    return out;
}

// Replaces out with the decompressed content. zlib passes a file without a gzip header through
// unchanged, so plain files work as well.
bool gunzip_file(const std::string& path, std::string* out) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return false;
    out->clear();
    std::vector<char> buffer(1 << 20);
    int got;
    while ((got = gzread(gz, buffer.data(), (unsigned)buffer.size())) > 0) out->append(buffer.data(), got);
    int error = Z_OK;
    // Asked before gzclose, which frees the state that the error lives in. A truncated stream can
    // end with a read of 0 bytes and show up only here, hence the two conditions in the return
    // value.
    gzerror(gz, &error);
    gzclose(gz);
    return got == 0 && error == Z_OK;
}

#ifdef _WIN32
int open_fd_count() { return -1; }  // no listing of descriptors: the checks compare -1 with -1
#else
// The count includes "." and ".." and the descriptor of the listing itself, so only the difference
// between two calls means anything. Without /proc both calls give -1 and the comparison passes.
int open_fd_count() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}
#endif

// ---- result digests ---------------------------------------------------------

namespace {

// One window per probe, the probe widened by flank, through probe_windows_gc
// on a sequence of genome_length letters: the form the window checks call.
void probe_window_gc(double* gc_out, const GcIndex* index, const GenomeSequence* genome,
                     int32_t genome_length, int32_t flank, const ProbeSpans* spans,
                     const uint64_t* order) {
    // Shares the letters but carries the length passed in, so the caller's GenomeSequence is left
    // as it is.
    const GenomeSequence cut = {genome->bytes, genome_length};
    double* const out[1] = {gc_out};
    // One window per probe, at least one counted letter, and no list of visits. The minimum of 1
    // gives NaN for a window without counted letters, which is where the reference divides 0 by 0.
    const ProbeWindowSet one = {1, &flank, out, 1, nullptr};
    probe_windows_gc(&one, index, &cut, spans, order, nullptr);
}

}  // namespace

namespace {

// Where digests go: files[0] takes portable results and files[1] those of AVX2. Both are null
// until digest_open, and digest_line then writes nothing, so the checks can compute digests
// unconditionally.
struct DigestSink {
    FILE* files[2];  // by vector level
    std::string case_name;
};

DigestSink digest_sink = {{nullptr, nullptr}, std::string()};

// Xors each byte in and then multiplies. Passing an earlier result as h continues that hash, so a
// sequence of pieces hashes like their concatenation; with n = 0 it returns h and does not touch
// data.
uint64_t fnv1a(const void* data, size_t n, uint64_t h = 1469598103934665603ULL) {
    const unsigned char* p = (const unsigned char*)data;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// Writes "case | what | 16 hex digits". The level shows only in the choice of file, so equal
// results give equal lines in both files.
void digest_line(VectorLevel level, const std::string& what, uint64_t hash) {
    FILE* f = digest_sink.files[level == vector_avx2 ? 1 : 0];
    if (!f || digest_sink.case_name.empty()) return;
    std::fprintf(f, "%s | %s | %016" PRIx64 "\n", digest_sink.case_name.c_str(), what.c_str(), hash);
}

}  // namespace

// Opens one file per runnable level: the prefix "run" gives run.portable and, where the CPU allows
// it, run.avx2. After a false return, files opened earlier in the loop stay in the sink until
// digest_close.
bool digest_open(const std::string& prefix) {
    for (VectorLevel level : runnable_levels()) {
        std::string path = prefix + "." + level_name(level);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        digest_sink.files[level == vector_avx2 ? 1 : 0] = f;
    }
    return true;
}

void digest_close() {
    // Taken by reference so that the pointer in the sink itself is cleared; a second close is then
    // harmless, and later digests are dropped.
    for (FILE*& f : digest_sink.files) {
        if (f) std::fclose(f);
        f = nullptr;
    }
}

// An empty name holds the lines back until the next case.
void digest_case(const std::string& name) { digest_sink.case_name = name; }

void digest_bytes(VectorLevel level, const std::string& what, const void* data, size_t size) {
    digest_line(level, what, fnv1a(data, size));
}

void digest_doubles(VectorLevel level, const std::string& what, const double* values, size_t n) {
    // A NaN counts as one value whatever its sign and payload (0 / 0 is a
    // negative NaN on x86 and a positive one on ARM); R's NA, which the
    // library must never give, keeps its own value.
    uint64_t h = fnv1a(nullptr, 0);
    for (size_t i = 0; i < n; ++i) {
        uint64_t bits;
        // Copies the bit pattern, so the digest tells apart values that compare equal, such as 0.0
        // and -0.0.
        std::memcpy(&bits, &values[i], sizeof bits);
        if (std::isnan(values[i]) && (uint32_t)bits != 1954u) bits = 0x7FF8000000000000ULL;
        h = fnv1a(&bits, sizeof bits, h);
    }
    digest_line(level, what, h);
}

// ---- reader ---------------------------------------------------------------

static const char* const alphabet_letters = "ACGTNRYMSKWBDHV";

// True for the 15 nucleotide letters in either case. Line ends, blanks, digits, '-' and NUL are
// all rejected.
static bool is_member(unsigned char c) {
    if (c == 0) return false;
    for (const char* l = alphabet_letters; *l; ++l) {
        if (c == (unsigned char)*l || c == (unsigned char)(*l + ('a' - 'A'))) return true;
    }
    return false;
}

// Changes ASCII letters only and ignores the locale, unlike toupper; other bytes come back as they
// are.
static char upper_of(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? (char)(c - ('a' - 'A')) : (char)c;
}

// The letters that a load of these bytes is expected to give: the first line is dropped whatever
// it starts with, and the rest is filtered and upper-cased. A later '>' has no meaning here, so
// nucleotide letters in a second header count as sequence.
std::string reference_letters(const std::string& bytes) {
    size_t start = 0;
    // The first line ends at its newline or after 1,023 bytes, whichever comes first. With a
    // 1,100-byte first line, bytes 1,024 to 1,100 are therefore filtered as if they were sequence.
    while (start < bytes.size() && start < 1023) {
        if (bytes[start++] == '\n') break;
    }
    std::string out;
    for (size_t i = start; i < bytes.size(); ++i) {
        unsigned char c = (unsigned char)bytes[i];
        if (is_member(c)) out.push_back(upper_of(c));
    }
    return out;
}

void check_alphabet(const std::string& label) {
    NucleotideAlphabet* a = alphabet_new(alphabet_letters, 15);
    CHECK(a != nullptr, label.c_str(), "alphabet_new returned null");
    if (!a) return;
    // The tables are indexed by raw byte, so all 256 values are compared, including those above
    // 127.
    for (int b = 0; b < 256; ++b) {
        bool member = is_member((unsigned char)b);
        CHECK(a->member[b] == (member ? 1 : 0), label.c_str(), "member[%d] = %d", b, a->member[b]);
        unsigned char want = member ? (unsigned char)upper_of((unsigned char)b) : 0;
        CHECK(a->upper[b] == want, label.c_str(), "upper[%d] = %d, want %d", b, a->upper[b], want);
    }
    alphabet_free(&a);
    CHECK(a == nullptr, label.c_str(), "alphabet_free left the reference set");
    // An alphabet of no letters may be refused with null; if one is returned, it must contain
    // nothing.
    NucleotideAlphabet* none = alphabet_new(alphabet_letters, 0);
    if (none) {
        for (int b = 0; b < 256; ++b) {
            CHECK(none->member[b] == 0, label.c_str(), "empty alphabet has member %d", b);
        }
        alphabet_free(&none);
    }
}

// The state that both loading functions must leave the reader in, whether they succeeded or not.
static bool reader_released(const SequenceReader& r) {
    return r.fd == -1 && r.gz == nullptr && r.block == nullptr;
}

// Runs the two passes on one file, counting first and then loading into a buffer of the counted
// size, and checks what can be checked without knowing the content: layout, letters, GC index,
// cleanup. The load is attempted only after a successful count. Comparing the letters with an
// expected text is left to the caller.
LoadOutcome load_and_check(const std::string& path, VectorLevel level, const std::string& label) {
    std::string where = with_level(label, level);
    const char* l = where.c_str();
    LoadOutcome o;
    int fds = open_fd_count();
    NucleotideAlphabet* alphabet = alphabet_new(alphabet_letters, 15);
    CHECK(alphabet != nullptr, l, "alphabet_new returned null");
    if (!alphabet) return o;

    SequenceReader reader;
    reader_init(&reader);
    // An impossible length, so that a success status without a stored count fails the range check
    // below.
    int32_t length = -7;
    o.count_status = count_sequence_letters(path.c_str(), alphabet, level, &reader, &length);
    CHECK(reader_released(reader), l, "count_sequence_letters left the reader open");
    reader_close(&reader);
    reader_close(&reader);  // closing twice is allowed
    if (o.count_status == sequence_ok) {
        // The buffer holds a '-' in front and a NUL behind the letters, so length + 2 must still
        // fit in an int32_t.
        CHECK(length >= 0 && length <= INT32_MAX - 2, l, "count %" PRId32 " out of range", length);
        o.length = length;
        GenomeSequence genome{nullptr, -1};
        GcIndex index;  // built by the loading pass, as the R entry does
        gc_index_init(&index);
        bool indexed = gc_index_alloc(&index, length, level);
        CHECK(indexed, l, "gc_index_alloc failed");
        reader_init(&reader);
        o.load_status = load_sequence(path.c_str(), length, alphabet, level, &reader, &genome,
                                      indexed ? &index : nullptr);
        CHECK(reader_released(reader), l, "load_sequence left the reader open");
        reader_close(&reader);
        CHECK(o.load_status == sequence_ok, l, "load status %d after count ok", (int)o.load_status);
        CHECK(genome.bytes != nullptr, l, "load_sequence gave no buffer");
        if (genome.bytes && o.load_status == sequence_ok) {
            CHECK(genome.genome_length == length, l, "genome_length %" PRId32 " != count %" PRId32,
                  genome.genome_length, length);
            // Positions are 1-based: '-' at 0, letters at 1 to length, NUL at length + 1. The two
            // end bytes count as neither GC nor AT, so windows may include them.
            CHECK(genome.bytes[0] == '-', l, "byte 0 is %d, not '-'", genome.bytes[0]);
            CHECK(genome.bytes[length + 1] == '\0', l, "no NUL after the last letter");
            int32_t bad = 0;
            for (int32_t p = 1; p <= length; ++p) {
                unsigned char c = (unsigned char)genome.bytes[p];
                if (!is_member(c) || upper_of(c) != (char)c) {
                    // Reports the first wrong position only; one misplaced block could otherwise
                    // use up the message limit.
                    if (bad++ == 0) check_fail(l, "position %" PRId32 " holds byte %d", p, c);
                }
            }
            o.letters.assign(genome.bytes + 1, (size_t)length);
            // The index that the loading pass built, against a literal count.
            uint64_t seed = (uint64_t)length * 2654435761u + 17;
            for (int k = 0; indexed && k < 64; ++k) {
                // A linear congruential step seeded from the length, so the same file is tested
                // with the same windows on every run and at every level.
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                int64_t from = (int64_t)((seed >> 33) % ((uint64_t)length + 2));
                // Windows span up to 70,000 letters and are cut at length + 1, the NUL, the last
                // position that may be read.
                int64_t to = std::min<int64_t>(from + (int64_t)((seed >> 7) % 70000), (int64_t)length + 1);
                // The first round always covers the whole buffer, both end bytes included.
                if (k == 0) from = 0, to = length + 1;
                int64_t gc = 0, at = 0;
                for (int64_t p = from; p <= to; ++p) {
                    char c = genome.bytes[p];
                    // S is certain to be C or G and W to be A or T, so both are counted; N and the
                    // other codes count on neither side. The letters ACSN give 2 / (1 + 2).
                    gc += c == 'C' || c == 'G' || c == 'S';
                    at += c == 'A' || c == 'T' || c == 'W';
                }
                double want = (double)gc / ((double)at + (double)gc);
                double got = window_gc(&index, &genome, (int32_t)from, (int32_t)to);
                // Exact equality is right here, since both sides should divide the same two
                // integers. A window without counted letters is 0 / 0 and has to be NaN on both
                // sides.
                bool same = std::isnan(want) ? std::isnan(got) : got == want;
                CHECK(same, l, "window %" PRId64 "..%" PRId64 " of the loaded index: %.17g, want %.17g",
                      from, to, got, want);
            }
        }
        gc_index_free(&index);
        genome_free(&genome);
        CHECK(genome.bytes == nullptr, l, "genome_free left the buffer set");
    }
    alphabet_free(&alphabet);
    CHECK(open_fd_count() == fds, l, "open descriptors %d -> %d", fds, open_fd_count());
    // Puts both statuses, the length and the letters into one digest, so a difference between
    // levels in any of them changes the line.
    std::string record = std::to_string((int)o.count_status) + " " + std::to_string((int)o.load_status) +
                         " " + std::to_string(o.length) + " " + o.letters;
    digest_bytes(level, "load " + label, record.data(), record.size());
    return o;
}

// Loads the file at every runnable level and compares it with expected, which must hold upper-case
// letters only, as reference_letters returns them.
void expect_file(const std::string& path, const std::string& expected, const std::string& label) {
    for (VectorLevel level : runnable_levels()) {
        LoadOutcome o = load_and_check(path, level, label);
        std::string where = with_level(label, level);
        const char* l = where.c_str();
        CHECK(o.count_status == sequence_ok, l, "count status %d", (int)o.count_status);
        // A failed status has been reported by now, and there are no letters to compare.
        if (o.count_status != sequence_ok || o.load_status != sequence_ok) continue;
        CHECK(o.length == (int64_t)expected.size(), l, "length %" PRId32 ", want %zu", o.length,
              expected.size());
        if (o.letters != expected) {
            // Finds the first difference; where one text is a prefix of the other, this is the end
            // of the shorter one. The message adds 1 because sequence positions start at 1.
            size_t i = 0;
            while (i < o.letters.size() && i < expected.size() && o.letters[i] == expected[i]) ++i;
            check_fail(l, "letters differ from position %zu (got %zu letters, want %zu)", i + 1,
                       o.letters.size(), expected.size());
        }
    }
}

// For files whose outcome is decided by the counting pass. The general checks of load_and_check
// run as well, so a rejected file must also leave nothing open.
void expect_file_status(const std::string& path, SequenceStatus expected, const std::string& label) {
    for (VectorLevel level : runnable_levels()) {
        LoadOutcome o = load_and_check(path, level, label);
        std::string where = with_level(label, level);
        CHECK(o.count_status == expected, where.c_str(), "count status %d, want %d",
              (int)o.count_status, (int)expected);
    }
}

// ---- measures: reference --------------------------------------------------

bool build_gc_index(GcIndex* index, const GenomeSequence* genome, VectorLevel level) {
    if (!gc_index_alloc(index, genome->genome_length, level)) return false;
    // The count takes in the '-' and the NUL, hence length + 2 bytes.
    gc_index_extend(index, genome->bytes, genome->genome_length + 2);
    return true;
}

// Builds the same layout as load_sequence, '-' then the letters then NUL, from letters that must
// already be upper case.
OwnedGenome::OwnedGenome(const std::string& letters) {
    size_t n = letters.size();
    // Sized to the exact byte, so a memory sanitizer catches any read beyond the NUL.
    genome.bytes = (char*)std::malloc(n + 2);
    genome.bytes[0] = '-';
    if (n) std::memcpy(genome.bytes + 1, letters.data(), n);
    genome.bytes[n + 1] = '\0';
    genome.genome_length = (int32_t)n;
}

OwnedGenome::~OwnedGenome() { std::free(genome.bytes); }

namespace {

struct RefPattern {
    std::string codes;  // upper-case letters: bases, and ambiguity codes in IUPAC syntax
    // Number of letters ahead of the '|', or 0 without one: GC|GGCCGC has cut 2.
    int32_t cut = 0;
};

// The bases a site letter stands for, spelled out.
const char* ref_bases_of(char code) {
    switch (code) {
        case 'A': return "A";
        case 'C': return "C";
        case 'G': return "G";
        case 'T': return "T";
        case 'R': return "AG";
        case 'Y': return "CT";
        case 'S': return "CG";
        case 'W': return "AT";
        case 'K': return "GT";
        case 'M': return "AC";
        case 'B': return "CGT";
        case 'D': return "AGT";
        case 'H': return "ACT";
        case 'V': return "ACG";
        case 'N': return "ACGT";
        // Any other letter stands for no base, so a pattern containing it could not occur
        // anywhere.
        default: return "";
    }
}

// Characters that are no site letters are dropped, and the last '|' decides the cut. Without iupac
// the ambiguity codes are dropped too: GAN|TC then reads as GATC with cut 2, while with iupac it
// is GANTC with cut 3.
RefPattern ref_parse(const char* s, bool iupac) {
    RefPattern p;
    for (; *s; ++s) {
        char c = *s;
        char upper = (c >= 'a' && c <= 'z') ? (char)(c - ('a' - 'A')) : c;
        bool base = upper == 'A' || upper == 'C' || upper == 'G' || upper == 'T';
        bool code = iupac && std::strchr("RYSWKMBDHVN", upper) != nullptr && upper != '\0';
        if (base || code) p.codes.push_back(upper);
        else if (c == '|') p.cut = (int32_t)p.codes.size();
    }
    return p;
}

// The mask a site letter should be parsed into: A = 1, C = 2, G = 4, T = 8.
unsigned char ref_mask(char code) {
    unsigned char mask = 0;
    for (const char* b = ref_bases_of(code); *b; ++b) {
        // R stands for A and G and becomes 1 | 4 = 5; N becomes 15.
        mask = (unsigned char)(mask | (*b == 'A' ? 1 : *b == 'C' ? 2 : *b == 'G' ? 4 : 8));
    }
    return mask;
}

// Every concrete site a pattern stands for, written for the literal parse
// with its cut; an empty list when there would be more than limit.
std::vector<std::string> ref_expansions(const RefPattern& p, size_t limit) {
    // Starts from one empty text and multiplies the list letter by letter: R|C goes through "A"
    // and "G", then "A|" and "G|", to "A|C" and "G|C".
    std::vector<std::string> out{""};
    // Runs one step past the last letter so that a cut behind the whole site is still written.
    for (size_t k = 0; k <= p.codes.size(); ++k) {
        if ((int32_t)k == p.cut) {
            for (std::string& s : out) s.push_back('|');
        }
        if (k == p.codes.size()) break;
        const char* bases = ref_bases_of(p.codes[k]);
        size_t width = std::strlen(bases);
        // Tested before the list grows, because a few N letters multiply it by 4 each.
        if (out.size() * width > limit) return {};
        std::vector<std::string> next;
        for (const std::string& s : out) {
            for (size_t b = 0; b < width; ++b) next.push_back(s + bases[b]);
        }
        out.swap(next);
    }
    return out;
}

// Holds the expected answers for one genome and one list of sites, worked out once in tables and
// then looked up per probe. It keeps a pointer to the genome, which must outlive it.
struct Reference {
    const GenomeSequence* genome;
    int64_t length;
    std::vector<int64_t> gc_before, at_before;  // counts over positions 0..i-1
    std::vector<RefPattern> patterns;
    std::vector<int32_t> first_at;  // first pattern (in order) occurring at p, or -1
    std::vector<int32_t> next_at;   // nearest occurrence start >= p, or -1 (p = 0..length+1)
    std::vector<int32_t> prev_at;   // nearest occurrence start <= p, or -1

    // Whether the whole site lies within 1 to length and each of its letters allows the genome
    // letter at that place. The genome letter must be a plain base: an N or S in the genome
    // matches nothing, not even the same code in a pattern. An empty pattern does not occur.
    bool occurs(const RefPattern& pat, int64_t p) const {
        int64_t n = (int64_t)pat.codes.size();
        if (n == 0 || p < 1 || p + n - 1 > length) return false;
        for (int64_t k = 0; k < n; ++k) {
            char letter = genome->bytes[p + k];
            const char* bases = ref_bases_of(pat.codes[(size_t)k]);
            bool allowed = false;
            for (const char* b = bases; *b; ++b) allowed = allowed || *b == letter;
            if (!allowed) return false;
        }
        return true;
    }

    Reference(const GenomeSequence* g, const std::vector<std::string>& sites, bool iupac)
        : genome(g), length(g->genome_length) {
        // Entry p + 1 is written for p up to length + 1, so the highest index is length + 2.
        gc_before.assign((size_t)length + 3, 0);
        at_before.assign((size_t)length + 3, 0);
        for (int64_t p = 0; p <= length + 1; ++p) {
            char c = g->bytes[p];
            bool gc = c == 'C' || c == 'G' || c == 'S';
            bool at = c == 'A' || c == 'T' || c == 'W';
            gc_before[(size_t)p + 1] = gc_before[(size_t)p] + gc;
            at_before[(size_t)p + 1] = at_before[(size_t)p] + at;
        }
        for (const std::string& s : sites) patterns.push_back(ref_parse(s.c_str(), iupac));
        first_at.assign((size_t)length + 2, -1);
        for (int64_t p = 1; p <= length; ++p) {
            for (size_t j = 0; j < patterns.size(); ++j) {
                if (occurs(patterns[j], p)) {
                    // When several patterns occur at one position the earliest in the list wins,
                    // and its cut offset is the one that applies.
                    first_at[(size_t)p] = (int32_t)j;
                    break;
                }
            }
        }
        next_at.assign((size_t)length + 2, -1);
        prev_at.assign((size_t)length + 2, -1);
        // Goes downwards because each entry copies its right neighbour when no site starts at p.
        // The entry at length + 1 stays -1 and ends the chain.
        for (int64_t p = length; p >= 0; --p) {
            next_at[(size_t)p] = first_at[(size_t)p] >= 0 ? (int32_t)p : next_at[(size_t)p + 1];
        }
        // The mirror pass goes upwards; entry 0 stays -1, meaning no site to the left.
        for (int64_t p = 1; p <= length + 1; ++p) {
            prev_at[(size_t)p] = first_at[(size_t)p] >= 0 ? (int32_t)p : prev_at[(size_t)p - 1];
        }
    }

    // Window over positions from..to, bounds within 0..length+1 when from <= to.
    double window(int64_t from, int64_t to) const {
        if (from > to) return std::nan("");
        // Differences of the running counts cover both bounds: for 2..4 it is entry 5 minus entry
        // 2.
        int64_t gc = gc_before[(size_t)to + 1] - gc_before[(size_t)from];
        int64_t at = at_before[(size_t)to + 1] - at_before[(size_t)from];
        return (double)gc / ((double)at + (double)gc);
    }

    // Clips the widened probe to the letters, in 64 bits so that a flank of INT32_MAX cannot
    // overflow. For a probe 100..160 with flank 150 in 1,000 letters the window is 1..310; a probe
    // wholly outside gives from > to and so NaN.
    double probe_window(int32_t start, int32_t end, int32_t flank) const {
        int64_t from = std::max<int64_t>(1, (int64_t)start - flank);
        int64_t to = std::min<int64_t>(length, (int64_t)end + flank);
        return window(from, to);
    }

    // The same with fewer than min_bases counted letters giving NaN.
    double probe_window(int32_t start, int32_t end, int32_t flank, int32_t min_bases) const {
        int64_t from = std::max<int64_t>(1, (int64_t)start - flank);
        int64_t to = std::min<int64_t>(length, (int64_t)end + flank);
        if (from > to) return std::nan("");
        // Only letters that count as GC or AT are included, so a long window that is mostly N can
        // still fall below the minimum.
        int64_t counted = gc_before[(size_t)to + 1] - gc_before[(size_t)from] +
                          at_before[(size_t)to + 1] - at_before[(size_t)from];
        return counted < min_bases ? std::nan("") : window(from, to);
    }

    // Literal scan, the way the library's find_cut is documented.
    int64_t scan(int64_t position, int64_t limit, int step) const {
        // Tries every pattern at each position from position up to, but not including, limit. With
        // GC|GGCCGC at 101 the cut lies between 102 and 103: a scan to the right returns 102, the
        // last letter before the cut, and a scan to the left returns 103, the first one after it.
        // Without a site the result is limit.
        for (int64_t p = position; p != limit; p += step) {
            for (const RefPattern& pat : patterns) {
                if (occurs(pat, p)) return step > 0 ? p + pat.cut - 1 : p + pat.cut;
            }
        }
        return limit;
    }

    bool centre_on(int32_t start, int32_t end, int64_t* centre) const {
        *centre = ((int64_t)start + (int64_t)end) / 2;
        // Centre 0 is accepted: it has no site to its left and looks to the right from position 1.
        // The division truncates towards zero, so a sum of -1 also gives 0.
        return *centre >= 0 && *centre <= length;
    }

    // Start of the nearest occurrence at or after centre + 1, or -1.
    int64_t right_start(int64_t centre) const {
        // A centre on the last letter leaves no position to its right.
        return centre + 1 > length ? -1 : next_at[(size_t)centre + 1];
    }

    // Last position of the fragment around centre: the letter before the next cut, or length + 1,
    // the NUL, when no site follows.
    int64_t right_end(int64_t centre) const {
        int64_t q = right_start(centre);
        return q < 0 ? length + 1 : q + patterns[(size_t)first_at[(size_t)q]].cut - 1;
    }

    // First position of the fragment: the letter after the previous cut, or 0, the '-', when there
    // is none. A site starting exactly at the centre counts as lying to the left.
    int64_t left_end(int64_t centre) const {
        int32_t q = prev_at[(size_t)centre];
        return q < 0 ? 0 : q + patterns[(size_t)first_at[(size_t)q]].cut;
    }
};

// Bit-for-bit equality, so 0.0 and -0.0 differ, except that any two NaNs are equal. R's NA
// therefore needs the separate test below.
bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// R's NA_real_ is a NaN whose low word is 1954; the library must never make one.
bool is_r_na(double x) {
    if (!std::isnan(x)) return false;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (uint32_t)bits == 1954u;
}

// Lies outside 0 to 1, so it cannot be mistaken for a GC fraction; an element still holding it was
// not written.
const double canary = 12345.5;
const int32_t length_canary = 777777;
// Extra elements behind the n results of an output array; a change in them shows a write past the
// last probe.
const size_t guard = 4;

// Compares one column of window results, in probe order, with the reference. At most five
// mismatches per call are reported and counted, so one systematic error does not flood the log.
void check_windows(const double* got, size_t n, const Reference& ref, const ProbeSpans& spans,
                   int32_t flank, const char* l) {
    int reported = 0;
    for (size_t i = 0; i < n; ++i) {
        double want = ref.probe_window(spans.probe_start[i], spans.probe_end[i], flank);
        if (!same_double(got[i], want) || is_r_na(got[i])) {
            if (reported++ < 5) {
                check_fail(l, "flank %" PRId32 " probe %zu (%" PRId32 "..%" PRId32 "): %.17g, want %.17g",
                           flank, i, spans.probe_start[i], spans.probe_end[i], got[i], want);
            }
        }
    }
    for (size_t k = 0; k < guard; ++k) {
        CHECK(got[n + k] == canary, l, "flank %" PRId32 " wrote element %zu past the probes", flank, n + k);
    }
}

}  // namespace

// Works out the expected results once from the plain reference, then puts the library through
// every stage at each runnable level: index, probe windows, single windows, site parsing, probe
// order, fragments and cut scans. A later stage runs only if those it depends on succeeded. start
// and end must have the same length, and genome must have the '-' and NUL at its ends.
void check_measures(const GenomeSequence* genome, const std::vector<std::string>& sites,
                    const std::vector<int32_t>& start, const std::vector<int32_t>& end,
                    const std::string& label, const MeasureOptions& options) {
    Reference ref(genome, sites, options.iupac);
    const int32_t length = genome->genome_length;
    const size_t n = start.size();
    // Points into the caller's vectors, which stay unchanged while the levels run.
    ProbeSpans spans{(int32_t)n, start.data(), end.data()};
    std::vector<const char*> site_ptrs;
    for (const std::string& s : sites) site_ptrs.push_back(s.c_str());

    // The library's find_cut on patterns parsed here, each mask buffer of its
    // exact size (an empty one for a pattern without bases).
    std::vector<SitePattern> own(ref.patterns.size());
    for (size_t j = 0; j < own.size(); ++j) {
        const std::string& codes = ref.patterns[j].codes;
        own[j] = SitePattern();
        own[j].base_count = (int32_t)codes.size();
        own[j].masks = (unsigned char*)std::malloc(codes.size());
        for (size_t k = 0; k < codes.size(); ++k) own[j].masks[k] = ref_mask(codes[k]);
        own[j].cut_offset = ref.patterns[j].cut;
    }
    // The concrete sites every pattern stands for, in its place: the
    // fragments must come out the same through the literal parse.
    std::vector<std::string> expanded;
    bool expandable = options.iupac;
    for (size_t j = 0; j < ref.patterns.size() && expandable; ++j) {
        // A pattern without bases occurs nowhere, so leaving it out of the expanded list changes
        // no fragment.
        if (ref.patterns[j].codes.empty()) continue;
        std::vector<std::string> e = ref_expansions(ref.patterns[j], options.max_expansions);
        // The limit holds for all patterns together. Once it is exceeded the list is incomplete,
        // and the comparison with it is skipped.
        expandable = !e.empty() && expanded.size() + e.size() <= options.max_expansions;
        // Appended in pattern order, so where two sites start at one position the same pattern's
        // cut still wins.
        expanded.insert(expanded.end(), e.begin(), e.end());
    }
    std::vector<const char*> expanded_ptrs;
    for (const std::string& s : expanded) expanded_ptrs.push_back(s.c_str());
    const auto parse = options.iupac ? parse_iupac_site_patterns : parse_site_patterns;

    // Separate from the generator inside the loop, so the shuffled order is drawn once and shared
    // by all levels.
    Rng shuffle_rng(options.seed);
    std::vector<uint64_t> shuffled(n);  // probe index in the low 32 bits
    for (size_t i = 0; i < n; ++i) shuffled[i] = (uint64_t)i;
    // Fisher-Yates from the back: element i - 1 swaps with one of the first i elements, which
    // keeps each index exactly once.
    for (size_t i = n; i > 1; --i) std::swap(shuffled[i - 1], shuffled[shuffle_rng.next() % i]);

    for (VectorLevel level : runnable_levels()) {
        // Every level draws the same random cases, so that their results
        // can be compared one for one.
        Rng rng(options.seed + 1);
        std::string where = with_level(label, level);
        const char* l = where.c_str();
        int fds = open_fd_count();
        // The index is counted in uneven steps, as the loading pass does
        // block by block; a repeated step must change nothing.
        GcIndex index;
        gc_index_init(&index);
        bool built = gc_index_alloc(&index, length, level);
        CHECK(built, l, "gc_index_alloc failed");
        if (built) {
            int64_t filled = 0, total = (int64_t)length + 2;
            while (filled < total) {
                filled = std::min<int64_t>(total, filled + rng.range(0, 70000));
                gc_index_extend(&index, genome->bytes, (int32_t)filled);
                if (rng.next() % 4 == 0) gc_index_extend(&index, genome->bytes, (int32_t)filled);
            }
            // The loop has already reached total, so this is one more repeated step, made on every
            // run.
            gc_index_extend(&index, genome->bytes, (int32_t)total);
        }
        if (!built) {
            gc_index_free(&index);
            continue;
        }

        // Probe windows, in input order and shuffled.
        std::vector<double> out(n + guard);
        // 0 is the probe alone, small flanks test the edges of a window, and the large ones run
        // into the ends of shorter sequences.
        const int32_t flanks[] = {0, 1, 2, 150000, 500000, 37};
        for (int32_t flank : flanks) {
            // Refilled before each call; otherwise a probe that the call skipped could pass with
            // an earlier value.
            std::fill(out.begin(), out.end(), canary);
            probe_window_gc(out.data(), &index, genome, length, flank, &spans, nullptr);
            check_windows(out.data(), n, ref, spans, flank, l);
            digest_doubles(level, label + " flank " + std::to_string(flank), out.data(), n);
        }
        for (int32_t flank : {0, 150000}) {
            std::fill(out.begin(), out.end(), canary);
            // The order changes only the sequence of visits. Results must still land at the
            // probe's own index, which is where check_windows looks for them.
            probe_window_gc(out.data(), &index, genome, length, flank, &spans, shuffled.data());
            check_windows(out.data(), n, ref, spans, flank, (where + " shuffled").c_str());
            digest_doubles(level, label + " shuffled flank " + std::to_string(flank), out.data(), n);
        }
        // Many windows of a probe in one pass, as the records routine asks
        // for them: repeated and extreme flanks, each min_bases rule, input
        // and shuffled order, with and without the scratch buffer, and
        // left in visiting order for the caller to place.
        {
            // The repeated 0 shows that two equal windows both get filled; INT32_MAX overflows
            // unless the bounds are computed in 64 bits.
            const int32_t set_flanks[] = {0, 150000, 12, 0, 500000, 1, INT32_MAX, 37};
            const int32_t w = (int32_t)(sizeof set_flanks / sizeof set_flanks[0]);
            std::vector<std::vector<double>> columns(w, std::vector<double>(n + guard));
            std::vector<double*> column_ptrs(w);
            // The extra element keeps the pointer non-null without probes, so the variants that
            // pass a buffer really pass one.
            std::vector<uint64_t> scratch(n + 1);
            std::vector<int32_t> visited(n + 1);
            const int32_t rules[] = {0, 1, 5, 200};
            for (int32_t r = 0; r < 4; ++r) {
                // Variant 0 uses input order, 1 the shuffled order, 2 adds the scratch buffer, and
                // 3 also asks for results in visiting order with the list of visited probes.
                for (int variant = 0; variant < 4; ++variant) {
                    for (int32_t j = 0; j < w; ++j) {
                        std::fill(columns[j].begin(), columns[j].end(), canary);
                        column_ptrs[j] = columns[j].data();
                    }
                    const bool in_visits = variant == 3;
                    const ProbeWindowSet set = {w, set_flanks, column_ptrs.data(), rules[r],
                                                in_visits ? visited.data() : nullptr};
                    const uint64_t* order = variant == 0 ? nullptr : shuffled.data();
                    probe_windows_gc(&set, &index, genome, &spans, order,
                                     variant >= 2 ? scratch.data() : nullptr);
                    for (size_t k = 0; in_visits && k < n; ++k) {
                        CHECK(visited[k] == (int32_t)(uint32_t)shuffled[k], l,
                              "window set: visit %zu names probe %" PRId32, k, visited[k]);
                    }
                    int reported = 0;
                    for (int32_t j = 0; j < w; ++j) {
                        for (size_t k = 0; k < n; ++k) {
                            // In variant 3 row k belongs to the probe visited k-th; in the others
                            // row k is probe k itself.
                            const size_t i = in_visits ? (size_t)(uint32_t)shuffled[k] : k;
                            const double want = ref.probe_window(start[i], end[i], set_flanks[j],
                                                                 rules[r]);
                            if ((!same_double(columns[j][k], want) || is_r_na(columns[j][k])) &&
                                reported++ < 5) {
                                check_fail(l, "window set: flank %" PRId32 " min_bases %" PRId32
                                           " variant %d probe %zu: %.17g, want %.17g",
                                           set_flanks[j], rules[r], variant, i, columns[j][k], want);
                            }
                        }
                        for (size_t k = 0; k < guard; ++k) {
                            CHECK(columns[j][n + k] == canary, l,
                                  "window set wrote past the probes (column %" PRId32 ")", j);
                        }
                    }
                    // The values were compared with the reference in every variant, so one
                    // combination is enough for the digest.
                    if (variant == 2 && r == 1) {
                        for (int32_t j = 0; j < w; ++j) {
                            digest_doubles(level, label + " window set flank " +
                                                      std::to_string(set_flanks[j]),
                                           columns[j].data(), n);
                        }
                    }
                }
            }
        }
        if (n > 0) {  // a count of 0 or less writes nothing
            std::fill(out.begin(), out.end(), canary);
            ProbeSpans none{0, start.data(), end.data()};
            probe_window_gc(out.data(), &index, genome, length, 0, &none, nullptr);
            none.probe_count = -3;
            probe_window_gc(out.data(), &index, genome, length, 0, &none, nullptr);
            CHECK(out[0] == canary, l, "probe_window_gc wrote with no probes");
        }

        // window_gc directly: random windows within 0..length+1, and empty ones.
        std::vector<double> direct;
        for (size_t k = 0; k < options.random_windows; ++k) {
            int64_t a = rng.range(0, (int64_t)length + 1), b = rng.range(0, (int64_t)length + 1);
            // Three of four windows are put in ascending order; the fourth stays as drawn, so
            // reversed windows, which must give NaN, occur as well.
            if (k % 4 != 3 && a > b) std::swap(a, b);
            // One in eight is shortened to at most about 300 letters, since two random ends in a
            // long sequence rarely lie close together.
            if (k % 8 == 1) b = std::min<int64_t>(a + rng.range(0, 300), (int64_t)length + 1);
            double got = window_gc(&index, genome, (int32_t)a, (int32_t)b);
            double want = ref.window(a, b);
            direct.push_back(got);
            CHECK(same_double(got, want) && !is_r_na(got), l,
                  "window_gc(%" PRId64 ", %" PRId64 ") = %.17g, want %.17g", a, b, got, want);
        }
        // Each has its first position behind its last. In the INT32_MAX to INT32_MIN pair the
        // difference of the bounds does not fit in 32 bits, so a test by subtraction would go
        // wrong.
        const int32_t empty_windows[][2] = {{1, 0}, {INT32_MAX, INT32_MIN}, {0, -1},
                                            {INT32_MAX, 0}, {length + 1, length}, {5, 4}};
        for (const auto& w : empty_windows) {
            double got = window_gc(&index, genome, w[0], w[1]);
            CHECK(std::isnan(got), l, "empty window %d..%d gave %.17g", w[0], w[1], got);
        }
        {
            double got = window_gc(&index, genome, 0, length + 1);
            CHECK(same_double(got, ref.window(0, (int64_t)length + 1)), l, "whole buffer window");
            direct.push_back(got);
        }
        digest_doubles(level, label + " window_gc", direct.data(), direct.size());

        // Patterns as the library parses them.
        FragmentWork work;
        fragment_work_init(&work);
        bool parsed = parse(&work, site_ptrs.data(), (int32_t)sites.size());
        CHECK(parsed, l, "parsing the site patterns failed");
        if (parsed) {
            CHECK(work.pattern_count == (int32_t)sites.size(), l, "pattern_count %" PRId32 ", want %zu",
                  work.pattern_count, sites.size());
            // Bounded by both lists, so a wrong pattern_count is reported without reading past
            // own.
            for (int32_t j = 0; j < work.pattern_count && (size_t)j < own.size(); ++j) {
                const SitePattern& p = work.patterns[j];
                const SitePattern& want = own[(size_t)j];
                bool same = p.base_count == want.base_count && p.cut_offset == want.cut_offset &&
                            (p.base_count == 0 ||
                             std::memcmp(p.masks, want.masks, (size_t)p.base_count) == 0);
                CHECK(same, l, "pattern %" PRId32 " parsed as %" PRId32 " bases, cut %" PRId32
                      "; want %" PRId32 ", cut %" PRId32, j, p.base_count, p.cut_offset,
                      want.base_count, want.cut_offset);
                // The filter tests positions of the pattern, each once, the
                // most selective first.
                bool filter_ok = p.base_count == 0 ? p.filter_count == 0
                                                   : p.filter_count >= 1 && p.filter_count <= site_filter_max;
                for (int32_t i = 0; filter_ok && i < p.filter_count; ++i) {
                    int32_t t = p.filter_offsets[i];
                    filter_ok = t >= 0 && t < p.base_count;
                    // Compares each filter position with all earlier ones: none may repeat, and
                    // none may allow more bases than a later one. For GRN, with 1, 2 and 4 bases,
                    // the G must precede the R and the R the N; ties may stand in either order.
                    for (int32_t k = 0; filter_ok && k < i; ++k) {
                        filter_ok = p.filter_offsets[k] != t &&
                                    __builtin_popcount(p.masks[p.filter_offsets[k]]) <=
                                        __builtin_popcount(p.masks[t]);
                    }
                }
                CHECK(filter_ok, l, "pattern %" PRId32 ": filter positions out of order or range", j);
            }
        }

        // Probe order by centre.
        bool ordered = parsed && order_probes_by_centre(&work, &spans, length, 0);
        CHECK(!parsed || ordered, l, "order_probes_by_centre failed");
        if (ordered && n > 0) {
            std::vector<char> seen(n, 0);
            bool permutation = true, sorted = true;
            bool off_seen = false;
            int64_t last = INT64_MIN;
            for (size_t k = 0; k < n; ++k) {
                // The low half of a key is the probe index, as in the shuffled order above.
                uint32_t i = (uint32_t)work.sort_keys[k];
                // n indices that are all in range and all different make a permutation, so no
                // further count is needed. The check also keeps the accesses below in bounds.
                if (i >= n || seen[i]) {
                    permutation = false;
                    break;
                }
                seen[i] = 1;
                int64_t c;
                bool on = ref.centre_on(start[i], end[i], &c);
                if (on) {
                    // Fails when an on-sequence probe follows an off-sequence one or its centre is
                    // lower than the one before. Probes with equal centres may come in any order.
                    if (off_seen || c < last) sorted = false;
                    last = c;
                } else {
                    off_seen = true;
                }
            }
            digest_bytes(level, label + " order", work.sort_keys, n * sizeof(uint64_t));
            CHECK(permutation, l, "probe order is not a permutation");
            CHECK(sorted, l, "probe order is not by centre with off-sequence probes last");
        }

        // Fragments.
        if (ordered) {
            std::vector<double> fgc(n + guard, canary);
            std::vector<int32_t> flen(n + guard, length_canary);
            // Uses the work object that already holds the parsed patterns and the probe order,
            // hence the test of ordered. Results are expected at the probe's input index, not in
            // centre order.
            bool measured = fragment_measures(fgc.data(), flen.data(), &work, &index, genome, length, &spans);
            CHECK(measured, l, "fragment_measures failed");
            int reported = 0;
            for (size_t i = 0; measured && i < n; ++i) {
                int64_t c;
                int32_t want_len;
                double want_gc;
                if (ref.centre_on(start[i], end[i], &c)) {
                    int64_t left = ref.left_end(c), right = ref.right_end(c);
                    // Both ends belong to the fragment. With GC|GGCCGC at 101 and 201 and the
                    // centre at 150, it runs from 103 to 202 and is 100 long. Without any site it
                    // runs from 0 to length + 1, so 1,000 letters give 1,002.
                    want_len = (int32_t)(right - left + 1);
                    want_gc = ref.window(left, right);
                } else {
                    // INT32_MIN is R's integer NA, expected for a probe whose centre lies off the
                    // sequence, together with a GC of NaN.
                    want_len = INT32_MIN;
                    want_gc = std::nan("");
                }
                if (flen[i] != want_len || !same_double(fgc[i], want_gc) || is_r_na(fgc[i])) {
                    if (reported++ < 5) {
                        check_fail(l, "fragment of probe %zu (%" PRId32 "..%" PRId32 "): length %" PRId32
                                   " gc %.17g; want %" PRId32 " gc %.17g",
                                   i, start[i], end[i], flen[i], fgc[i], want_len, want_gc);
                    }
                }
            }
            for (size_t k = 0; k < guard; ++k) {
                CHECK(fgc[n + k] == canary && flen[n + k] == length_canary, l,
                      "fragment_measures wrote element %zu past the probes", n + k);
            }
            digest_doubles(level, label + " fragment_gc", fgc.data(), n);
            digest_bytes(level, label + " fragment_length", flen.data(), n * sizeof(int32_t));
            // Needs ambiguity syntax and a complete expanded list; only then must both parses
            // describe the same cuts.
            if (measured && expandable) {
                FragmentWork literal;
                fragment_work_init(&literal);
                std::vector<double> egc(n, canary);
                std::vector<int32_t> elen(n, length_canary);
                // The order of the calls matters: parse, then sort, then measure. && stops at the
                // first failure, so no stage runs on an incomplete work object.
                bool done = parse_site_patterns(&literal, expanded_ptrs.data(), (int32_t)expanded.size()) &&
                            order_probes_by_centre(&literal, &spans, length, 0) &&
                            fragment_measures(egc.data(), elen.data(), &literal, &index, genome, length, &spans);
                CHECK(done, l, "the expanded sites failed");
                int differ = 0;
                for (size_t i = 0; done && i < n; ++i) {
                    if (elen[i] != flen[i] || !same_double(egc[i], fgc[i])) {
                        if (differ++ < 5) {
                            check_fail(l, "probe %zu: length %" PRId32 " with the sites as written, %" PRId32
                                       " with their %zu expansions", i, flen[i], elen[i], expanded.size());
                        }
                    }
                }
                fragment_work_free(&literal);
            }
        }
        // Reached after a failed parse or sort too, which the earlier fragment_work_init makes
        // possible.
        fragment_work_free(&work);

        // The documented literal scans from each probe's centre.
        std::vector<int32_t> cuts;
        size_t scanned = 0;
        for (size_t i = 0; i < n && scanned < options.find_cut_probes; ++i) {
            int64_t c;
            if (!ref.centre_on(start[i], end[i], &c)) continue;
            int64_t left = ref.left_end(c), right = ref.right_end(c);
            int64_t right_start = ref.right_start(c);
            int64_t left_start = ref.prev_at[(size_t)c];
            // Distance to the farther of the two scan ends, which is what a letter-by-letter scan
            // has to walk. With the centre at 1,000, a site at 5,000 and none to the left it is
            // 4,000.
            int64_t reach = std::max(right_start < 0 ? length + 1 - c : right_start - c,
                                     left_start < 0 ? c : c - left_start);
            // Skipped before it is counted, so probes in long fragments do not use up the quota of
            // scanned ones.
            if (reach > options.find_cut_max_scan) continue;
            ++scanned;
            // Looks right from c + 1 and left from c itself, so a site starting at the centre is
            // found by the left scan only, in agreement with the reference tables.
            int32_t r = find_cut(own.data(), (int32_t)own.size(), genome, (int32_t)(c + 1), length + 1, 1);
            int32_t lft = find_cut(own.data(), (int32_t)own.size(), genome, (int32_t)c, 0, -1);
            cuts.push_back(lft);
            cuts.push_back(r);
            CHECK(r == right && lft == left, l,
                  "find_cut from centre %" PRId64 ": ends %" PRId32 "..%" PRId32 ", want %" PRId64 "..%" PRId64,
                  c, lft, r, left, right);
        }
        // find_cut between arbitrary limits, and with fewer patterns.
        for (size_t k = 0; k < options.random_scans; ++k) {
            int64_t position = rng.range(0, (int64_t)length + 1);
            int step = (rng.next() & 1) ? 1 : -1;
            int64_t reach = rng.range(0, 4000);
            // Keeps the limit within 0 to length + 1. A reach of 0 makes it equal to position, and
            // the scan must then return it at once.
            int64_t limit = step > 0 ? std::min<int64_t>(position + reach, (int64_t)length + 1)
                                     : std::max<int64_t>(position - reach, 0);
            int32_t count = own.empty() ? 0 : (int32_t)rng.range(0, (int64_t)own.size());
            Reference* r = &ref;
            std::vector<RefPattern> saved;
            // Narrows the reference to its first count patterns for this one scan and restores it
            // afterwards. Only scan may be used in between, because the position tables still
            // describe the full list.
            saved.swap(r->patterns);
            r->patterns.assign(saved.begin(), saved.begin() + count);
            int64_t want = r->scan(position, limit, step);
            r->patterns.swap(saved);
            int32_t got = find_cut(own.data(), count, genome, (int32_t)position, (int32_t)limit, step);
            cuts.push_back(got);
            CHECK(got == want, l,
                  "find_cut(%" PRId32 " patterns, %" PRId64 " -> %" PRId64 ", step %d) = %" PRId32 ", want %" PRId64,
                  count, position, limit, step, got, want);
        }
        // A negative count must act like no patterns at all and return the limit.
        CHECK(find_cut(own.data(), -2, genome, 1, length + 1, 1) == length + 1, l,
              "find_cut with a negative pattern count");
        digest_bytes(level, label + " find_cut", cuts.data(), cuts.size() * sizeof(int32_t));

        gc_index_free(&index);
        CHECK(open_fd_count() == fds, l, "open descriptors changed");
    }
    // The masks are shared by all levels, so they are released only after the last one.
    for (SitePattern& p : own) std::free(p.masks);
}

// ---- the records walk ---------------------------------------------------------

WalkOutcome walk_records(const std::string& path, const std::vector<std::string>& names,
                         const std::vector<int32_t>& bounds, const std::vector<int32_t>& start,
                         const std::vector<int32_t>& end, const std::vector<std::string>& sites,
                         const std::vector<int32_t>& flanks, int32_t min_bases) {
    WalkOutcome o;
    const int32_t k = (int32_t)names.size();
    const size_t n = start.size();
    std::vector<const char*> name_ptrs, site_ptrs;
    for (const std::string& x : names) name_ptrs.push_back(x.c_str());
    for (const std::string& x : sites) site_ptrs.push_back(x.c_str());
    const size_t w = flanks.size();
    // One block holds w window columns of n values and then the fragment GC column. With w = 2 and
    // n = 10 the windows start at 0 and 10 and the fragments at 20. The spare last element keeps
    // the pointer valid when there are no probes.
    o.gc.assign((w + 1) * n + 1, 0);
    std::vector<double*> window_out(w + 1);
    for (size_t c = 0; c < w; ++c) window_out[c] = o.gc.data() + c * n;
    o.length.assign(n + 1, 0);
    o.letters.assign((size_t)k + 1, 0);
    RecordsWork work;
    records_work_init(&work);
    work.alphabet = alphabet_new(alphabet_letters, 15);
    // The sites are parsed only if the alphabet was created; && stops before that otherwise.
    CHECK(work.alphabet && parse_site_patterns(&work.fragments, site_ptrs.data(),
                                               (int32_t)site_ptrs.size()),
          path.c_str(), "alphabet or site patterns");
    // Value-initialised, so a field not assigned below is zero or null.
    RecordsRequest request{};
    request.path = path.c_str();
    request.record_count = k;
    request.record_names = name_ptrs.data();
    request.probe_bounds = bounds.data();
    request.probe_start = start.data();
    request.probe_end = end.data();
    request.out = ProbeOutputs{{(int32_t)w, flanks.data(), window_out.data(), min_bases, nullptr},
                               o.gc.data() + w * n, o.length.data()};
    request.record_letters = o.letters.data();
    // The outcome is left in work, so it has to be copied out before records_work_free.
    measure_records(&request, &work);
    o.failure = work.failure;
    o.twobit_failure = work.twobit_failure;
    o.failure_record = work.failure_record;
    o.names_met = work.names.count;
    records_work_free(&work);
    // Removes the spare elements, so the caller sees exactly (w + 1) * n values, n lengths and one
    // letter count per record.
    o.gc.pop_back();
    o.length.pop_back();
    o.letters.pop_back();
    return o;
}
