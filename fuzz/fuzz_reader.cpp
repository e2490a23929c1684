// Fuzz target: any bytes as a sequence file. The bytes are read as a plain
// file and, gzip-compressed with zlib, as a one-member and a two-member gzip
// file; the loaded letters must be exactly those of the reference filter, and
// the buffer must hold its sentinels, with nothing left open. Read as a file
// of records, plain and gzip, every record must hold the letters of its
// lines, and a malformed file must fail as a line-by-line reading says.
#include "checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct TempFiles {
    std::string plain = temp_path(".fa");
    std::string gz = temp_path(".fa.gz");
    std::string gz_split = temp_path(".fa.gz");
    ~TempFiles() {
        std::remove(plain.c_str());
        std::remove(gz.c_str());
        std::remove(gz_split.c_str());
    }
};

// The records of a FASTA text as a line-by-line reading sees them, and the
// first failure the walker must report.
struct ReferenceRecords {
    std::vector<std::string> names;
    std::vector<int64_t> letters;
    RecordsFailure failure = records_ok;
    int64_t failure_record = 0;
};

bool reference_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == 0;
}

ReferenceRecords reference_records(const std::string& bytes) {
    ReferenceRecords r;
    const std::string members = "ACGTNRYMSKWBDHVacgtnrymskwbdhv";
    bool in_record = false, has_lines = false;
    // A UTF-8 byte-order mark before the first header line is no text.
    size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) end = bytes.size();
        const std::string line = bytes.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '>') {
            if (in_record && !has_lines) {
                r.failure = records_no_lines;
                r.failure_record = (int64_t)r.names.size();
                return r;
            }
            size_t k = 1;
            while (k < line.size() && !reference_blank((unsigned char)line[k])) ++k;
            r.names.push_back(line.substr(1, k - 1));
            r.letters.push_back(0);
            // A NUL where the name would end would cut it short unseen.
            if (k < line.size() && line[k] == 0) {
                r.failure = records_nul_name;
                r.failure_record = (int64_t)r.names.size();
                return r;
            }
            if (k == 1) {
                r.failure = records_empty_name;
                r.failure_record = (int64_t)r.names.size();
                return r;
            }
            in_record = true;
            has_lines = false;
            continue;
        }
        bool text = false;
        int64_t letters = 0;
        for (unsigned char c : line) {
            text = text || !reference_blank(c);
            letters += members.find((char)c) != std::string::npos && c != 0;
        }
        if (!in_record && text) {
            r.failure = records_text_before;
            return r;
        }
        has_lines = has_lines || text;
        if (in_record) r.letters.back() += letters;
    }
    if (!in_record) {
        r.failure = records_no_header;
    } else if (!has_lines) {
        r.failure = records_no_lines;
        r.failure_record = (int64_t)r.names.size();
    }
    return r;
}

// Walks the file as measure_genome() does, one probe on each distinct record
// name, and compares the outcome and every record's letters with the
// reference; nothing may stay open.
void check_records(const std::string& path, const std::string& bytes, const char* label) {
    const ReferenceRecords want = reference_records(bytes);
    std::vector<std::string> names;
    for (const std::string& name : want.names) {
        bool seen = false;
        for (const std::string& n : names) seen = seen || n == name;
        if (!seen && !name.empty()) names.push_back(name);
    }
    const int32_t k = (int32_t)names.size();
    std::vector<int32_t> bounds(k + 1), start(k, 1), end(k, 2);
    for (int32_t j = 0; j <= k; ++j) bounds[j] = j;
    // The probe span and four flanks, one repeated (its column must equal
    // the first's) and one past any record (the record's whole GC); the
    // kernels are those the environment selects (BRANTOC_PORTABLE).
    const std::vector<int32_t> flanks = {0, 3, INT32_MAX, 3, 150000};
    const int32_t min_bases = bytes.empty() ? 1 : (int32_t)((unsigned char)bytes[0] % 4);
    const int before = open_fd_count();
    const WalkOutcome got =
        walk_records(path, names, bounds, start, end, {"A|AGCTT", "|GATC"}, flanks, min_bases);
    CHECK(got.failure == want.failure, label, "records failure %d, expected %d", (int)got.failure,
          (int)want.failure);
    if (want.failure == records_no_lines || want.failure == records_empty_name ||
        want.failure == records_nul_name) {
        CHECK(got.failure_record == want.failure_record, label,
              "failure at record %lld, expected %lld", (long long)got.failure_record,
              (long long)want.failure_record);
    }
    if (got.failure == records_ok && want.failure == records_ok) {
        CHECK(got.names_met == (int64_t)want.names.size(), label, "%lld names, expected %zu",
              (long long)got.names_met, want.names.size());
        for (int32_t j = 0; j < k; ++j) {
            size_t first = 0;
            while (want.names[first] != names[j]) ++first;
            CHECK(got.letters[j] == (double)want.letters[first], label,
                  "record '%s': %.0f letters, expected %lld", names[j].c_str(), got.letters[j],
                  (long long)want.letters[first]);
            CHECK(std::memcmp(&got.gc[(size_t)k + j], &got.gc[3 * (size_t)k + j],
                              sizeof(double)) == 0,
                  label, "record '%s': one flank, two values", names[j].c_str());
            for (int32_t c = 0; c < 5; ++c) {
                const double v = got.gc[(size_t)c * k + j];
                CHECK(std::isnan(v) || (v >= 0 && v <= 1), label,
                      "record '%s': window %d holds %.17g", names[j].c_str(), (int)c, v);
            }
        }
    }
    CHECK(open_fd_count() == before, label, "a file was left open");
}

