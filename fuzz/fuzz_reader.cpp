// Fuzz target: any bytes as a sequence file. The bytes are read as a plain
// file and, gzip-compressed with zlib, as a one-member and a two-member gzip
// file; the loaded letters must be exactly those of the reference filter, and
// the buffer must hold its sentinels, with nothing left open.
#include "checks.h"

#include <cstdio>
#include <cstdlib>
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
    }

    std::string gz = gzip_bytes(bytes.data(), bytes.size(), 6);
    write_file(files.gz, gz.data(), gz.size());
    expect_file(files.gz, expected, "fuzz gzip");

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
