// Checks shared by the fuzz targets and the sanitizer driver: the native
// library's reader and measures are compared with deliberately naive
// reference code written here, for every vector level the CPU can run.
#ifndef BRANTOC_CHECKS_H
#define BRANTOC_CHECKS_H

#include "../src/measure.h"
#include "../src/text_output.h"
#include "../src/waves.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- reporting ------------------------------------------------------------

// Number of failed checks so far. A fuzz target aborts when a run adds one.
extern long check_failures;
#if defined(__MINGW32__)
#define CHECKS_PRINTF_FORMAT gnu_printf  // built with __USE_MINGW_ANSI_STDIO=1
#else
#define CHECKS_PRINTF_FORMAT printf
#endif
void check_fail(const char* label, const char* format, ...)
    __attribute__((format(CHECKS_PRINTF_FORMAT, 2, 3)));
#define CHECK(cond, label, ...)                            \
    do {                                                   \
        if (!(cond)) check_fail((label), __VA_ARGS__);     \
    } while (0)

// The vector levels this CPU can run: portable, and AVX2 where present.
std::vector<VectorLevel> runnable_levels();
const char* level_name(VectorLevel level);

// ---- host progress check ----------------------------------------------------

// The harness's host progress check counts its calls and, when armed, jumps
// back to abandon_point after the given number of further calls, the way R
// abandons a call from inside R_CheckUserInterrupt.
extern long progress_calls;
void arm_abandon(long after_calls);  // 0 disarms
bool abandon_armed();
#include <csetjmp>
extern jmp_buf abandon_point;

// ---- files ----------------------------------------------------------------

std::string temp_path(const char* suffix);
bool write_file(const std::string& path, const void* data, size_t size);
bool read_whole_file(const std::string& path, std::string* out);
// gzip member(s) of data: split_at cuts the data into two members (npos: one).
std::string gzip_bytes(const void* data, size_t size, int level, size_t split_at = std::string::npos);
// Decompresses a gzip file with zlib (all members).
bool gunzip_file(const std::string& path, std::string* out);
int open_fd_count();

// ---- result digests ---------------------------------------------------------

// When opened, the checks write one line per result they compute (case name,
// what the result is, a hash of its value) to <prefix>.<level name>, one file
// per runnable vector level, so that runs on different machines and kernel
// sets can be compared line by line. Closed, they write nothing.
bool digest_open(const std::string& prefix);
void digest_close();
void digest_case(const std::string& name);
void digest_bytes(VectorLevel level, const std::string& what, const void* data, size_t size);
void digest_doubles(VectorLevel level, const std::string& what, const double* values, size_t n);

// ---- reader ---------------------------------------------------------------

// Letters of a sequence file: the first piece (through its first newline when
// that lies within 1,023 bytes, else 1,023 bytes) dropped, then every member
// of the 30-letter alphabet, upper-cased.
std::string reference_letters(const std::string& bytes);

struct LoadOutcome {
    SequenceStatus count_status = sequence_ok;
    SequenceStatus load_status = sequence_ok;
    int32_t length = -1;
    std::string letters;  // valid when both statuses are ok
};

// Runs both passes on path at one level, checking everything that must hold
// of the result whatever the file (count == stored, upper-case members,
// sentinels, no file descriptor left open). Label names the case.
LoadOutcome load_and_check(const std::string& path, VectorLevel level, const std::string& label);

// Expectation for one file: either the letters, or a failing status of the
// counting pass.
void expect_file(const std::string& path, const std::string& expected_letters,
                 const std::string& label);
void expect_file_status(const std::string& path, SequenceStatus expected, const std::string& label);

// The alphabet's tables, byte by byte.
void check_alphabet(const std::string& label);

// ---- measures -------------------------------------------------------------

// A complete GC index of genome, taken and counted in one go.
bool build_gc_index(GcIndex* index, const GenomeSequence* genome, VectorLevel level);

// A genome buffer built in memory: '-' + letters + NUL, in an allocation of
// exactly length + 2 bytes, so that a read past either end is caught.
struct OwnedGenome {
    GenomeSequence genome{nullptr, 0};
    explicit OwnedGenome(const std::string& letters);
    ~OwnedGenome();
    OwnedGenome(const OwnedGenome&) = delete;
    OwnedGenome& operator=(const OwnedGenome&) = delete;
};

struct MeasureOptions {
    // How many probes get their two ends re-derived with the library's
    // find_cut (the scans can be long on a sequence with few sites).
    size_t find_cut_probes = SIZE_MAX;
    // Skip find_cut comparisons whose scan would exceed this many positions.
    int64_t find_cut_max_scan = INT64_MAX;
    // Random windows and random find_cut calls checked directly.
    size_t random_windows = 200;
    size_t random_scans = 200;
    uint64_t seed = 1;
    // Parse the sites as IUPAC sites (parse_iupac_site_patterns), and check
    // the fragments against the same call with every concrete expansion
    // of each site listed in its place (when there are not too many).
    bool iupac = false;
    size_t max_expansions = 8192;  // in all; more skips the comparison
};

// Runs probe_windows_gc one flank at a time (flanks 0, 150,000, 500,000 and a few small ones, in
// input order and in a shuffled order), window_gc, the site parse,
// order_probes_by_centre, fragment_measures and find_cut at every runnable
// level and compares all of it with reference code.
void check_measures(const GenomeSequence* genome, const std::vector<std::string>& sites,
                    const std::vector<int32_t>& start, const std::vector<int32_t>& end,
                    const std::string& label, const MeasureOptions& options = MeasureOptions());

// ---- the records walk ---------------------------------------------------------

// What measure_records gives for the named records of path: the probes of
// record j are start/end[bounds[j]..bounds[j + 1]); the window of each flank
// (by default gc_probe, gc_150kb and gc_500kb), then fragment_gc, follow each
// other in gc.
struct WalkOutcome {
    RecordsFailure failure = records_ok;
    TwoBitFailure twobit_failure = twobit_ok;
    int64_t failure_record = 0;
    int64_t names_met = 0;
    std::vector<double> gc, letters;
    std::vector<int32_t> length;
};

WalkOutcome walk_records(const std::string& path, const std::vector<std::string>& names,
                         const std::vector<int32_t>& bounds, const std::vector<int32_t>& start,
                         const std::vector<int32_t>& end, const std::vector<std::string>& sites,
                         const std::vector<int32_t>& flanks = {0, 150000, 500000},
                         int32_t min_bases = 1);

// ---- fuzz entry points (also replayed by the sanitizer driver) -------------

void fuzz_reader_input(const uint8_t* data, size_t size);
void fuzz_fragments_input(const uint8_t* data, size_t size);
void fuzz_twobit_input(const uint8_t* data, size_t size);

// ---- .2bit files (fuzz_twobit.cpp) --------------------------------------------

// A sound .2bit file of the named records (A, C, G, T, N in either case): N
// runs become N blocks, lower-case runs mask blocks.
std::string twobit_file_bytes(const std::vector<std::string>& names,
                              const std::vector<std::string>& records, int version,
                              bool big_endian);
// Reads the file at path (holding bytes) with the native reader at every
// level and through the records walk, against a literal reading of bytes.
void check_twobit_file(const std::string& path, const std::string& bytes, const std::string& label);

// Small deterministic generator (xorshift64) for the harnesses' random cases.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    int64_t range(int64_t lo, int64_t hi) {  // inclusive
        return lo + (int64_t)(next() % (uint64_t)(hi - lo + 1));
    }
};


#endif