// Reads the file as a directory entry named for one chromosome: the first
// record's name wanted, or the file's one record. A file of one record
// after a header line is R_WACA's sequence; any other file is a walk of
// records and must give the named record's letters.
void check_or_sole(const std::string& path, const std::string& bytes, const char* label) {
    const ReferenceRecords want = reference_records(bytes);
    if (want.failure != records_ok || want.names.empty()) return;
    const size_t mark = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const bool sole = want.names.size() == 1 && bytes.size() > mark && bytes[mark] == '>';
    const std::string& name = want.names[0];
    const char* names[1] = {name.c_str()};
    int32_t bounds[2] = {0, 1}, start = 1, end = 2, length = 0;
    double gc[4] = {0, 0, 0, 0}, letters = 0;
    const char* sites[1] = {"A|AGCTT"};
    const int before = open_fd_count();
    RecordsWork work;
    records_work_init(&work);
    work.alphabet = alphabet_new("ACGTNRYMSKWBDHV", 15);
    CHECK(parse_site_patterns(&work.fragments, sites, 1), label, "site patterns");
    RecordsRequest request{};
    request.path = path.c_str();
    request.or_sole = true;
    request.record_count = 1;
    request.record_names = names;
    request.probe_bounds = bounds;
    request.probe_start = &start;
    request.probe_end = &end;
    const int32_t flanks[3] = {0, 150000, 500000};
    double* const window_out[3] = {gc, gc + 1, gc + 2};
    request.out = ProbeOutputs{{3, flanks, window_out, 1, nullptr}, gc + 3, &length};
    request.record_letters = &letters;
    measure_records(&request, &work);
    const double expected =
        sole ? (double)reference_letters(bytes).size() : (double)want.letters[0];
    CHECK(work.failure == records_ok, label, "or_sole: failure %d", (int)work.failure);
    CHECK(letters == expected, label, "or_sole: %.0f letters, expected %.0f", letters, expected);
    CHECK(work.names.count == (int64_t)want.names.size(), label, "or_sole: %lld names, expected %zu",
          (long long)work.names.count, want.names.size());
    records_work_free(&work);
    CHECK(open_fd_count() == before, label, "or_sole: a file was left open");
}

}  // namespace

void fuzz_reader_input(const uint8_t* data, size_t size) {
    static TempFiles files;
    std::string bytes((const char*)data, size);
    std::string expected = reference_letters(bytes);

    // A plain file that happens to begin with the gzip magic is read as gzip:
    // then only the invariants checked by load_and_check apply.
    bool gzip_magic = size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
    write_file(files.plain, bytes.data(), bytes.size());
    if (gzip_magic) {
        for (VectorLevel level : runnable_levels()) load_and_check(files.plain, level, "fuzz plain (gzip magic)");
    } else {
        expect_file(files.plain, expected, "fuzz plain");
        check_records(files.plain, bytes, "fuzz plain records");
        check_or_sole(files.plain, bytes, "fuzz plain or_sole");
    }

    std::string gz = gzip_bytes(bytes.data(), bytes.size(), 6);
    write_file(files.gz, gz.data(), gz.size());
    expect_file(files.gz, expected, "fuzz gzip");
    check_records(files.gz, bytes, "fuzz gzip records");
    check_or_sole(files.gz, bytes, "fuzz gzip or_sole");

    std::string split = gzip_bytes(bytes.data(), bytes.size(), 1, size / 3);
    write_file(files.gz_split, split.data(), split.size());
    expect_file(files.gz_split, expected, "fuzz gzip two members");

    // The same gzip stream cut short must fail, or at worst load a prefix of
    // the letters, never crash.
    if (gz.size() > 20) {
        size_t cut = 10 + (size % (gz.size() - 18));
        write_file(files.gz_split, gz.data(), cut);
        for (VectorLevel level : runnable_levels()) {
            LoadOutcome o = load_and_check(files.gz_split, level, "fuzz gzip truncated");
            if (o.count_status == sequence_ok) {
                CHECK(expected.compare(0, o.letters.size(), o.letters) == 0, "fuzz gzip truncated",
                      "truncated stream loaded letters that are not a prefix");
            }
        }
    }
}

#ifndef BRANTOC_NO_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long before = check_failures;
    fuzz_reader_input(data, size);
    if (check_failures != before) std::abort();
    return 0;
}
#endif
