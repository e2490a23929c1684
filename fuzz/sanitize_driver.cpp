// Sanitizer driver: runs the native library's readers (FASTA and .2bit) and measures, built with
// AddressSanitizer and UndefinedBehaviorSanitizer and a stand-in host progress
// check, over the bundled genomes, the fuzz seed corpus and a table of edge
// inputs, comparing everything with the reference code in checks.cpp.
//
//   sanitize_driver [--genome FILE]... [--corpus-reader DIR] [--corpus-fragments DIR]
//                   [--corpus-twobit DIR] [--digest PREFIX] [--quick 1]
//
// A genome file may be plain or gzip. --digest writes a hash of every result
// to PREFIX.<vector level> (see checks.h), to compare runs on other
// platforms; --quick 1 leaves out the one case that inflates two gigabytes.
// The same source builds for Windows (MinGW-w64) and Linux on ARM.
//
// Prints one line per failed case and closes with "sanitize: N passed, M failed".
#include "checks.h"
#include "deflate.h"
#include "platform.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#endif

#ifndef __has_feature
// GCC may lack this macro, and an unknown function-like name inside #if is a syntax error there.
// Defining it as 0 lets the next test parse, and such compilers are then recognised by
// __SANITIZE_ADDRESS__ alone.
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#if defined(__has_include)
#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
// Set only in an AddressSanitizer build whose toolchain ships the leak checker's header. Each leak
// check in the driver is guarded by it, so other builds run the same cases without asking about
// leaks.
#define DRIVER_HAS_LSAN 1
#endif
#endif
#endif

namespace {

// These count cases, not single checks: a case with a hundred failed checks adds one to failed.
// main prints both and takes its exit status from failed.
int passed = 0, failed = 0;
// Paths that main removes after the last case. They have to stay in place until then, because a
// case may write a file that is opened again by a later lambda or loop.
std::vector<std::string> scratch_files;

// A case that runs on one platform only (compared = false) writes no digest
// lines, so that the digests of all platforms hold the same cases.
void run_case(const std::string& name, const std::function<void()>& body, bool compared = true) {
    // check_failures is a running total over the whole program, so a case is judged by the
    // difference across its body. The body reports through CHECK or check_fail and returns
    // nothing.
    long before = check_failures;
    digest_case(compared ? name : std::string());
    auto began = std::chrono::steady_clock::now();
    body();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Timing goes to stderr and never into the digest, since it differs from run to run even when
    // every result is the same.
    if (seconds > 2) std::fprintf(stderr, "slow case (%.1f s): %s\n", seconds, name.c_str());
    if (check_failures == before) {
        ++passed;
    } else {
        ++failed;
        std::fprintf(stderr, "case failed: %s\n", name.c_str());
    }
}

// Only picks the path and registers it for removal. Whether a file is made there is up to the
// caller; main ignores the result of removing it, so a path that was never written does no harm.
std::string scratch(const char* suffix) {
    std::string path = temp_path(suffix);
    scratch_files.push_back(path);
    return path;
}

std::string scratch_with(const std::string& bytes, const char* suffix) {
    std::string path = scratch(suffix);
    // A case without its input file would say nothing about the code under test, so the whole run
    // stops. Status 2 keeps this apart from status 1, which means that cases failed.
    if (!write_file(path, bytes.data(), bytes.size())) {
        std::perror(path.c_str());
        std::exit(2);
    }
    return path;
}


// The same seed gives the same letters on every platform, which the digests rely on. A letter
// repeated in set is drawn more often: "ACGTACGTN" gives N about once in nine letters. set must
// not be empty, since its length is the divisor below.
std::string random_letters(size_t n, const char* set, uint64_t seed) {
    Rng rng(seed);
    size_t k = std::strlen(set);
    std::string s(n, 'A');
    for (char& c : s) c = set[rng.next() % k];
    return s;
}

std::string random_bytes(size_t n, uint64_t seed) {
    Rng rng(seed);
    std::string s(n, '\0');
    // Takes bits 32 to 39 of each draw, so all 256 byte values can occur, NUL included. Callers
    // must therefore use the string's size and never treat it as a C string.
    for (char& c : s) c = (char)(rng.next() >> 32);
    return s;
}

// Every line gets the line end, a short last one too: five letters at width 2 give lines of 2, 2
// and 1. Empty letters give empty text. width must be above zero or the loop never advances.
std::string lines_of(const std::string& letters, size_t width, const char* eol = "\n") {
    std::string out;
    for (size_t i = 0; i < letters.size(); i += width) {
        out.append(letters, i, width);
        out.append(eol);
    }
    return out;
}

// Text of runs of letters (lengths drawn from min_run..max_run) separated by
// stretches of non-letters (1..max_gap bytes: line ends, blanks, digits, high
// bytes), after a header line: the shapes a block loader meets, from regular
// lines to ragged ones.
std::string ragged_text(size_t size, int min_run, int max_run, int max_gap, uint64_t seed) {
    // The draws below use the fixed moduli 30 and 10, the number of characters in these two arrays
    // without the closing NUL. Changing either string means changing its modulus with it, or the
    // draw leaves letters out or reads past the end.
    static const char letters[] = "ACGTacgtNnRYMSKWBDHVrymskwbdhv";
    static const char junk[] = "\n\r\n \t0>*\x01\xff";
    Rng rng(seed);
    std::string out = ">ragged\n";
    // size is a lower bound: the last run and gap are finished even when they pass it. With
    // min_run 0 a run may be empty, and then two gaps join into one longer than max_gap.
    while (out.size() < size) {
        int64_t run = rng.range(min_run, max_run);
        for (int64_t k = 0; k < run; ++k) out.push_back(letters[rng.next() % 30]);
        int64_t gap = rng.range(1, max_gap);
        for (int64_t k = 0; k < gap; ++k) out.push_back(junk[rng.next() % 10]);
    }
    return out;
}

// ---- the reader -------------------------------------------------------------

struct ReaderCase {
    const char* name;
    std::string bytes;
};

std::vector<ReaderCase> reader_cases() {
    // The length is passed because the constructor from a C string would stop at the first NUL. 18
    // takes in the 17 characters written and the literal's own closing NUL, so this text also ends
    // in a NUL after its last line end.
    std::string nul_lines(">h\nAC\0GT\0\0nn\nA\0c\n", 18);
    std::string nul_header(">h\0\0ACGT\nGG\n", 12);
    std::string binary = random_bytes(3u << 20, 11);
    binary[0] = '>';  // not the gzip magic
    std::string high;
    // Each of these bytes has its top bit set and is negative where char is signed. A table
    // look-up that does not go through unsigned char would then index before the table.
    for (int b = 128; b < 256; ++b) high.push_back((char)b);
    // The sizes sit on edges. The "block-sized" text is 3 header bytes and 262,141 letters,
    // 262,144 bytes in all, and the next case is one byte longer. 1,000,081 letters in lines of 80
    // leave a last line of a single letter. Headers are built from H and A, which are in the
    // alphabet, so a header byte taken for sequence changes the result.
    return {
        {"empty file", ""},
        {"header only", ">chr1 test\n"},
        {"header only, no newline", ">chr1 test"},
        {"single newline", "\n"},
        {"basic", ">h\nACGT\nTTGA\n"},
        {"CRLF lines", lines_of(random_letters(5000, "ACGTN", 1), 60, "\r\n").insert(0, ">h\r\n")},
        {"every member and non-members", ">h\nacgtnrymskwbdhv ACGTNRYMSKWBDHV uU0123-*.\tXZxz\n"},
        {"NUL bytes inside lines", nul_lines},
        {"NUL bytes in the header", nul_header},
        {"header of 1,022 characters", std::string(1022, 'H') + "\nACGTACGT\n"},
        {"header of 1,023 characters", std::string(1023, 'H') + "\nACGTACGT\n"},
        {"header of 1,024 letters", std::string(1024, 'A') + "\nCC\n"},
        {"header of 5,000 letters, no newline", std::string(5000, 'A')},
        {"10 MB single line", random_letters(10u << 20, "ACGTacgtN", 2)},
        {"binary garbage", binary},
        {"bytes 128-255 between letters", ">h\n" + high + "ACG" + high + "T\n"},
        {"one letter per line", ">h\n" + lines_of(random_letters(200000, "ACGT", 3), 1)},
        {"empty lines", ">h\n\n\n\nAC\n\n\nGT\n\n"},
        {"lines of 1,023 characters", ">h\n" + lines_of(random_letters(3069, "ACGT", 4), 1023)},
        {"80-letter lines past 1,000,000 letters", ">h\n" + lines_of(random_letters(1000081, "ACGT", 5), 80)},
        {"last line without newline", ">h\nACGT\nGGC"},
        {"byte 0x1A inside a line", ">h\nACGT\x1aGGCC\r\nTT\x1a\x1a\nA\n"},
        {"two records", ">a\nACGT\n>b name\nGGCC\n"},
        {"lower case stretches", ">h\n" + lines_of(random_letters(70000, "acgtACGTnN", 6), 70)},
        {"block-sized file", std::string(">h\n") + random_letters((1u << 18) - 3, "ACGT", 7)},
        {"block plus one", std::string(">h\n") + random_letters((1u << 18) - 2, "ACGT", 8)},
        {"ragged lines of 0-200 letters", ragged_text(1u << 20, 0, 200, 3, 13)},
        {"lines of 50-52 letters", ragged_text(1u << 20, 50, 52, 2, 14)},
        {"runs of 0-4 letters", ragged_text(300000, 0, 4, 2, 15)},
        {"runs of 1-130 letters, gaps up to 70", ragged_text(1u << 20, 1, 130, 70, 16)},
    };
}

// BGZF as bgzip writes it: members of at most chunk bytes of text, each
// with the "BC" extra field that gives its size, then the empty end member.
std::string bgzf_bytes(const std::string& text, size_t chunk) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += chunk) {
        // Each member is compressed on its own, so it can be inflated without the ones before it,
        // which is what lets workers share the file. The code below relies on a plain 10-byte
        // header with no optional fields.
        std::string m = gzip_bytes(text.data() + at, std::min(chunk, text.size() - at), 6);
        // The stored value is the whole member's size less one, and it counts the 8 bytes about to
        // be inserted: a 100-byte member becomes 108 bytes and stores 107. It must fit 16 bits, so
        // chunk has to leave room for text that does not compress.
        const size_t size = m.size() + 8 - 1;
        const char extra[8] = {6, 0, 'B', 'C', 2, 0, (char)(size & 255), (char)(size >> 8)};
        // Sets the header flag that announces an extra field. Without it a decoder would take the
        // eight inserted bytes for the start of the compressed data.
        m[3] = 4;
        out += m.substr(0, 10) + std::string(extra, 8) + m.substr(10);
    }
    // The loop above makes a member only where there is text, so the closing empty member is added
    // by hand. Its 28 bytes are what the cut cases in reader_tests subtract to get back to the
    // last member with text.
    static const unsigned char end[28] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43,
                                          2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    out.append((const char*)end, sizeof end);
    return out;
}

// Every block the reader gives for the file, decoded on `threads` workers
// (1: by the reader itself), and how the reading ends.
std::string reader_blocks(const std::string& path, int32_t threads) {
    SequenceReader r;
    reader_init(&r);
    std::string seen;
    if (reader_open(&r, path.c_str()) != sequence_ok) {
        // The reader is closed after a failed open as well, so whatever the open took before
        // failing is given back.
        reader_close(&r);
        return "not opened";
    }
    // A failed start is written into the result instead of being ignored. The text then differs
    // from the single decoder's and the comparison fails, where a silent fall back to one decoder
    // would have passed.
    if (threads > 1 && !reader_start_threads(&r, threads)) seen = "no threads ";
    for (;;) {
        const long got = reader_next(&r);
        // The count is recorded before it is tested, so the value that ended the loop is part of
        // the result: 0 and a negative count give different strings. Block sizes count too, so the
        // same bytes split in other places do not compare equal.
        seen += "[" + std::to_string(got) + "]";
        if (got <= 0) break;
        seen.append((const char*)r.block, (size_t)got);
    }
    seen += " os_error " + std::to_string(r.os_error);
    reader_close(&r);
    return seen;
}

void reader_tests(bool quick) {
    run_case("alphabet tables", [] { check_alphabet("alphabet"); });
    for (const ReaderCase& c : reader_cases()) {
        // Computed once from the uncompressed bytes and captured by the three cases below: packing
        // the text must not change the letters read from it.
        std::string expected = reference_letters(c.bytes);
        run_case(std::string("reader: ") + c.name, [&] {
            expect_file(scratch_with(c.bytes, ".fa"), expected, std::string(c.name) + " (plain)");
        });
        run_case(std::string("reader gzip: ") + c.name, [&] {
            std::string gz = gzip_bytes(c.bytes.data(), c.bytes.size(), 6);
            expect_file(scratch_with(gz, ".fa.gz"), expected, std::string(c.name) + " (gzip)");
        });
        run_case(std::string("reader multi-member gzip: ") + c.name, [&] {
            // An empty member stands before and after the text's own data, each at another
            // compression level. The reader has to go on past a member that yields no bytes, and
            // must not take it for the end of the file.
            std::string gz = gzip_bytes("", 0, 1) +
                             gzip_bytes(c.bytes.data(), c.bytes.size(), 1, c.bytes.size() / 2) +
                             gzip_bytes("", 0, 9);
            expect_file(scratch_with(gz, ".gz"), expected, std::string(c.name) + " (gzip members)");
        });
    }

    run_case("missing path", [] {
        expect_file_status("/nonexistent/brantoc/none.fa", sequence_cannot_open, "missing path");
    });
    run_case("empty path", [] { expect_file_status("", sequence_cannot_open, "empty path"); });
    run_case("directory", [] {
#ifdef _WIN32
        // The path may already be taken by a file, and _mkdir fails on an existing name, so it is
        // cleared first. Setup failures abort, because they say nothing about the reader.
        std::string dir = scratch("");
        std::remove(dir.c_str());
        if (_mkdir(dir.c_str()) != 0) std::abort();
        expect_file_status(dir, sequence_cannot_open, "directory");
        _rmdir(dir.c_str());
#else
        char dir[] = "/tmp/brantoc-dir-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        expect_file_status(dir, sequence_cannot_open, "directory");
        rmdir(dir);
#endif
    });
    // Only regular files are read: anything else cannot promise the same
    // bytes to both passes, and a FIFO would block the open.
#ifdef _WIN32
    run_case("null device", [] { expect_file_status("NUL", sequence_not_regular, "null device"); });
#else
    run_case("null device", [] { expect_file_status("/dev/null", sequence_not_regular, "null device"); });
    // Left out of the digests, because the Windows branch has no such case. The pipe gets a
    // directory of its own from mkdtemp, so its name cannot collide; both are removed here and not
    // through scratch_files.
    run_case("FIFO", [] {
        char dir[] = "/tmp/brantoc-fifo-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        std::string fifo = std::string(dir) + "/pipe";
        if (mkfifo(fifo.c_str(), 0600) != 0) std::abort();
        expect_file_status(fifo.c_str(), sequence_not_regular, "FIFO");
        unlink(fifo.c_str());
        rmdir(dir);
    }, false);
#endif

    // The platform calls on their own: a positional read leaves the position
    // where it was, a mapping holds the file's bytes and outlives the
    // descriptor, aligned blocks are aligned.
    run_case("platform calls", [] {
        const char* l = "platform calls";
        std::string bytes = random_bytes(300000, 17);
        std::string path = scratch_with(bytes, ".bin");
        int fd = -1, error = 0;
        int64_t size = 0;
        CHECK(platform_open_regular(path.c_str(), &fd, &size, &error) == platform_open_ok, l,
              "open: error %d", error);
        // The checks below all use this descriptor, so without one the case ends here with a
        // single clear failure.
        if (fd < 0) return;
        CHECK(size == (int64_t)bytes.size(), l, "size %lld", (long long)size);
        char head[10];
        // The first of two sequential reads. It leaves the position at 10; the positional reads at
        // 123,456 and near the end come next, and the second sequential read must then return
        // bytes 10 to 19.
        CHECK(platform_read(fd, head, 10, &error) == 10 && std::memcmp(head, bytes.data(), 10) == 0, l,
              "first read");
        std::string part(5000, '\0');
        CHECK(platform_pread(fd, &part[0], part.size(), 123456, &error) == 5000 &&
                  part == bytes.substr(123456, 5000), l, "positional read");
        // Asks for 5,000 bytes where only 100 are left, at offset 299,900, and must get a short
        // count and no error. Only the first 100 bytes are compared, since the rest of part still
        // holds the read before.
        CHECK(platform_pread(fd, &part[0], part.size(), size - 100, &error) == 100 &&
                  part.compare(0, 100, bytes, bytes.size() - 100, 100) == 0, l,
              "positional read at the end");
        CHECK(platform_read(fd, head, 10, &error) == 10 && std::memcmp(head, bytes.data() + 10, 10) == 0,
              l, "the read after positional reads does not go on from the first read");
        platform_close(fd);

        std::string empty = scratch_with("", ".bin");
        // An empty regular file opens normally and reports size 0, and reading it gives 0 bytes at
        // once. Callers can therefore tell an empty file from a failed open.
        CHECK(platform_open_regular(empty.c_str(), &fd, &size, &error) == platform_open_ok && size == 0, l,
              "empty file");
        if (fd >= 0) {
            char byte;
            CHECK(platform_read(fd, &byte, 1, &error) == 0, l, "read at the end of an empty file");
            platform_close(fd);
        }
        for (size_t alignment : {size_t(64), size_t(1) << 21}) {
            // The size is deliberately no multiple of the alignment (197 bytes for 64), a request
            // that some aligned allocators refuse unless it is rounded up. Filling the whole block
            // afterwards lets AddressSanitizer report one that is shorter than asked.
            void* p = platform_aligned_alloc(3 * alignment + 5, alignment);
            CHECK(p && (uintptr_t)p % alignment == 0, l, "block aligned to %zu", alignment);
            if (p) std::memset(p, 1, 3 * alignment + 5);
            platform_aligned_free(p);
        }
    });

    // A gzip stream that holds the bytes 0x1A and CR LF, which a file opened
    // in Windows' text mode would end at or rewrite.
    run_case("gzip stream holding 0x1A and CR LF", [] {
        // Whether a compressed stream holds a given byte pair depends on its text, so texts from
        // successive seeds are packed until one has both. The check after the loop keeps the case
        // from passing on a stream that would prove nothing.
        std::string text, gz;
        bool found = false;
        for (uint64_t seed = 1; seed < 200 && !found; ++seed) {
            text = ">ctrl-z\r\n" + lines_of(random_letters(3000, "ACGTN", 70 + seed), 60, "\r\n");
            gz = gzip_bytes(text.data(), text.size(), 6);
            found = gz.find('\x1a') != std::string::npos && gz.find("\r\n") != std::string::npos;
        }
        CHECK(found, "gzip 0x1A", "no stream with both bytes");
        expect_file(scratch_with(gz, ".fa.gz"), reference_letters(text), "gzip stream holding 0x1A and CR LF");
    });

    // A damaged gzip stream is an error, whatever point it is cut at.
    std::string text = ">t\n" + lines_of(random_letters(400000, "ACGTN", 9), 60);
    std::string gz = gzip_bytes(text.data(), text.size(), 6);
    // The cuts follow the gzip layout. All of them keep the two magic bytes, so the file is still
    // recognised as gzip. 5 and 9 end inside the 10-byte header and 10 just after it. The trailer
    // is 8 bytes, checksum then length: size - 9 loses the last byte of data, size - 8 the whole
    // trailer, size - 4 the length alone.
    const size_t cuts[] = {2, 5, 9, 10, 11, 20, 4096, gz.size() / 2, gz.size() - 9, gz.size() - 8,
                           gz.size() - 4, gz.size() - 1};
    for (size_t cut : cuts) {
        run_case("truncated gzip at " + std::to_string(cut), [&] {
            expect_file_status(scratch_with(gz.substr(0, cut), ".fa.gz"), sequence_read_failed,
                               "truncated gzip at " + std::to_string(cut));
        });
    }
    run_case("corrupt gzip", [&] {
        std::string bad = gz;
        // Exclusive or with a value other than zero always changes the byte, so the damage is
        // certain whatever the compressor put there.
        bad[bad.size() / 2] = (char)(bad[bad.size() / 2] ^ 0x55);
        expect_file_status(scratch_with(bad, ".fa.gz"), sequence_read_failed, "corrupt gzip");
    });
    run_case("gzip magic, then garbage", [] {
        expect_file_status(scratch_with(std::string("\x1f\x8b") + random_bytes(5000, 12), ".fa"),
                           sequence_read_failed, "gzip magic then garbage");
    });

    // gzip decoded on worker threads: every block and the way the file ends
    // are those of one decoder, for a single stream, BGZF members, and
    // either of them cut, damaged or followed by other bytes.
    {
        std::string big = ">p\n" + lines_of(random_letters(1500000, "ACGTN", 31), 60);
        // The text is 1,525,003 bytes, so at 65,280 a member it makes 24 members and the empty end
        // member: enough for four workers to have several in hand at once.
        std::string members = bgzf_bytes(big, 65280);
        std::string single = gzip_bytes(big.data(), big.size(), 6);
        std::string damaged = members;
        damaged[members.size() / 3] = (char)(damaged[members.size() / 3] ^ 0x21);
        // Cutting 28 + 5 bytes drops the end member and the last 5 bytes of the member before it,
        // so that member lacks most of its 8-byte trailer. "one stream cut" does the same to a
        // single stream with 3 bytes. The mixed inputs make the decoding change its way of working
        // in the middle of a file.
        const std::pair<const char*, std::string> inputs[] = {
            {"one stream", single},
            {"BGZF members", members},
            {"BGZF cut in a member", members.substr(0, members.size() / 2)},
            {"BGZF cut in a header", members.substr(0, members.size() - 28 - 5)},
            {"BGZF damaged in a member", damaged},
            {"BGZF then a plain member", members + single},
            {"a plain member then BGZF", single + members},
            {"BGZF then NUL padding", members + std::string(40, '\0')},
            {"BGZF then text", members + ">more\nACGT\n"},
            {"one stream cut", single.substr(0, single.size() - 3)},
        };
        for (const auto& input : inputs) {
            run_case(std::string("threaded gzip: ") + input.first, [&] {
                const std::string path = scratch_with(input.second, ".fa.gz");
                // The single decoder is the reference, also for damaged input. What is asked of
                // the threads is the same blocks before the damage and the same ending, not that
                // the file can be read.
                const std::string one = reader_blocks(path, 1);
                for (int32_t threads : {2, 4}) {
                    CHECK(reader_blocks(path, threads) == one, input.first,
                          "%d threads give other blocks than one decoder", (int)threads);
                }
                // Closed part way: the workers are stopped and joined.
                SequenceReader r;
                reader_init(&r);
                CHECK(reader_open(&r, path.c_str()) == sequence_ok, input.first, "open");
                // Workers are started after the open and before the first block. One block is then
                // taken and the reader closed with most of the file unread, so the close meets
                // workers that are still busy or waiting.
                CHECK(reader_start_threads(&r, 4), input.first, "threads not started");
                reader_next(&r);
                reader_close(&r);
            });
        }
    }

    // More letters than a 32-bit length allows: 33 gzip members of 64 MiB each.
    if (!quick) run_case("too many letters (gzip members)", [] {
        // 33 members of 67,108,864 letters make 2,214,592,512, above the 32-bit limit of
        // 2,147,483,647. One member is compressed once and its bytes repeated, since gzip members
        // placed one after another are read as one text.
        std::string block(64u << 20, 'A');
        std::string member = gzip_bytes(block.data(), block.size(), 9);
        std::string bomb = gzip_bytes(">big\n", 5, 9);
        for (int k = 0; k < 33; ++k) bomb += member;
        // Two gigabytes to inflate: once, at the fastest level.
        std::string path = scratch_with(bomb, ".fa.gz");
        LoadOutcome o = load_and_check(path, runnable_levels().back(), "too many letters");
        CHECK(o.count_status == sequence_too_long, "too many letters", "count status %d",
              (int)o.count_status);
    });

    // A genome buffer that cannot be had: tools/sanitize.sh caps single
    // allocations (max_allocation_size_mb) and lets them fail with null.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Both options are needed. Without the cap the two-gigabyte request may well succeed, and
    // without the second option AddressSanitizer ends the process instead of returning null.
    if (asan && std::strstr(asan, "max_allocation_size_mb") && std::strstr(asan, "allocator_may_return_null=1")) {
        run_case("genome buffer allocation fails", [] {
            std::string path = scratch_with(">h\nACGT\n", ".fa");
            for (VectorLevel level : runnable_levels()) {
                NucleotideAlphabet* alphabet = alphabet_new("ACGTNRYMSKWBDHV", 15);
                SequenceReader reader;
                reader_init(&reader);
                GenomeSequence genome{nullptr, 0};
                int fds = open_fd_count();
                // The letter count is given as almost 2^31 although the file has four letters.
                // load_sequence sizes the buffer from the count it is told, so the allocation is
                // what fails.
                SequenceStatus s = load_sequence(path.c_str(), INT32_MAX - 2, alphabet, level, &reader,
                                                 &genome, nullptr);
                CHECK(s == sequence_no_memory, "allocation fails", "status %d", (int)s);
                // Everything is released after the failure just as after a success, and only then
                // are the descriptors counted: a file left open on the error path shows as a
                // higher count.
                reader_close(&reader);
                genome_free(&genome);
                CHECK(open_fd_count() == fds, "allocation fails", "descriptor left open");
                alphabet_free(&alphabet);
            }
        });
    }

    // The file changes between the two passes.
    run_case("file changed between passes", [] {
        for (VectorLevel level : runnable_levels()) {
            // The file was counted at 1,000 letters. It is then rewritten with fewer, more and
            // none, so the load meets an early end, letters beyond its buffer and an empty record.
            // Each has to come back as sequence_changed.
            for (size_t now : {size_t(50), size_t(5000), size_t(0)}) {
                std::string path = scratch_with(">h\n" + random_letters(1000, "ACGT", 13), ".fa");
                NucleotideAlphabet* alphabet = alphabet_new("ACGTNRYMSKWBDHV", 15);
                SequenceReader reader;
                reader_init(&reader);
                int32_t length = 0;
                SequenceStatus s = count_sequence_letters(path.c_str(), alphabet, level, &reader, &length);
                CHECK(s == sequence_ok && length == 1000, "changed file", "count %d status %d", length, (int)s);
                // now + 3 bytes are written: the three of the header line and the letters. The
                // string is a temporary, which lives until the end of this statement and so covers
                // the write.
                write_file(path, (">h\n" + random_letters(now, "ACGT", 14)).data(), now + 3);
                GenomeSequence genome{nullptr, 0};
                reader_init(&reader);
                s = load_sequence(path.c_str(), length, alphabet, level, &reader, &genome, nullptr);
                CHECK(s == sequence_changed, "changed file", "%zu letters now: status %d", now, (int)s);
                // Letters are numbered from 1, and position 0 holds '-'. After a failed load the
                // buffer may be gone, but one that is still there must keep this byte.
                CHECK(genome.bytes == nullptr || genome.bytes[0] == '-', "changed file", "no '-' at 0");
                reader_close(&reader);
                genome_free(&genome);
                alphabet_free(&alphabet);
            }
        }
    });
}

// ---- measures ---------------------------------------------------------------

struct Probes {
    // Two columns of one table: element i of each belongs to probe i, so they are only ever
    // extended together, through add.
    std::vector<int32_t> start, end;
    void add(int64_t s, int64_t e) {
        start.push_back((int32_t)s);
        end.push_back((int32_t)e);
    }
};

Probes edge_probes(int32_t length) {
    Probes p;
    // Widened so that 2 * n and n + 10 are worked out in 64 bits. add narrows the result to 32
    // bits, so length should stay below about a thousand million.
    const int64_t n = length;
    // Besides the sequence's ends there are reversed spans, spans wholly outside and the extremes
    // of the type. For 2,000,000,000 twice, start + end is 4,000,000,000, so a centre worked out
    // in 32 bits would overflow and the undefined behaviour sanitizer would report it.
    const int64_t pairs[][2] = {
        {0, 0}, {1, 1}, {n, n}, {n + 1, n + 1}, {n - 1, n + 1}, {n, n + 1}, {n + 1, n + 2},
        {-1, 0}, {-1, -1}, {-5, 3}, {5, 1}, {n, 1}, {2 * n, 0}, {n - 3, n + 10},
        {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MAX}, {INT32_MAX, INT32_MIN},
        {INT32_MIN, 0}, {0, INT32_MAX}, {INT32_MIN + 1, INT32_MIN + 1}, {INT32_MAX - 1, INT32_MAX},
        {-1000000000, -1000000000}, {2000000000, 2000000000}, {n / 2, n / 2}, {n / 3, 2 * n / 3}};
    for (const auto& q : pairs) p.add(q[0], q[1]);
    return p;
}

Probes mixed_probes(int32_t length, size_t random_count, uint64_t seed) {
    Probes p = edge_probes(length);
    Rng rng(seed);
    for (size_t i = 0; i < random_count; ++i) {
        // Starts run from 1 to length. For an empty sequence the start is 0, which also avoids a
        // division by zero in the remainder.
        int64_t s = length > 0 ? (int64_t)(rng.next() % (uint64_t)length) + 1 : 0;
        int64_t w = (int64_t)(rng.next() % 2000);
        // A span covers at most 2,000 letters and is clipped at the last one, so these probes all
        // lie inside the sequence; the ones outside come from edge_probes.
        p.add(s, std::min<int64_t>(s + w, length));
    }
    return p;
}

// Returns one set of restriction sites as a user would type them, with '|' where the enzyme cuts.
// letters is used only by set 7, which takes a pattern from the sequence itself. Any which past
// the named cases gives the random set, so callers stay below site_set_count.
std::vector<std::string> site_sets_for(const std::string& letters, int which) {
    switch (which) {
        case 0: return {};
        case 1: return {"A|AGCTT"};
        case 2: return {"A|AGCTT", "G|AATTC", "|GATC", "CATG|", "T|TAA", "GC|GGCCGC"};
        case 3: return {"", "|", "||"};
        case 4: return {"\xc3\xa9\xff\x80 n-N", "G|AATTC", "GGNTA", "u"};
        case 5: return {"T", "c|"};
        case 6: return {"GATC", "|GATC", "GATC|", "GA|TC"};  // ties at one start: the first wins
        case 7: {  // a long pattern that occurs, and a long one that almost surely does not
            // From a third of the way in, 2,000 letters still fit when there are more than 3,000:
            // with 3,001 they start at 1,000 and end at 3,000. Shorter sequences get a plain
            // four-letter pattern. The cut goes in the middle.
            std::string hit = letters.size() > 3000 ? letters.substr(letters.size() / 3, 2000) : "ACGT";
            hit.insert(hit.size() / 2, "|");
            return {hit, random_letters(3000, "ACGT", 21), "CC|GG"};
        }
        default: {  // forty random 4-mers with cuts
            std::vector<std::string> s;
            Rng rng(31);
            for (int k = 0; k < 40; ++k) {
                std::string p = random_letters(4, "ACGT", 100 + k);
                // Five places for the cut, before the first letter up to after the last, so cuts
                // at either edge of a pattern are drawn too.
                p.insert(rng.next() % 5, "|");
                s.push_back(p);
            }
            return s;
        }
    }
}

// The seven named cases, numbers 0 included to 7, and the default. A set added above has to be
// counted here, or no loop reaches it.
const int site_set_count = 9;

// Sites with ambiguity codes, parsed as IUPAC sites; each is also checked
// against its concrete expansions.
std::vector<std::string> iupac_site_sets_for(const std::string& letters, int which) {
    switch (which) {
        case 0: return {"RCATG|Y", "C|CWWGG"};  // NspI and StyI, the array enzymes
        case 1: return {"GGCCNNNN|NGGCC"};      // SfiI: five N inside an 8-cutter
        case 2: return {"GCCNNNN|NGGC", "G|ANTC", "A|AGCTT"};
        case 3: return {"GATC", "RATC|", "|NNTC", "G|ANTC", "gaTc|"};  // ties at one start
        case 4: return {"NNNN|", "n", "NN|NNNNNN"};  // every base allowed
        case 5: return {"r-cat g|y", "", "|", "ACGT", "kmbdhv|sw"};  // junk skipped, either case
        case 6: {  // pieces of the sequence with codes in place of some bases: they occur
            std::vector<std::string> s;
            Rng rng(77);
            // The sequence must have more than 40 letters, otherwise the set is empty. from stays
            // at least 21 short of the end and width is 4 to 12, so a piece is never cut short.
            for (int k = 0; k < 6 && letters.size() > 40; ++k) {
                // one draw per statement: the order of arguments is the compiler's
                size_t from = rng.next() % (letters.size() - 20);
                size_t width = 4 + rng.next() % 9;
                std::string piece = letters.substr(from, width);
                for (char& c : piece) {
                    if (rng.next() % 3 == 0) {
                        // Row b lists the seven codes that stand for base b among others, in the
                        // order A, C, G, T. Putting one in place of its base keeps the site
                        // matching where it was taken from: G may become R, which means A or G.
                        // Letters that are already codes are left as they are.
                        static const char* const holding[4] = {"RMWDHVN", "YMSBHVN", "RSKBDVN", "YWKBDHN"};
                        int b = c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : -1;
                        if (b >= 0) c = holding[b][rng.next() % 7];
                    }
                }
                piece.insert(rng.next() % (piece.size() + 1), "|");
                s.push_back(piece);
            }
            return s;
        }
        default: {  // twenty random 5-mers with codes
            std::vector<std::string> s;
            Rng rng(41);
            for (int k = 0; k < 20; ++k) {
                // Twelve of the 23 characters are plain bases, so about half of each pattern is
                // concrete. Five N in a row would fit nearly everywhere and test little.
                std::string p = random_letters(5, "ACGTACGTACGTRYSWKMBDHVN", 300 + k);
                p.insert(rng.next() % 6, "|");
                s.push_back(p);
            }
            return s;
        }
    }
}

// Numbers 0 to 6 are the named cases and 7 the default; the loops over all sets run up to this
// count.
const int iupac_site_set_count = 8;

// On long sequences the comparison with the expansions is left to sites of
// a few expansions: a thousand patterns, swept one by one, take long under
// the sanitizers.
MeasureOptions iupac_options(MeasureOptions options, size_t max_expansions = 8192) {
    options.iupac = true;
    options.max_expansions = max_expansions;
    return options;
}

// The worked example: AAGGTAAAACCAAAAGGTAA with explicit expected values.
void worked_example() {
    OwnedGenome g("AAGGTAAAACCAAAAGGTAA");
    // One expected result: sites s, probe s..e, and the length and GC fraction of its fragment. A
    // probe outside the sequence expects INT32_MIN and NaN.
    struct Row {
        std::vector<std::string> sites;
        int32_t s, e, length;
        double gc;
    };
    const double nan = std::nan("");
    // In the first row gg|ta cuts after position 4, and CCA, having no mark, cuts before its first
    // base at 10. Probe 8..9 thus lies on 5..9, TAAAA: length 5, GC 0. With GG listed first it
    // wins the tie at 3 and cuts before it: 3..9, length 7, GC 2/7. Where no site occurs the
    // fragment takes in positions 0 and 21 as well, hence 22, while its GC is 6 of 20 letters.
    const Row rows[] = {
        {{"gg|ta", "CCA"}, 8, 9, 5, 0.0},
        {{"gg|ta", "CCA"}, 13, 14, 8, 0.5},
        {{"gg|ta", "CCA"}, 10, 10, 8, 0.5},
        {{"gg|ta", "CCA"}, 3, 3, 5, 0.0},
        {{"gg|ta", "CCA"}, 1, 2, 5, 0.5},
        {{"gg|ta", "CCA"}, 19, 20, 4, 0.0},
        {{"gg|ta", "CCA"}, 20, 20, 4, 0.0},
        {{"gg|ta", "CCA"}, 0, 0, 5, 0.5},
        {{"GG", "gg|ta", "CCA"}, 8, 9, 7, 2.0 / 7.0},
        {{"gg|ta", "GG", "CCA"}, 8, 9, 5, 0.0},
        {{"CA|", "AA"}, 11, 11, -1, nan},
        {{"T", "c|"}, 8, 9, 6, 1.0 / 6.0},
        {{"T", "c|"}, 13, 14, 6, 1.0 / 3.0},
        {{}, 8, 9, 22, 0.3},
        {{"TAAC"}, 8, 9, 22, 0.3},
        {{"gg-|t.a", "CCA"}, 8, 9, 5, 0.0},
        {{"gg|ta", "CCA"}, 21, 21, INT32_MIN, nan},
        {{"gg|ta", "CCA"}, -1, -2, INT32_MIN, nan},
    };
    for (VectorLevel level : runnable_levels()) {
        for (const Row& r : rows) {
            std::string label = std::string("worked example @") + level_name(level);
            std::vector<const char*> sites;
            for (const std::string& s : r.sites) sites.push_back(s.c_str());
            GcIndex index;
            gc_index_init(&index);
            build_gc_index(&index, &g.genome, level);
            FragmentWork work;
            fragment_work_init(&work);
            ProbeSpans spans{1, &r.s, &r.e};
            // No row expects -1 as a GC fraction, so a pass that returns without writing its
            // output is caught even if it reports success.
            double gc = -1;
            int32_t length = -1;
            // The three passes share work and must run in this order: the parsed patterns and the
            // probes sorted by centre are what fragment_measures goes through. The && stops at the
            // first pass that fails.
            bool ok = parse_site_patterns(&work, sites.data(), (int32_t)sites.size()) &&
                      order_probes_by_centre(&work, &spans, 20, 0) &&
                      fragment_measures(&gc, &length, &work, &index, &g.genome, 20, &spans);
            CHECK(ok, label.c_str(), "a pass failed");
            // NaN is unequal to itself, so an expected NaN needs its own test. The other values
            // are compared exactly, because each is a single division of two counts.
            bool same_gc = std::isnan(r.gc) ? std::isnan(gc) : gc == r.gc;
            CHECK(length == r.length && same_gc, label.c_str(),
                  "probe %d..%d with %zu patterns: length %d gc %.17g, want %d gc %.17g", r.s, r.e,
                  r.sites.size(), length, gc, r.length, r.gc);
            fragment_work_free(&work);
            gc_index_free(&index);
        }
        // window_gc on the fifteen letters.
        OwnedGenome w("ACGTNRYMSKWBDHV");
        GcIndex index;
        gc_index_init(&index);
        build_gc_index(&index, &w.genome, level);
        // Only letters that settle the question count: C, G and S as GC, A, T and W as not.
        // Positions 9..11 are S, K, W, so K drops out and the result is 1/2. 5..8 are N, R, Y, M
        // and leave nothing to divide by, which gives NaN, as the empty window 4..3 does. 0..16
        // reaches past both ends and still counts the six letters that matter, 3/6.
        const struct { int32_t from, to; double want; } windows[] = {
            {1, 4, 0.5}, {2, 3, 1}, {3, 3, 1}, {9, 11, 0.5}, {11, 15, 0}, {5, 8, nan},
            {12, 15, nan}, {0, 16, 0.5}, {4, 3, nan}};
        for (const auto& x : windows) {
            double got = window_gc(&index, &w.genome, x.from, x.to);
            bool same = std::isnan(x.want) ? std::isnan(got) : got == x.want;
            CHECK(same, "window example", "%d..%d = %.17g, want %.17g", x.from, x.to, got, x.want);
        }
        gc_index_free(&index);
    }
}

void measure_tests(const std::vector<std::string>& genome_files) {
    run_case("worked example", worked_example);

    run_case("empty sequence", [] {
        OwnedGenome g("");
        // Every one of these probes lies at or beyond an edge when the length is 0, so no measure
        // may read a letter.
        Probes p = edge_probes(0);
        for (int w = 0; w < site_set_count; ++w) check_measures(&g.genome, site_sets_for("", w), p.start, p.end, "empty sequence");
    });

    for (int w = 0; w < site_set_count; ++w) {
        run_case("small random sequences, site set " + std::to_string(w), [w] {
            for (uint64_t seed = 1; seed <= 6; ++seed) {
                // Seeds 3 and 6 use all fifteen letters, 1 and 4 the plain bases, 2 and 5 only A
                // and C, where sites with G or T cannot occur and fragments run to the sequence's
                // ends. Lengths go from 750 to 4,250, so set 7 takes its long pattern from the
                // sequence only for seeds 5 and 6.
                const char* set = seed % 3 == 0 ? "ACGTNRYMSKWBDHV" : (seed % 3 == 1 ? "ACGT" : "AC");
                std::string letters = random_letters(50 + 700 * seed, set, seed);
                OwnedGenome g(letters);
                Probes p = mixed_probes(g.genome.genome_length, 300, seed);
                check_measures(&g.genome, site_sets_for(letters, w), p.start, p.end, "small random", MeasureOptions{});
            }
        });
    }

    for (int w = 0; w < iupac_site_set_count; ++w) {
        run_case("small random sequences, IUPAC site set " + std::to_string(w), [w] {
            for (uint64_t seed = 1; seed <= 6; ++seed) {
                const char* set = seed % 3 == 0 ? "ACGTNRYMSKWBDHV" : (seed % 3 == 1 ? "ACGT" : "GC");
                // The offset of 90 keeps these sequences apart from those of the plain site sets,
                // so the two groups of cases do not test the same letters twice.
                std::string letters = random_letters(50 + 700 * seed, set, seed + 90);
                OwnedGenome g(letters);
                Probes p = mixed_probes(g.genome.genome_length, 300, seed);
                check_measures(&g.genome, iupac_site_sets_for(letters, w), p.start, p.end, "small random IUPAC",
                               iupac_options(MeasureOptions{}));
            }
        });
    }

    // Mostly A: a lone pattern whose first filter positions seldom fit is
    // filtered with the branch on them, one whose positions often fit
    // without it; each sweep chunk decides afresh.
    run_case("skewed sequence, lone patterns in both filter modes", [] {
        // A is repeated in the set to make it by far the commonest letter. A pattern that starts
        // with C or G then rarely passes the first filter step, and one of A alone often does.
        std::string letters = random_letters(400000, "AAAAAAAAACGTN", 71);
        OwnedGenome g(letters);
        Probes p = mixed_probes(g.genome.genome_length, 2000, 72);
        MeasureOptions options;
        options.find_cut_probes = 300;
        options.find_cut_max_scan = 100000;
        for (const char* site : {"CG|TAAA", "AAAA|", "A|AAAAAAAAACG"}) {
            check_measures(&g.genome, {site}, p.start, p.end, std::string("skewed ") + site, options);
        }
        for (const char* site : {"CGTRAA|", "NNAA|NCG", "AA|NNNNNAAACG"}) {
            check_measures(&g.genome, {site}, p.start, p.end, std::string("skewed IUPAC ") + site,
                           iupac_options(options));
        }
    });

    // A sequence loaded through the reader: random letters with N runs and IUPAC codes.
    run_case("generated 3 MB sequence", [] {
        std::string letters = random_letters(3000000, "ACGTACGTACGTacgtN", 41);
        // The replacements are as long as what they replace, so the total stays at 3,000,000 and
        // the count check after loading holds. The first makes a stretch without any known base,
        // the second one of ambiguity codes only.
        letters.replace(1000000, 200000, std::string(200000, 'N'));
        letters.replace(2000000, 50000, random_letters(50000, "SWRYKMBDHV", 42));
        std::string path = scratch_with(">gen\n" + lines_of(letters, 61), ".fa");
        LoadOutcome o;
        // Each level loads the file and is checked on its own. o keeps the last outcome, and the
        // measures below use its letters.
        for (VectorLevel level : runnable_levels()) o = load_and_check(path, level, "generated 3 MB");
        // Checked before measuring, because the probes are spread over the loaded length: a
        // sequence cut short would otherwise just be measured as a smaller one.
        CHECK(o.letters.size() == letters.size(), "generated 3 MB", "loaded %zu letters", o.letters.size());
        OwnedGenome g(o.letters);
        Probes p = mixed_probes(g.genome.genome_length, 5000, 43);
        for (int w : {0, 2, 4, 8}) {
            MeasureOptions options;
            options.find_cut_probes = 300;
            options.find_cut_max_scan = 200000;
            check_measures(&g.genome, site_sets_for(o.letters, w), p.start, p.end, "generated 3 MB", options);
        }
        for (int w : {0, 1, 3}) {
            MeasureOptions options;
            options.find_cut_probes = 300;
            options.find_cut_max_scan = 200000;
            check_measures(&g.genome, iupac_site_sets_for(o.letters, w), p.start, p.end, "generated 3 MB IUPAC",
                           iupac_options(options, 64));
        }
    });

    for (const std::string& file : genome_files) {
        run_case("bundled genome " + file, [&] {
            std::string text;
            bool ok = read_whole_file(file, &text);
            // The casts matter: 0x8B is negative as a signed char and would never equal the
            // constant. The length is tested first, so an empty or one-byte file is not indexed.
            // gunzip_file then reads the file again by its path and replaces the text.
            if (ok && text.size() >= 2 && (unsigned char)text[0] == 0x1F && (unsigned char)text[1] == 0x8B) {
                ok = gunzip_file(file, &text);
            }
            CHECK(ok, file.c_str(), "cannot read or decompress");
            if (!ok) return;
            // The letters come from the reference code, not from the reader. A reader failure is
            // then reported by expect_file alone, and the measures still run on the right
            // sequence.
            std::string expected = reference_letters(text);
            expect_file(file, expected, file);
            OwnedGenome g(expected);
            Probes p = mixed_probes(g.genome.genome_length, 4000, 51);
            for (int w = 0; w < site_set_count; ++w) {
                MeasureOptions options;
                options.find_cut_probes = 200;
                options.find_cut_max_scan = 200000;
                // Another seed for each site set, 1 to 9 here and from 11 in the IUPAC loop, so
                // that no two sets share one.
                options.seed = (uint64_t)w + 1;
                check_measures(&g.genome, site_sets_for(expected, w), p.start, p.end, file, options);
            }
            for (int w : {0, 1, 2, 3, 6}) {
                MeasureOptions options;
                options.find_cut_probes = 200;
                options.find_cut_max_scan = 200000;
                options.seed = (uint64_t)w + 11;
                check_measures(&g.genome, iupac_site_sets_for(expected, w), p.start, p.end, file + " IUPAC",
                               iupac_options(options, 64));
            }
        });
    }
}

// ---- abandoned calls ----------------------------------------------------------

// Everything a call takes, as the R entry holds it. It is file-scope data so
// that its contents are well defined after a longjmp back into the driver.
struct CallResources {
    NucleotideAlphabet* alphabet;
    SequenceReader reader;
    GenomeSequence genome;
    GcIndex index;
    FragmentWork work;
};
CallResources resources;

// Plain pointers to arrays of the caller, each with one element per probe. Having no destructor,
// the struct may be passed through frames that a longjmp skips.
struct CallOutputs {
    double* gc_probe;
    double* gc_150kb;
    double* gc_500kb;
    double* fragment_gc;
    int32_t* fragment_length;
};

// Brings every holder to its empty state, so that resources_release is valid whichever step the
// call was left at, even before its first allocation. It must run before each call: one left over
// from the last call would be overwritten and leak.
void resources_init() {
    resources.alphabet = nullptr;
    reader_init(&resources.reader);
    resources.genome.bytes = nullptr;
    resources.genome.genome_length = 0;
    gc_index_init(&resources.index);
    fragment_work_init(&resources.work);
}

// Used after complete and abandoned calls alike. whole_call gives the alphabet back itself once
// loading is done, so this second release has to find nothing there; alphabet_free takes the
// address of the pointer for that.
void resources_release() {
    alphabet_free(&resources.alphabet);
    reader_close(&resources.reader);
    genome_free(&resources.genome);
    gc_index_free(&resources.index);
    fragment_work_free(&resources.work);
}

// The whole measurement of one call, in the order of the R entry. No frame
// here holds anything with a destructor: the host check may leave it by longjmp.
bool whole_call(const char* path, const char* const* sites, int32_t site_count,
                const ProbeSpans* spans, const CallOutputs* out, VectorLevel level) {
    resources.alphabet = alphabet_new("ACGTNRYMSKWBDHV", 15);
    int32_t length = 0;
    // The first pass only counts. Its length sizes the GC index and the genome buffer, and the
    // second pass then fills both while it reads, which is why load_sequence gets the index. On
    // any failure the function just returns, and what was taken stays in resources for the caller
    // to release.
    if (count_sequence_letters(path, resources.alphabet, level, &resources.reader, &length) != sequence_ok) return false;
    if (!gc_index_alloc(&resources.index, length, level)) return false;
    if (load_sequence(path, length, resources.alphabet, level, &resources.reader, &resources.genome,
                      &resources.index) != sequence_ok) return false;
    alphabet_free(&resources.alphabet);
    if (!parse_site_patterns(&resources.work, sites, site_count)) return false;
    // The probe span and R_WACA's two neighbourhoods in one window pass,
    // then the fragments, as the R entry measures a loaded sequence.
    const int32_t flanks[3] = {0, 150000, 500000};
    double* const gc_out[3] = {out->gc_probe, out->gc_150kb, out->gc_500kb};
    // outputs points at flanks and gc_out in this frame, so it is good only for the call below and
    // must not be kept. Flank 0 is the probe's own span.
    const ProbeOutputs outputs = {{3, flanks, gc_out, 1, nullptr}, out->fragment_gc,
                                   out->fragment_length};
    return measure_loaded_sequence(&resources.work, &resources.index, &resources.genome, spans,
                                   &outputs, 0);
}

// One call armed to be left at host check point: true when it was. The
// jump lands here, in a frame that changes no local after setjmp.
bool abandoned_at(long point, const char* path, const char* const* sites, int32_t site_count,
                  const ProbeSpans* spans, const CallOutputs* out, VectorLevel level) {
    if (setjmp(abandon_point) != 0) return true;
    arm_abandon(point);
    whole_call(path, sites, site_count, spans, out, level);
    // Reached only when the call ended before its check point. Disarming keeps the next use of the
    // host check from jumping into this frame after it has returned.
    arm_abandon(0);
    return false;
}

void abandoned_calls() {
    // About 2.6 MB in short lines, so both file passes consult the host many times.
    std::string letters = random_letters(2600000, "ACGTACGTN", 61);
    std::string path = scratch_with(">abandon\n" + lines_of(letters, 60), ".fa");
    std::string gz_text = ">abandon\n" + lines_of(letters, 60);
    // The gzip file holds the same text as the plain one, so one set of probes serves both and the
    // decoder's state is added to what an abandoned call must give back.
    std::string gz = gzip_bytes(gz_text.data(), gz_text.size(), 1);
    std::string gz_path = scratch_with(gz, ".fa.gz");
    const char* sites[] = {"A|AGCTT", "|GATC", "GC|GGCCGC"};
    Probes p = mixed_probes((int32_t)letters.size(), 3000, 62);
    // Holds pointers into p, which must not be extended from here on.
    ProbeSpans spans{(int32_t)p.start.size(), p.start.data(), p.end.data()};
    const size_t n = p.start.size();
    std::vector<double> want[4], got[4];
    std::vector<int32_t> want_length(n), got_length(n);
    for (int k = 0; k < 4; ++k) {
        want[k].assign(n, 0);
        got[k].assign(n, 0);
    }
    CallOutputs want_out{want[0].data(), want[1].data(), want[2].data(), want[3].data(), want_length.data()};
    CallOutputs got_out{got[0].data(), got[1].data(), got[2].data(), got[3].data(), got_length.data()};

    for (VectorLevel level : runnable_levels()) {
        for (const std::string* file : {&path, &gz_path}) {
            std::string label = std::string("abandoned calls ") + (file == &gz_path ? "gzip" : "plain") +
                                " @" + level_name(level);
            const char* l = label.c_str();
            int fds = open_fd_count();
            resources_init();
            progress_calls = 0;
            bool ok = whole_call(file->c_str(), sites, 3, &spans, &want_out, level);
            resources_release();
            long total = progress_calls;
            // The window pass and the fragment pass consult the host once per probe each. There
            // are 3,026 probes, 26 of them edge cases, so 6,052 checks come from the two passes
            // and whatever exceeds that from loading.
            CHECK(ok && total > (long)(2 * n), l, "the full call failed or consulted the host %ld times", total);

            // Abandon at many points spread over every pass, the stage edges
            // included: the loading passes, the window pass (one check per
            // probe, all its windows) and the fragments.
            std::vector<long> points = {1, 2, 3, 5, 8, 13, 21, 34, 55, total - (long)(2 * n) - 1,
                                        total - (long)(2 * n), total - (long)(2 * n) + 1,
                                        total - (long)(3 * n / 2), total - (long)n, total - (long)n + 1,
                                        total - (long)(n / 2), total - 1, total};
            // Grows by half each time (100, 150, 225, 337), so a few points cover the whole range
            // and most of them fall into the early, loading part. Each point is a whole call, so
            // testing all of them would take far too long.
            for (long k = 100; k < total; k = k * 3 / 2) points.push_back(k);
            int abandoned = 0;
            for (long point : points) {
                if (point < 1 || point > total) continue;
                resources_init();
                if (abandoned_at(point, file->c_str(), sites, 3, &spans, &got_out, level)) {
                    ++abandoned;
                } else {
                    check_fail(l, "the call was not abandoned at host check %ld", point);
                }
                // A jump skips the disarming at the end of abandoned_at, so it is done here before
                // the release functions run; these must not be left half way themselves.
                arm_abandon(0);
                resources_release();
                CHECK(open_fd_count() == fds, l, "descriptors open after abandoning at %ld", point);
            }
            CHECK(abandoned >= 20, l, "only %d calls abandoned", abandoned);

            // A regular call afterwards gives the same results.
            resources_init();
            ok = whole_call(file->c_str(), sites, 3, &spans, &got_out, level);
            resources_release();
            bool same = ok && got_length == want_length;
            for (int k = 0; k < 4 && same; ++k) {
                // Compares bits. With == every NaN would count as a difference, though the two
                // calls agree.
                same = std::memcmp(got[k].data(), want[k].data(), n * sizeof(double)) == 0;
            }
            CHECK(same, l, "results after abandoned calls differ");
#ifdef DRIVER_HAS_LSAN
            // This form returns a value other than zero for leaks and lets the program go on, so
            // it can be asked once per file and level. A leak is then reported next to the call
            // that caused it.
            CHECK(__lsan_do_recoverable_leak_check() == 0, l, "memory leaked by abandoned calls");
#endif
        }
    }
}

// ---- .2bit files -------------------------------------------------------------------

// The records walk over every named record of path, each with the probes p.
WalkOutcome walk_each(const std::string& path, const std::vector<std::string>& names,
                      const Probes& p, const std::vector<std::string>& sites) {
    const int32_t k = (int32_t)names.size();
    std::vector<int32_t> bounds(k + 1), start, end;
    // bounds has one entry more than there are records: record j owns probes bounds[j] up to, not
    // including, bounds[j + 1]. Four records with 326 probes each give 0, 326, 652, 978, 1304.
    for (int32_t j = 0; j <= k; ++j) bounds[j] = j * (int32_t)p.start.size();
    for (int32_t j = 0; j < k; ++j) {
        start.insert(start.end(), p.start.begin(), p.start.end());
        end.insert(end.end(), p.end.begin(), p.end.end());
    }
    return walk_records(path, names, bounds, start, end, sites);
}

// Records shaped like an assembly's: N runs (across the reader's pieces of
// 1,048,576 letters, and at both ends), soft-masked stretches, lengths that
// are not whole bytes of bases, a record of one letter.
void twobit_genome(std::vector<std::string>* names, std::vector<std::string>* records) {
    // 3,000,001 bases at four to a byte leave one base in the last byte. The run at 1,048,000
    // lasts until 1,049,999 and so crosses the first piece boundary; the three at 2,097,150 put
    // two letters before the second boundary, 2,097,152, and one after it. Being lower case, these
    // three are an N run and a masked stretch at once.
    std::string a = random_letters(3000001, "ACGTACGTACGTacgt", 81);
    a.replace(0, 777, std::string(777, 'N'));
    a.replace(1048000, 2000, std::string(2000, 'N'));
    a.replace(2097150, 3, std::string(3, 'n'));
    a.replace(2999000, 1001, std::string(1001, 'N'));
    *names = {"chr1", "chrUn_short", "chr2_KI270706v1_random", "chrM"};
    *records = {a, "G", random_letters(70002, "ACGTN", 82), random_letters(16569, "acgtACGT", 83)};
}

void twobit_tests() {
    std::vector<std::string> names, records;
    twobit_genome(&names, &records);
    std::string text;
    for (size_t k = 0; k < names.size(); ++k) text += ">" + names[k] + " desc\n" + lines_of(records[k], 60);
    const std::string fasta = scratch_with(text, ".fa");
    // The same probes go to every record. They are drawn for 70,002 letters, so for the record of
    // one letter and for chrM most of them lie past the end, and for chr1 they cover only its
    // start.
    Probes p = mixed_probes(70002, 300, 84);
    const std::vector<std::string> sites = site_sets_for(records[0], 2);
    // The FASTA walk is done once and is the standard for all four layouts of the same genome
    // below. Its own failure is checked inside each case.
    const WalkOutcome want = walk_each(fasta, names, p, sites);
    for (int version : {0, 1}) {
        for (bool big : {false, true}) {
            const std::string label = std::string("twobit: version ") + std::to_string(version) +
                                      (big ? ", big-endian" : ", little-endian");
            run_case(label, [&] {
                const std::string bytes = twobit_file_bytes(names, records, version, big);
                const std::string path = scratch_with(bytes, ".2bit");
                check_twobit_file(path, bytes, label);
                const WalkOutcome got = walk_each(path, names, p, sites);
                CHECK(want.failure == records_ok && got.failure == records_ok, label.c_str(),
                      "walk failures %d and %d", (int)want.failure, (int)got.failure);
                CHECK(got.letters == want.letters && got.length == want.length &&
                          std::memcmp(got.gc.data(), want.gc.data(), got.gc.size() * sizeof(double)) == 0,
                      label.c_str(), "measures differ from the same genome as FASTA");
                // The walk takes no vector level, so the same values are written to each level's
                // digest.
                for (VectorLevel level : runnable_levels()) {
                    digest_doubles(level, label + " gc", got.gc.data(), got.gc.size());
                }
            });
        }
    }

    // Damaged files, each failing as named, through the walk and the reader.
    const std::vector<std::string> small_names = {"chrA", "chrB", "chrC"};
    const std::vector<std::string> small = {"ACGTNNNNacgtACGTA", "ACGTACGTacgtacgtNN", "GGGCCCAAATTTN"};
    const std::string sound = twobit_file_bytes(small_names, small, 0, false);
    // Index entries of nine bytes: the offsets of the records.
    auto offset_of = [&](size_t entry) {
        // The index follows a 16-byte header. An entry here is one length byte, four of name and
        // four of offset, so the offset starts 5 bytes in: at 30 for entry 1. Reading two of its
        // bytes is enough for a little-endian file this small.
        const size_t at = 16 + 9 * entry + 5;
        return (size_t)(unsigned char)sound[at] | (size_t)(unsigned char)sound[at + 1] << 8;
    };
    const size_t rec_a = offset_of(0), rec_b = offset_of(1), rec_c = offset_of(2);
    // Returns a copy of the sound file with four bytes at a given place replaced by v, lowest byte
    // first as the file itself is written. Each damaged file thus differs from the sound one in a
    // single field.
    auto with = [&](size_t at, uint32_t v) {
        std::string b = sound;
        for (int i = 0; i < 4; ++i) b[at + (size_t)i] = (char)((v >> (8 * i)) & 0xFF);
        return b;
    };
    // record counts from 1; it is 0 where the failure concerns the file as a whole and no single
    // record can be named.
    struct Damage {
        const char* name;
        std::string bytes;
        TwoBitFailure failure;
        int64_t record;
    };
    // Values are chosen one step past a limit. chrA has 17 letters and an N block at 4, so length
    // 14 ends at 18. chrB has 18 letters and a masked block at 8, so 12 ends at 20. In the index,
    // byte 25 is the second entry's name length and byte 27 a letter of that name. The cut index
    // keeps 4 of the third entry's 9 bytes.
    const Damage damages[] = {
        {"version 2", with(4, 2), twobit_bad_version, 0},
        {"cut header", sound.substr(0, 15), twobit_cut_header, 0},
        {"cut index", sound.substr(0, 16 + 9 + 9 + 4), twobit_cut_index, 3},
        {"count past the file", with(8, 0xFFFFFFFFu), twobit_bad_count, 0},
        {"empty name", [&] { std::string b = sound; b[25] = 0; return b; }(), twobit_empty_name, 2},
        {"NUL in a name", [&] { std::string b = sound; b[27] = 0; return b; }(), twobit_nul_in_name, 2},
        {"offset past the end", with(16 + 9 + 5, (uint32_t)sound.size() - 7), twobit_offset_past_end, 2},
        {"cut bases", sound.substr(0, sound.size() - 1), twobit_cut_record, 3},
        {"cut N blocks", sound.substr(0, rec_c + 10), twobit_cut_record, 3},
        {"length past the file", with(rec_c, 1000000), twobit_cut_record, 3},
        {"N block count past the file", with(rec_a + 4, 100000000), twobit_cut_record, 1},
        {"N block past the record", with(rec_a + 12, 14), twobit_n_past_record, 1},
        {"N block start past the record", with(rec_a + 8, 0xFFFFFFFFu), twobit_n_past_record, 1},
        {"mask block past the record", with(rec_b + 8 + 8 + 8, 12), twobit_mask_past_record, 2},
        {"too many letters", with(rec_b, 0x7FFFFFFFu), twobit_too_long, 2},
    };
    // Without this case a reader that refuses every file would pass the whole damage table.
    run_case("twobit: the sound file of the damage table", [&] {
        const std::string path = scratch_with(sound, ".2bit");
        check_twobit_file(path, sound, "twobit sound");
        const WalkOutcome o = walk_each(path, small_names, Probes{{1}, {3}}, {"|GATC"});
        CHECK(o.failure == records_ok, "twobit sound", "walk failure %d", (int)o.failure);
    });
    for (const Damage& d : damages) {
        run_case(std::string("twobit damaged: ") + d.name, [&] {
            const std::string path = scratch_with(d.bytes, ".2bit");
            check_twobit_file(path, d.bytes, d.name);
            // All three records are asked for, each with one probe on 1..3, so the walk has to
            // reach the damaged one wherever it stands. The failure must name both the kind and
            // the record.
            const WalkOutcome o = walk_each(path, small_names, Probes{{1}, {3}}, {"|GATC"});
            CHECK(o.failure == records_twobit && o.twobit_failure == d.failure &&
                      o.failure_record == d.record,
                  d.name, "walk failure %d, .2bit failure %d at record %lld", (int)o.failure,
                  (int)o.twobit_failure, (long long)o.failure_record);
        });
    }
    run_case("twobit: named .2bit without the signature", [&] {
        // The same bytes are written under two names. Ending in .2bit they must have the
        // signature, while as .fa they are read as a FASTA record.
        const std::string path = scratch_with(">chrA\nACGT\n", ".2bit");
        const WalkOutcome o = walk_each(path, {"chrA"}, Probes{{1}, {3}}, {});
        CHECK(o.failure == records_twobit && o.twobit_failure == twobit_no_signature, "no signature",
              "walk failure %d, .2bit failure %d", (int)o.failure, (int)o.twobit_failure);
        const std::string other = scratch_with(">chrA\nACGT\n", ".fa");
        CHECK(walk_each(other, {"chrA"}, Probes{{1}, {3}}, {}).failure == records_ok, "no signature",
              "a FASTA file was not read as one");
    });
}

// Everything a walk takes, as the R entry holds it: file-scope data, so that
// its contents are well defined after a longjmp back into the driver.
RecordsWork walk_resources;

// As abandoned_at, for the walk over records. The caller has set up walk_resources beforehand and
// releases it afterwards, so this frame owns nothing that a jump would leave behind.
bool walk_abandoned_at(long point, const RecordsRequest* request) {
    if (setjmp(abandon_point) != 0) return true;
    arm_abandon(point);
    measure_records(request, &walk_resources);
    arm_abandon(0);
    return false;
}

void abandoned_twobit_calls() {
    std::vector<std::string> names, records;
    twobit_genome(&names, &records);
    const std::string path = scratch_with(twobit_file_bytes(names, records, 1, false), ".2bit");
    // Probes over the whole of chr1 and over chr2.
    const Probes parts[2] = {mixed_probes(3000001, 2000, 85), mixed_probes(70002, 2000, 86)};
    std::vector<int32_t> start, end;
    for (const Probes& p : parts) {
        start.insert(start.end(), p.start.begin(), p.start.end());
        end.insert(end.end(), p.end.begin(), p.end.end());
    }
    const int32_t one = (int32_t)parts[0].start.size(), n2 = (int32_t)start.size();
    // Records 2 and 4 get empty ranges, since their two bounds are equal. The walk has to pass
    // over them and still give the following probes to the right record.
    std::vector<int32_t> bounds = {0, one, one, n2, n2};
    const char* wanted[] = {"chr1", "chrUn_short", "chr2_KI270706v1_random", "chrM"};
    const char* sites[] = {"A|AGCTT", "|GATC"};
    // Four blocks of n2 values each: the three windows, then the fragment GC. letters has one
    // element per record.
    std::vector<double> want(4 * (size_t)n2), got(4 * (size_t)n2), letters(4);
    std::vector<int32_t> want_length((size_t)n2), got_length((size_t)n2);
    RecordsRequest request{};
    request.path = path.c_str();
    request.record_count = 4;
    request.record_names = wanted;
    request.probe_bounds = bounds.data();
    request.probe_start = start.data();
    request.probe_end = end.data();
    request.record_letters = letters.data();
    const int32_t flanks[3] = {0, 150000, 500000};
    double* want_windows[3];
    double* got_windows[3];
    // Fills the caller's pointer array and returns a struct that points to it and to flanks. Both
    // arrays must therefore live as long as the request does, which is why they are declared
    // outside the lambda.
    auto outputs = [&](std::vector<double>& gc, std::vector<int32_t>& length, double** windows) {
        const size_t all = (size_t)n2;
        for (int c = 0; c < 3; ++c) windows[c] = gc.data() + c * all;
        return ProbeOutputs{{3, flanks, windows, 1, nullptr}, gc.data() + 3 * all, length.data()};
    };
    // Setup for one walk: the alphabet and the parsed sites. It runs before the counter is cleared
    // and before a walk is armed, so check points are numbered from the start of the walk in both
    // cases.
    auto begin = [&] {
        records_work_init(&walk_resources);
        walk_resources.alphabet = alphabet_new("ACGTNRYMSKWBDHV", 15);
        if (!parse_site_patterns(&walk_resources.fragments, sites, 2)) std::abort();
    };
    for (VectorLevel level : runnable_levels()) {
        (void)level;  // the walk picks its kernels itself; the loop repeats the run
        const int fds = open_fd_count();
        request.out = outputs(want, want_length, want_windows);
        begin();
        progress_calls = 0;
        measure_records(&request, &walk_resources);
        const bool ok = walk_resources.failure == records_ok;
        records_work_free(&walk_resources);
        const long total = progress_calls;
        // Some 3.07 million letters stream by, a check per 262,144.
        CHECK(ok && total >= 11, "abandoned twobit", "the full walk failed or checked %ld times", total);
        request.out = outputs(got, got_length, got_windows);
        int abandoned = 0;
        // Every check when there are few, else a spread of them.
        std::vector<long> points;
        for (long k = 1; k <= total && total <= 60; ++k) points.push_back(k);
        // This line and the next take over when there are more than 60 checks: the first few, the
        // last two and a series that grows by half each time.
        if (total > 60) points = {1, 2, 3, total - 1, total};
        for (long k = 5; k < total && total > 60; k = k * 3 / 2) points.push_back(k);
        for (long point : points) {
            begin();
            abandoned += walk_abandoned_at(point, &request);
            arm_abandon(0);
            records_work_free(&walk_resources);
            CHECK(open_fd_count() == fds, "abandoned twobit", "descriptors open after abandoning at %ld", point);
        }
        // Every chosen point lies within the number of checks counted before, so each walk must
        // have been left. One that ran to its end means that the walk does not consult the host
        // the same way each time.
        CHECK(abandoned == (int)points.size(), "abandoned twobit",
              "%d of %zu walks abandoned", abandoned, points.size());
        begin();
        measure_records(&request, &walk_resources);
        records_work_free(&walk_resources);
        // Goes through the values one by one instead of comparing memory, so that the message can
        // name the first output that differs. Two NaN count as equal.
        size_t first = 0;
        while (first < got.size() && (got[first] == want[first] ||
                                      (std::isnan(got[first]) && std::isnan(want[first])))) ++first;
        CHECK(first == got.size() && got_length == want_length, "abandoned twobit",
              "results after abandoned walks differ (from output %zu)", first);
#ifdef DRIVER_HAS_LSAN
        CHECK(__lsan_do_recoverable_leak_check() == 0, "abandoned twobit", "memory leaked by abandoned walks");
#endif
    }
}

// ---- corpus replay --------------------------------------------------------------

// ---- the robust fit -------------------------------------------------------------

// A small design (an intercept and four covariates) and samples with a
// linear wave, noise, outliers, a segment and missing values.
struct FitProblem {
    int64_t n = 0;
    int32_t p = 5;
    int32_t samples = 0;
    std::vector<double> x, xtx, y;
    std::vector<int32_t> sub, starts, ends;
};

FitProblem fit_problem(int64_t n, int32_t samples, uint64_t seed) {
    FitProblem f;
    f.n = n;
    f.samples = samples;
    Rng rng(seed);
    // The shift leaves 53 bits, which a double holds exactly, and dividing by 2^53 gives values
    // from 0 up to but not including 1.
    auto unif = [&rng] { return (double)(rng.next() >> 11) / 9007199254740992.0; };
    f.x.assign((size_t)(n * f.p), 1.0);
    // Column 0 keeps the value 1.0 it was assigned and is the intercept, so the draws start at
    // column 1.
    for (int32_t c = 1; c < f.p; ++c) {
        for (int64_t i = 0; i < n; ++i) f.x[(size_t)(c * n + i)] = unif() - 0.5;
    }
    f.xtx.assign((size_t)(f.p * f.p), 0.0);
    for (int32_t a = 0; a < f.p; ++a) {
        for (int32_t b = 0; b < f.p; ++b) {
            double s = 0;
            for (int64_t i = 0; i < n; ++i) s += f.x[(size_t)(a * n + i)] * f.x[(size_t)(b * n + i)];
            f.xtx[(size_t)(a + b * f.p)] = s;
        }
    }
    f.y.assign((size_t)(n * samples), 0.0);
    for (int32_t j = 0; j < samples; ++j) {
        double* y = &f.y[(size_t)(j * n)];
        // Sample j is a level of 0.2j, a wave of two covariates and noise within 0.1. Every 97th
        // row is an outlier by 3. Odd samples have 300 rows raised by 0.15, a real change that the
        // fit should not remove. Sample 2 lacks every seventh value, and sample 3 has one infinite
        // value.
        for (int64_t i = 0; i < n; ++i) {
            y[i] = 0.2 * j + 0.3 * f.x[(size_t)(n + i)] - 0.2 * f.x[(size_t)(2 * n + i)] +
                   0.2 * (unif() - 0.5);
            if (i % 97 == 0) y[i] += 3;
            if (j % 2 == 1 && i >= n / 3 && i < n / 3 + 300) y[i] += 0.15;
        }
        if (j == 2) {
            for (int64_t i = 0; i < n; i += 7) y[i] = NAN;
        }
        if (j == 3) y[5] = INFINITY;
    }
    for (int64_t i = 0; i < n; i += 3) f.sub.push_back((int32_t)i);
    for (int64_t i = 0; i < n; i += 25) {
        f.starts.push_back((int32_t)i);
        // The last run is clipped at row n - 1, because n need not be a multiple of 25.
        f.ends.push_back((int32_t)std::min(n - 1, i + 24));
    }
    return f;
}

struct FitOutputs {
    std::vector<double> beta, centre, r_squared, offset, residuals;
    // Pointers into residuals, one for each sample. fit_samples sets them after sizing that
    // vector; resizing it later would leave them dangling.
    std::vector<double*> residual_of;  // sample j's residuals
    std::vector<int32_t> probes, kept, rounds;
    std::vector<int> converged, clean;
};

// Everything a fit takes, here so that an abandoned fit can be released.
FitWork fit_work;

// Fits samples first..first+count-1 of the problem. Nothing in this frame
// has a destructor: an abandoned fit leaves it by longjmp.
bool fit_samples(const FitProblem& f, int32_t first, int32_t count, double trim,
                 int32_t iterations, VectorLevel level, FitOutputs* out, int corrected = 0) {
    // All vectors belong to the caller's FitOutputs and are sized exactly to the fit, so this
    // frame has nothing to destroy, and AddressSanitizer sees a write of even one element too
    // many.
    out->beta.assign((size_t)(f.p * count), 0);
    for (std::vector<double>* v : {&out->centre, &out->r_squared, &out->offset}) v->assign(count, 0);
    for (std::vector<int32_t>* v : {&out->probes, &out->kept, &out->rounds}) v->assign(count, 0);
    out->converged.assign(count, 0);
    out->clean.assign(count, 0);
    out->residuals.assign((size_t)(f.n * count), 0);
    out->residual_of.assign((size_t)count, nullptr);
    for (int32_t j = 0; j < count; ++j) out->residual_of[(size_t)j] = &out->residuals[(size_t)(j * f.n)];
    FitRequest q{};
    q.x = f.x.data();
    q.n = f.n;
    q.p = f.p;
    q.xtx = f.xtx.data();
    // Starts the block at sample first. Everything else in the request is shared by all samples,
    // so fitting one sample alone differs from fitting the block only in this pointer and the
    // count.
    q.y = &f.y[(size_t)(first * f.n)];
    q.samples = count;
    q.sub = f.sub.data();
    q.sub_count = (int64_t)f.sub.size();
    q.run_starts = f.starts.data();
    q.run_ends = f.ends.data();
    q.run_count = (int64_t)f.starts.size();
    q.trim = trim;
    q.iterations = iterations;
    q.missing = NAN;
    q.level = level;
    q.corrected = corrected;
    q.beta = out->beta.data();
    q.probes = out->probes.data();
    q.kept = out->kept.data();
    q.rounds = out->rounds.data();
    q.converged = out->converged.data();
    q.centre = out->centre.data();
    q.r_squared = out->r_squared.data();
    q.offset = out->offset.data();
    q.clean = out->clean.data();
    q.residuals = out->residual_of.data();
    fit_work_init(&fit_work);
    const bool ok = robust_fit_block(&q, &fit_work);
    // An abandoned fit never gets here, so its caller frees fit_work after the jump.
    fit_work_free(&fit_work);
    return ok;
}

bool same_doubles(const std::vector<double>& a, const std::vector<double>& b) {
    // Compares bits, so NaN equals the same NaN and 0.0 differs from -0.0. An empty vector may
    // have a null data pointer, which memcmp must not be given.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool fit_abandoned_at(long point, const FitProblem& f, FitOutputs* out) {
    if (setjmp(abandon_point) != 0) return true;
    arm_abandon(point);
    // The same settings as the run whose checks are counted, because a point number means the same
    // place only while samples, trimming, rounds and kernels are the same.
    fit_samples(f, 0, f.samples, 2.5, 5, vector_portable, out);
    arm_abandon(0);
    return false;
}

void robust_fit_checks() {
    const FitProblem f = fit_problem(9000, 6, 71);
    const int64_t n = f.n;
    for (VectorLevel level : runnable_levels()) {
        const std::string at = std::string(" @") + level_name(level);
        // Without trimming: least squares, x'(y - x beta) = 0 over the rows with a value.
        FitOutputs plain;
        // An infinite trim bound excludes nothing, so the result must be ordinary least squares,
        // which can be checked by its own property without a second implementation.
        CHECK(fit_samples(f, 0, f.samples, INFINITY, 5, level, &plain), "fit", "no memory");
        for (int32_t j = 0; j < f.samples; ++j) {
            const std::string l = "least squares, sample " + std::to_string(j) + at;
            double worst = 0, scale = 0;
            for (int32_t c = 0; c < f.p; ++c) {
                double s = 0, t = 0;
                for (int64_t i = 0; i < n; ++i) {
                    const double y = f.y[(size_t)(j * n + i)];
                    if (!std::isfinite(y)) continue;
                    double fit = 0;
                    for (int32_t k = 0; k < f.p; ++k) fit += f.x[(size_t)(k * n + i)] * plain.beta[(size_t)(j * f.p + k)];
                    s += f.x[(size_t)(c * n + i)] * (y - fit);
                    // The sum of absolute products gives the size the residual product could have
                    // without any cancelling. The tolerance is relative to it, so it holds
                    // whatever the scale of the data.
                    t += std::fabs(f.x[(size_t)(c * n + i)] * y);
                }
                worst = std::max(worst, std::fabs(s));
                scale = std::max(scale, t);
            }
            CHECK(worst <= 1e-10 * scale, l.c_str(), "x'r = %g against %g", worst, scale);
            CHECK(plain.kept[(size_t)j] == plain.probes[(size_t)j] && plain.converged[(size_t)j] == 1,
                  l.c_str(), "kept %d of %d", plain.kept[(size_t)j], plain.probes[(size_t)j]);
        }
        // Every seventh of 9,000 rows, starting with the first, is missing in sample 2: (9000 + 6)
        // / 7 = 1,286 rounded down, which leaves 7,714. clean tells whether a sample had all of
        // its values.
        CHECK(plain.probes[2] == (int32_t)(n - (n + 6) / 7) && plain.clean[2] == 0 && plain.clean[0] == 1,
              ("missing values" + at).c_str(), "probes %d", plain.probes[2]);

        // Trimmed: the outliers go, and each sample is the same alone as in the block.
        FitOutputs block;
        CHECK(fit_samples(f, 0, f.samples, 2.5, 5, level, &block), "fit", "no memory");
        for (int32_t j = 0; j < f.samples; ++j) {
            const std::string l = "trimmed fit, sample " + std::to_string(j) + at;
            int32_t outliers = 0;
            // Counts only outliers that are present. There are 93 such rows; in sample 2 the 14
            // that are also multiples of 7 are missing, so 79 count. Trimming may drop other rows
            // too, hence the upper bound on kept.
            for (int64_t i = 0; i < n; i += 97) outliers += std::isfinite(f.y[(size_t)(j * n + i)]);
            CHECK(block.kept[(size_t)j] <= block.probes[(size_t)j] - outliers &&
                      block.converged[(size_t)j] == 1,
                  l.c_str(), "kept %d of %d", block.kept[(size_t)j], block.probes[(size_t)j]);
            FitOutputs alone;
            // The block works on several samples at once, and a sample must not feel its
            // neighbours. Fitted alone it sits at index 0 of the outputs, so it is compared with
            // its slice of the block bit by bit.
            CHECK(fit_samples(f, j, 1, 2.5, 5, level, &alone), "fit", "no memory");
            CHECK(std::memcmp(alone.beta.data(), &block.beta[(size_t)(j * f.p)], sizeof(double) * (size_t)f.p) == 0 &&
                      std::memcmp(alone.residuals.data(), &block.residuals[(size_t)(j * n)], sizeof(double) * (size_t)n) == 0,
                  l.c_str(), "differs from the sample fitted alone");
        }
        // The corrected signal in place of the residuals: residuals + offset
        // where a sample has a value, its signal elsewhere, to the bit.
        FitOutputs joined;
        CHECK(fit_samples(f, 0, f.samples, 2.5, 5, level, &joined, 1), "fit", "no memory");
        bool same = same_doubles(joined.beta, block.beta) && same_doubles(joined.offset, block.offset);
        for (int32_t j = 0; j < f.samples; ++j) {
            for (int64_t i = 0; i < n; ++i) {
                const size_t at = (size_t)(j * n + i);
                // The addition is the same single operation that is expected of the code, so the
                // two agree to the last bit. Where the signal is not finite the sample's own value
                // must come through, infinite or NaN, which is why bits are compared.
                const double want = std::isfinite(f.y[at]) ? block.residuals[at] + block.offset[(size_t)j] : f.y[at];
                same = same && std::memcmp(&want, &joined.residuals[at], sizeof want) == 0;
            }
        }
        CHECK(same, ("corrected signal" + at).c_str(), "differs from residuals + offset");
        FitOutputs portable;
        CHECK(fit_samples(f, 0, f.samples, 2.5, 5, vector_portable, &portable), "fit", "no memory");
        CHECK(same_doubles(portable.beta, block.beta) && same_doubles(portable.residuals, block.residuals),
              ("kernels" + at).c_str(), "results differ from the portable kernels");
    }

    // Abandoned at every progress check: nothing leaks (LeakSanitizer), and
    // the next fit gives the same numbers.
    FitOutputs want, got;
    // Counts the host checks of one complete fit. Every point up to that total is then tried,
    // which is affordable here because a fit consults the host only a few times.
    progress_calls = 0;
    fit_samples(f, 0, f.samples, 2.5, 5, vector_portable, &want);
    const long total = progress_calls;
    CHECK(total > 3, "abandoned fits", "only %ld progress checks", total);
    for (long point = 1; point <= total; ++point) {
        const bool abandoned = fit_abandoned_at(point, f, &got);
        // Releases what the jump left in fit_work. Had the fit run to its end, it would already
        // have freed its work, and this would be a second free of the same holder.
        fit_work_free(&fit_work);
        CHECK(abandoned, "abandoned fits", "not abandoned at check %ld", point);
    }
    fit_samples(f, 0, f.samples, 2.5, 5, vector_portable, &got);
    CHECK(same_doubles(got.beta, want.beta) && same_doubles(got.residuals, want.residuals),
          "abandoned fits", "a fit after them differs");
}

// Runs each file of a directory through a fuzz target's input function as a case of its own, so
// that a failure names the file. A missing directory is reported on stderr but counts neither as
// passed nor as failed.
void replay(const std::string& dir, void (*input)(const uint8_t*, size_t), const char* what) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        std::fprintf(stderr, "no corpus directory %s\n", dir.c_str());
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    // The order in which a directory is read differs between file systems. Sorting keeps the
    // cases, and with them the digest, in the same order everywhere.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        run_case(std::string(what) + " corpus " + name, [&] {
            std::string bytes;
            if (!read_whole_file(dir + "/" + name, &bytes)) return;
            input((const uint8_t*)bytes.data(), bytes.size());
        });
    }
}

}  // namespace

namespace {

// Gives the raw bytes, compressed or not. Binary mode keeps Windows from changing line ends. A
// file that cannot be opened gives an empty string, which the comparisons then report.
std::string file_contents(const std::string& path) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char piece[65536];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, f)) > 0) bytes.append(piece, got);
    std::fclose(f);
    return bytes;
}

// Hands over the whole input at once, marked as the last, and calls again for as long as the
// decoder fills the output. An ending other than gzip_end gives the word "damaged", which no test
// text equals, so callers need only one comparison.
std::string gunzip(const std::string& packed, GzipBackend backend) {
    std::string out;
    GzipDecoder* d = gzip_decoder_new(backend);
    const unsigned char* in = (const unsigned char*)packed.data();
    size_t left = packed.size();
    std::vector<unsigned char> room(1 << 16);
    GzipStatus s = gzip_ok;
    while (s == gzip_ok) {
        size_t made = 0;
        s = gzip_decode(d, &in, &left, true, room.data(), room.size(), &made);
        out.append((const char*)room.data(), made);
    }
    gzip_decoder_free(&d);
    return s == gzip_end ? out : std::string("damaged");
}

}  // namespace

// Text files as the GC-file and signal-file writers make them: pieces of
// every size (none, one byte, more than the buffer) through the buffer,
// plain and at both gzip levels; the gzip members of both encoders at each
// level inflate to the same text with both decoders; a writer freed before
// it is closed leaves its file closed.
void text_writer_tests() {
    const std::string text = random_letters(3 * text_buffer_size + 12345, "ACGT\t\n0123", 77);
    std::vector<GzipBackend> backends = {gzip_backend_zlib};
    // The second backend is used only where it is detected at run time. With zlib alone the loops
    // over pairs of encoder and decoder shrink to the one pair.
    if (gzip_backend_detect() == gzip_backend_isal) backends.push_back(gzip_backend_isal);
    for (int level : {0, gc_file_gzip_level, signal_file_gzip_level}) {
        const bool gzip = level > 0;
        const std::string path = scratch(gzip ? ".txt.gz" : ".txt");
        TextWriter w;
        text_writer_init(&w);
        bool ok = text_writer_open(&w, path.c_str(), level);
        // Seven piece sizes taken in turn, from nothing at all to twice the buffer, so that pieces
        // land inside the buffer, across its end and beyond it. The empty piece does not stall the
        // loop, because the next size moves on.
        const size_t sizes[] = {0, 1, 7, 300, text_buffer_size + 5, 65536, 2 * text_buffer_size};
        size_t at = 0;
        for (size_t k = 0; ok && at < text.size(); ++k) {
            const size_t n = std::min(sizes[k % 7], text.size() - at);
            ok = text_writer_put(&w, text.data() + at, n);
            at += n;
            // Flushing after each third piece empties the buffer when it is only partly full. The
            // text must come out the same wherever that happens.
            if (ok && k % 3 == 0) ok = text_writer_flush(&w);
        }
        // Closing is a step of its own with a result, since the last bytes and the gzip trailer
        // may fail to be written. Freeing reports nothing, so it cannot stand in for it.
        ok = ok && text_writer_close(&w);
        text_writer_free(&w);
        CHECK(ok, "text writer", "writing %s failed", path.c_str());
        const std::string written = file_contents(path);
        for (GzipBackend b : backends) {
            CHECK((gzip ? gunzip(written, b) : written) == text, "text writer",
                  "level %d: the file holds other text (decoder %d)", level, (int)b);
        }
    }
    for (int level : {1, 6, 9}) {
        for (GzipBackend encoder : backends) {
            GzipEncoder* e = gzip_encoder_new(encoder, level);
            std::string packed;
            // A small output buffer on purpose: the encoder has to stop and be called again many
            // times, keeping its state in between.
            std::vector<unsigned char> room(4096);
            const unsigned char* in = (const unsigned char*)text.data();
            size_t left = text.size();
            GzipStatus s = gzip_ok;
            while (s == gzip_ok) {
                size_t made = 0;
                s = gzip_encode(e, &in, &left, true, room.data(), room.size(), &made);
                packed.append((const char*)room.data(), made);
            }
            gzip_encoder_free(&e);
            CHECK(s == gzip_end && left == 0, "gzip encoder", "encoder %d, level %d ended with %d",
                  (int)encoder, level, (int)s);
            // Every encoder's output goes through every decoder, so two halves of one library that
            // only understand each other would be noticed.
            for (GzipBackend decoder : backends) {
                CHECK(gunzip(packed, decoder) == text, "gzip encoder",
                      "encoder %d, level %d, decoder %d: other text", (int)encoder, level,
                      (int)decoder);
            }
        }
    }
    // A signal file written at its level holds the bytes zlib's own gzip
    // file writer (gzopen "wb6") gives the same text, as the signal files
    // were once written.
    {
        const std::string ours = scratch(".txt.gz");
        TextWriter w;
        text_writer_init(&w);
        // The text is handed over here in two pieces and to gzwrite below in pieces of 300,000
        // bytes. The bytes in the file have to agree all the same.
        bool ok = text_writer_open(&w, ours.c_str(), signal_file_gzip_level) &&
                  text_writer_put(&w, text.data(), 1000) &&
                  text_writer_put(&w, text.data() + 1000, text.size() - 1000) &&
                  text_writer_close(&w);
        text_writer_free(&w);
        const std::string theirs = scratch(".txt.gz");
        gzFile f = gzopen(theirs.c_str(), "wb6");
        // gzbuffer is accepted only before the first write, so it is called straight after the
        // open.
        ok = ok && f && gzbuffer(f, 1 << 20) == 0;
        for (size_t at = 0; ok && at < text.size(); at += 300000) {
            const unsigned n = (unsigned)std::min<size_t>(300000, text.size() - at);
            ok = gzwrite(f, text.data() + at, n) == (int)n;
        }
        // gzclose comes first in the condition so that it runs even when a write has failed. With
        // ok in front the handle would leak in that case.
        if (f) ok = gzclose(f) == Z_OK && ok;
        CHECK(ok && file_contents(ours) == file_contents(theirs), "text writer",
              "level %d: other bytes than gzopen's", signal_file_gzip_level);
    }
    const std::string path = scratch(".txt.gz");
    TextWriter w;
    text_writer_init(&w);
    CHECK(text_writer_open(&w, path.c_str(), gc_file_gzip_level) &&
              text_writer_put(&w, text.data(), text.size()),
          "text writer", "writing unfinished %s failed", path.c_str());
    // Freed without having been closed, and then once more. The first call has to close the file
    // and drop the encoder, the second has to find nothing; the check after them looks at the
    // cleared fields.
    text_writer_free(&w);
    text_writer_free(&w);
    CHECK(!w.file && !w.gzip && !w.text, "text writer", "a freed writer holds resources");
}

// Rows of GC-file fields as the writer joins them: text of every length
// (none, short, longer than a field's room and than the buffer, missing),
// integers with NA and both signs, fractions with NaN, ties of the seventh
// decimal and values outside 0.001..0.999999, percentages. Every vector
// level writes the same text, each fraction away from a tie is "%.6f" less
// its trailing zeros, and a tab in a text field stops the writer there.
double round_millionths(double x) {
    return std::round(x * 1e6) / 1e6;
}

// Writes the columns to a plain file and returns its text, or an empty string if anything failed.
// When a text field is refused, bad_column and bad_row say where it is.
std::string gc_rows_text(const std::vector<GcFieldColumn>& columns, int32_t n, VectorLevel level,
                         GcRowsStatus* status, int32_t* bad_column, int32_t* bad_row) {
    const std::string path = scratch(".txt");
    TextWriter w;
    text_writer_init(&w);
    bool ok = text_writer_open(&w, path.c_str(), 0);
    *status = gc_rows_ok;
    // Rows are written in blocks of 1,000, so 3,001 rows take four calls and the last has a single
    // row. Each block is a copy of the columns with their pointers moved on by from.
    for (int32_t from = 0; ok && from < n && *status == gc_rows_ok; from += 1000) {
        std::vector<GcFieldColumn> block = columns;
        for (GcFieldColumn& c : block) {
            // A column uses only some of the pointers and the others are null, so only those that
            // are set are moved.
            if (c.text) c.text += from;
            if (c.text_length) c.text_length += from;
            if (c.integers) c.integers += from;
            if (c.doubles) c.doubles += from;
        }
        *status = gc_write_rows(&w, block.data(), (int32_t)block.size(), std::min(1000, n - from),
                                round_millionths, level, bad_column, bad_row);
        // The writer counts rows within its block. Adding from gives the row in the table: row 500
        // of the second block becomes 1500.
        if (*status == gc_rows_bad_text) *bad_row += from;
    }
    ok = ok && *status == gc_rows_ok && text_writer_close(&w);
    text_writer_free(&w);
    return ok ? file_contents(path) : std::string();
}

void gc_rows_tests() {
    const int32_t n = 3001;
    std::mt19937_64 rng(91);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::string> names(n);
    std::vector<const char*> text(n);
    std::vector<int32_t> lengths(n), integers(n);
    std::vector<double> fractions(n), percents(n);
    for (int32_t i = 0; i < n; ++i) {
        // Row 7 has a long name and row 11 one of three times the buffer, while the rest have 0 to
        // 19 characters. None of the letters is a tab or line end, which the splitting of lines
        // further down relies on.
        names[i] = random_letters(i == 7 ? 400 : i == 11 ? 3 * text_buffer_size : rng() % 20,
                                  "ACGTxyz_-.", (uint64_t)i);
        // Shifting by 33 leaves 31 bits, and taking away 2^29 gives values from -536,870,912 to
        // 1,610,612,735, so both signs and many lengths occur. Every fiftieth is missing.
        integers[i] = i % 50 == 0 ? gc_missing_integer : (int32_t)(rng() >> 33) - (1 << 29);
        // The conditions are tried in order, so row 0 is NaN. (2k + 1) / 2,000,000 is an odd
        // number of half millionths, a tie in the seventh decimal. 12.5 and values below 0.0001
        // lie outside the range in which the short form applies.
        fractions[i] = i % 31 == 0   ? NAN
                       : i % 37 == 0 ? (2.0 * (double)(rng() % 1000000) + 1.0) / 2e6
                       : i % 41 == 0 ? 12.5
                       : i % 43 == 0 ? 1e-4 * unit(rng)
                                     : unit(rng);
        percents[i] = 100 * unit(rng);
    }
    for (int32_t i = 0; i < n; ++i) {
        // A missing text is a null pointer, and its length stays set, so the writer has to look at
        // the pointer first. The pointers are taken in a loop of their own, once the names are
        // final, since assigning to a string can move its characters.
        text[i] = i % 97 == 5 ? nullptr : names[i].c_str();
        lengths[i] = (int32_t)names[i].size();
    }
    // The same fractions from the far end, so that the two fraction fields of a row are usually of
    // different kinds next to each other.
    std::vector<double> reversed(fractions.rbegin(), fractions.rend());
    const std::vector<GcFieldColumn> columns = {
        {gc_field_text, text.data(), lengths.data(), nullptr, nullptr},
        {gc_field_integer, nullptr, nullptr, integers.data(), nullptr},
        {gc_field_decimal6, nullptr, nullptr, nullptr, fractions.data()},
        {gc_field_decimal6, nullptr, nullptr, nullptr, reversed.data()},
        {gc_field_fixed3, nullptr, nullptr, nullptr, percents.data()}};
    GcRowsStatus status = gc_rows_ok;
    int32_t bad_column = -1, bad_row = -1;
    std::string first;
    for (VectorLevel level : runnable_levels()) {
        const std::string got = gc_rows_text(columns, n, level, &status, &bad_column, &bad_row);
        CHECK(status == gc_rows_ok && !got.empty(), "gc rows", "%s: writing failed",
              level_name(level));
        // The first level's text is the standard for the others, and the checks of single fields
        // below then need to look at this one text only.
        if (first.empty()) first = got;
        CHECK(got == first, "gc rows", "%s writes other text", level_name(level));
    }
    // The third field of each row against "%.6f".
    size_t at = 0;
    for (int32_t i = 0; i < n && at < first.size(); ++i) {
        const size_t end = first.find('\n', at);
        const std::string line = first.substr(at, end - at);
        // Moved to the next line before any row is skipped, so that lines and fractions stay in
        // step.
        at = end + 1;
        const double x = fractions[i];
        const double part = x * 1e6 - std::floor(x * 1e6);
        // Skips values outside the range and NaN, for which the first comparison is false. Values
        // within 0.00001 of a tie are skipped as well, since rounding may go either way there.
        if (!(x >= 0.001 && x < 0.999999) || std::fabs(part - 0.5) < 1e-5) continue;
        size_t field = 0;
        for (int k = 0; k < 2; ++k) field = line.find('\t', field) + 1;
        const std::string got = line.substr(field, line.find('\t', field) - field);
        char want[32];
        std::snprintf(want, sizeof want, "%.6f", x);
        std::string expected = want;
        // "%.6f" of 0.25 is 0.250000 and becomes 0.25. There is always a digit other than zero to
        // stop at, because values here are at least 0.001.
        expected.erase(expected.find_last_not_of('0') + 1);
        CHECK(got == expected, "gc rows", "row %d: %s for %.17g, not %s", (int)i, got.c_str(), x,
              expected.c_str());
    }
    // A gcmodel's columns (two of text, integers, "%.3f"), which the writer
    // joins with no choice of form per field, against the fields made here.
    const std::vector<GcFieldColumn> gcmodel = {columns[0], columns[0], columns[1], columns[4]};
    // The expected text is built field by field with the standard library. A row with a missing
    // name gives "NA" twice, since the name column appears twice in this layout.
    std::string want;
    for (int32_t i = 0; i < n; ++i) {
        const std::string name = text[i] ? names[i] : "NA";
        const std::string position =
            integers[i] == gc_missing_integer ? "NA" : std::to_string(integers[i]);
        char percent[64];
        std::snprintf(percent, sizeof percent, "%.3f", percents[i]);
        want += name + "\t" + name + "\t" + position + "\t" + percent + "\n";
    }
    CHECK(gc_rows_text(gcmodel, n, runnable_levels()[0], &status, &bad_column, &bad_row) == want,
          "gc rows", "a gcmodel's rows differ from their fields");
    names[1500] = "a\tb";
    // Changing the name may have moved its characters, so the pointer is taken again, and the
    // length with it. Row 1500 was not one of the missing names and lies in the second block, so
    // the reported row also tests the adding of the block's start.
    text[1500] = names[1500].c_str();
    lengths[1500] = 3;
    for (VectorLevel level : runnable_levels()) {
        gc_rows_text(columns, n, level, &status, &bad_column, &bad_row);
        CHECK(status == gc_rows_bad_text && bad_column == 0 && bad_row == 1500, "gc rows",
              "%s: a tab in a name gave status %d at %d, %d", level_name(level), (int)status,
              (int)bad_column, (int)bad_row);
    }
    gc_rows_text(gcmodel, n, runnable_levels()[0], &status, &bad_column, &bad_row);
    CHECK(status == gc_rows_bad_text && bad_column == 0 && bad_row == 1500, "gc rows",
          "a gcmodel: a tab in a name gave status %d at %d, %d", (int)status, (int)bad_column,
          (int)bad_row);
}

// Wave QC statistics on exact-size buffers: bins with and without values,
// NaN and infinite values, ties, steps enough for the bracketed selection,
// and columns with and without missing values, against plain sorts and
// two-pass sums; every vector level gives the same correlations.
void wave_stats_tests() {
    const int32_t n = 40009, samples = 3, columns = 2;
    std::vector<double> signal((size_t)n * samples), col0(n), col1(n);
    uint64_t state = 12345;
    // A generator of its own, with its state in the lambda's reference: each call changes what the
    // following ones give, so the order of the three signal lines in the loop is part of the test
    // data.
    auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double)(state >> 11) / 9007199254740992.0;
    };
    for (int32_t i = 0; i < n; ++i) {
        col0[i] = uniform();
        col1[i] = i % 97 == 0 ? std::nan("") : uniform() - 0.5;
        signal[i] = std::floor(uniform() * 50) / 10;             // ties
        signal[n + i] = 0.3 * col0[i] + uniform();
        signal[2 * n + i] = i % 1000 == 7 ? std::nan("") : uniform();
    }
    // An infinite value in row 5 of sample 2. Row 7 of that sample is NaN, so the bin of rows 1 to
    // 10 keeps 8 of its 10 values, an even number whose median is the mean of two.
    signal[2 * n + 5] = HUGE_VAL;
    // Bins of 0, 1, 10 and 39998 rows; the walk is every row in order, with
    // a second chromosome from row 30000.
    std::vector<int32_t> bin_rows, bin_ends, walk_rows(n), walk_first(n, 0);
    for (int32_t i = 0; i < 11; ++i) bin_rows.push_back(i);
    // Running ends, not sizes: bin b covers entries from the end before it up to its own. 0, 1, 11
    // and n give an empty bin, one row, ten rows and the remaining 39,998.
    bin_ends = {0, 1, 11};
    for (int32_t i = 11; i < n; ++i) bin_rows.push_back(i);
    bin_ends.push_back(n);
    for (int32_t i = 0; i < n; ++i) walk_rows[i] = i;
    // A 1 marks the first row of a chromosome. No step is taken from the row before it, so the
    // jump from 29,999 to 30,000 does not count.
    walk_first[0] = walk_first[30000] = 1;
    const double* column_values[2] = {col0.data(), col1.data()};
    std::vector<std::vector<double>> correlations;
    for (VectorLevel level : runnable_levels()) {
        WaveStatsInput in{n, samples, signal.data(), (int32_t)bin_ends.size(), bin_rows.data(),
                          bin_ends.data(), n, walk_rows.data(), walk_first.data(), columns,
                          column_values, level};
        const size_t bins = bin_ends.size();
        std::vector<double> median(bins * samples), q1(samples), q3(samples), mapd(samples),
            cor((size_t)columns * samples);
        std::vector<int32_t> values(bins * samples), steps(samples);
        WaveStatsOutput out{median.data(), values.data(), steps.data(), q1.data(),
                            q3.data(),     mapd.data(),   cor.data()};
        // Every scratch array has just the size the call needs, so AddressSanitizer reports any
        // use beyond it. The tiles hold correlation_tile rows for each column, and for two arrays
        // on the sample's side.
        std::vector<double> buf(n), spare(n), column_tile((size_t)columns * correlation_tile),
            sample_tile(2 * correlation_tile), means(columns), squares(columns),
            sample_means(samples), sample_squares(samples);
        bool column_complete[columns], sample_complete[samples];
        WaveStatsScratch work{buf.data(),         spare.data(),      column_tile.data(),
                              sample_tile.data(), column_complete,   means.data(),
                              squares.data(),     sample_complete,   sample_means.data(),
                              sample_squares.data()};
        wave_stats(&in, &out, &work);
        correlations.push_back(cor);
        for (int32_t j = 0; j < samples; ++j) {
            const double* y = signal.data() + (size_t)j * n;
            for (size_t b = 0; b < bins; ++b) {
                std::vector<double> v;
                for (int32_t k = b ? bin_ends[b - 1] : 0; k < bin_ends[b]; ++k) {
                    if (std::isfinite(y[bin_rows[k]])) v.push_back(y[bin_rows[k]]);
                }
                std::sort(v.begin(), v.end());
                const size_t c = v.size();
                CHECK(values[b + bins * j] == (int32_t)c, "wave bins", "count of bin %zu", b);
                // The middle value, or the mean of the middle two. An empty bin has count 0 and
                // median NaN, so 0 is only a placeholder here.
                const double want =
                    c == 0 ? 0 : c % 2 ? v[c / 2] : (v[c / 2 - 1] + v[c / 2]) / 2;
                CHECK(c == 0 ? std::isnan(median[b + bins * j]) : median[b + bins * j] == want,
                      "wave bins", "median of bin %zu, sample %d", b, j);
            }
            std::vector<double> d, a;
            double last = 0;
            bool have = false;
            for (int32_t i = 0; i < n; ++i) {
                if (walk_first[i]) have = false;
                // A row without a value is passed over while last is kept, so the next step
                // reaches across the gap to the last value seen on the same chromosome.
                if (!std::isfinite(y[i])) continue;
                if (have) d.push_back(y[i] - last);
                last = y[i];
                have = true;
            }
            for (double x : d) a.push_back(std::fabs(x));
            std::sort(d.begin(), d.end());
            std::sort(a.begin(), a.end());
            const size_t c = d.size();
            CHECK(steps[j] == (int32_t)c, "wave steps", "count, sample %d", j);
            const double mid = c % 2 ? a[c / 2] : (a[c / 2 - 1] + a[c / 2]) / 2;
            CHECK(mapd[j] == mid, "wave steps", "median size, sample %d", j);
            for (int q = 0; q < 2; ++q) {
                // The quartile's place counted from 1. With 6 steps the lower one is at 2.25:
                // three quarters of the second value and one quarter of the third.
                const double h = 1.0 + (double)(c - 1) * (q ? 0.75 : 0.25);
                const size_t lo = (size_t)std::floor(h);
                double want = d[lo - 1];
                // When h is a whole number there is nothing to interpolate, and d[lo] could lie
                // past the end. Equal neighbours are left alone too, since weighting them could
                // change the last bit and the comparison below is exact.
                if (h > lo && d[lo] != want) want = (1 - (h - lo)) * want + (h - lo) * d[lo];
                CHECK((q ? q3[j] : q1[j]) == want, "wave steps", "quartile %d, sample %d", q, j);
            }
            for (int32_t k = 0; k < columns; ++k) {
                // Rows count only where both the signal and the column are finite, so the means
                // are taken separately for each pair. The first pass gives the means, the second
                // the sums of squares and products about them.
                double sy = 0, sg = 0, syy = 0, sgg = 0, syg = 0;
                int32_t m = 0;
                const double* g = column_values[k];
                for (int32_t i = 0; i < n; ++i) {
                    if (!std::isfinite(y[i]) || !std::isfinite(g[i])) continue;
                    sy += y[i];
                    sg += g[i];
                    ++m;
                }
                for (int32_t i = 0; i < n; ++i) {
                    if (!std::isfinite(y[i]) || !std::isfinite(g[i])) continue;
                    syy += (y[i] - sy / m) * (y[i] - sy / m);
                    sgg += (g[i] - sg / m) * (g[i] - sg / m);
                    syg += (y[i] - sy / m) * (g[i] - sg / m);
                }
                const double r = syg / std::sqrt(syy * sgg);
                // A tolerance is used because the code under test may add in another order than
                // this plain loop. Among the vector levels, however, the values must be identical,
                // which the last loop of this function checks.
                CHECK(std::fabs(cor[k + columns * j] - r) < 1e-12, "wave correlations",
                      "sample %d, column %d: %.17g against %.17g", j, k, cor[k + columns * j], r);
            }
        }
    }
    for (const std::vector<double>& c : correlations) {
        CHECK(c == correlations[0], "wave correlations", "vector levels differ");
    }
}

// ---- signal files -------------------------------------------------------------

double signal_strtod(const char* text, size_t length) {
    std::string s(text, length);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) return NAN;
    while (*end == ' ') ++end;
    return *end ? NAN : v;
}

// A file of `rows` probes named p<k> in the order given, the log R ratio in
// column 2 of 3, lines ending as `ends` says in turn.
struct SignalFixture {
    std::string text;
    std::vector<std::string> names;  // the measures' names
    std::vector<int32_t> want_at;
    std::vector<double> want_lrr;
};

SignalFixture signal_fixture(int32_t rows, uint64_t seed) {
    SignalFixture f;
    std::mt19937_64 g(seed);
    // Starts with a UTF-8 byte order mark, so the first column's title is not simply the first
    // bytes of the file. The header ends in CR LF, whatever the rows use.
    f.text = "\xef\xbb\xbfName\tS.Log R Ratio\tS.B Allele Freq\r\n";
    for (int32_t k = 0; k < rows; ++k) f.names.push_back("p" + std::to_string(k));
    const char* ends[3] = {"\n", "\r\n", "\n"};
    for (int32_t r = 0; r < rows; ++r) {
        // Mostly in the measures' order, some rows swapped, some unknown.
        int32_t k = r;
        // A row takes its neighbour's name and the neighbour is not told, so a name can turn up
        // twice. The loop after this one sorts that out.
        if (g() % 50 == 0 && r + 1 < rows) k = r + 1;
        if (g() % 50 == 1 && r > 0) k = r - 1;
        const bool known = g() % 40 != 0;
        const std::string name = known ? f.names[(size_t)k] : "x" + std::to_string(r);
        // Keep names unique: a swapped pair may repeat one; make it unknown.
        char value[40];
        const uint64_t kind = g() % 20;
        double v = NAN;
        if (kind == 0) {
            std::strcpy(value, "NaN");
        } else if (kind == 1) {
            std::strcpy(value, "-");
        } else {
            // Values from -1.0000 to 1.0000 in steps of 0.0001. The expected number is read back
            // from the printed text, so it is the double that this text stands for and not the one
            // it was printed from.
            v = std::round((double)(int64_t)(g() % 20001) - 10000.0) / 10000.0;
            std::snprintf(value, sizeof value, "%.4f", v);
            v = std::strtod(value, nullptr);
        }
        f.text += name + "\t" + value + "\t0.5" + ends[r % 3];
        f.want_at.push_back(known ? k + 1 : -1);
        f.want_lrr.push_back(v);
    }
    // Drop duplicates the swaps made: the later row becomes unknown.
    std::vector<char> taken(f.names.size(), 0);
    std::string rebuilt;
    size_t at = f.text.find('\n') + 1;
    rebuilt = f.text.substr(0, at);
    for (size_t r = 0; r < f.want_at.size(); ++r) {
        const size_t end = f.text.find('\n', at) + 1;
        std::string line = f.text.substr(at, end - at);
        at = end;
        // A reference, so setting k below also corrects the expected result. The first row with a
        // name keeps it; a later one becomes y and its row number, which cannot clash with p or x
        // names.
        int32_t& k = f.want_at[r];
        if (k > 0 && taken[(size_t)k - 1]) {
            // Only the name is replaced: the line is kept from its first tab on, with its value
            // and its own line ending.
            line = "y" + std::to_string(r) + line.substr(line.find('\t'));
            k = -1;
        }
        if (k > 0) taken[(size_t)k - 1] = 1;
        rebuilt += line;
    }
    f.text = rebuilt;
    return f;
}

// Everything a read, scan and write of one file holds: made before the
// point an abandoned call jumps back to, so that a jump skips no destructor.
struct SignalRound {
    SignalBytes bytes;
    SignalWork work;
    TextWriter out;
    SignalScan scan;
    std::string text;
    std::vector<int32_t> at, rows, len;
    std::vector<double> lrr, values;
    std::vector<const char*> ptr;
};

// Scans text (width 3, names in column 1, log R ratios in column 2) into
// r->scan, r->at and r->lrr; r->work is left to the caller to free.
bool signal_scan_text(const std::string& text, const std::vector<std::string>& names,
                      SignalRound* r) {
    SignalScan* scan = &r->scan;
    std::vector<const char*>* ptr = &r->ptr;
    std::vector<int32_t>* len = &r->len;
    std::vector<int32_t>* at = &r->at;
    std::vector<double>* lrr = &r->lrr;
    // The rows start after the header's line end.
    const int64_t body = (int64_t)text.find('\n') + 1;
    ptr->clear();
    len->clear();
    for (const std::string& n : names) {
        ptr->push_back(n.c_str());
        len->push_back((int32_t)n.size());
    }
    std::memset(scan, 0, sizeof *scan);
    scan->bytes = (const unsigned char*)text.data();
    scan->size = (int64_t)text.size();
    scan->body = body;
    scan->width = 3;
    scan->name_column = 0;
    scan->lrr_column = 1;
    // Rows are counted before they are scanned, because at and lrr are sized from the count and
    // the scan writes into them directly. Columns are numbered from 0 here.
    scan->rows = signal_row_count(scan->bytes, scan->size, body);
    scan->name_count = (int32_t)names.size();
    scan->name_text = ptr->data();
    scan->name_length = len->data();
    scan->number = signal_strtod;
    scan->no_match = -1;
    at->assign((size_t)scan->rows, 0);
    lrr->assign((size_t)scan->rows, 0);
    scan->at = at->data();
    scan->lrr = lrr->data();
    signal_scan_rows(scan, &r->work);
    return scan->failure == signal_ok;
}

// The text with the second field of rows[j] replaced by "%.15g" of values[j].
std::string signal_reference_write(const std::string& text, const std::vector<int32_t>& rows,
                                   const std::vector<double>& values) {
    std::string out = text.substr(0, text.find('\n') + 1);
    size_t at = out.size();
    size_t j = 0;
    for (int32_t r = 0; at < text.size(); ++r) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        if (j < rows.size() && rows[j] == r) {
            const size_t a = line.find('\t'), b = line.find('\t', a + 1);
            char v[40];
            std::snprintf(v, sizeof v, "%.15g", values[j++]);
            line = line.substr(0, a + 1) + v + line.substr(b);
        }
        out += line;
    }
    return out;
}

bool signal_round_at(SignalRound* r, const std::string& in_path,
                     const std::vector<std::string>& names, const std::string& out_path,
                     bool gzip, long abandon_at) {
    // The three holders are made empty before the jump point is set, so the release after a jump
    // is valid however early it comes.
    signal_bytes_init(&r->bytes);
    signal_work_init(&r->work);
    text_writer_init(&r->out);
    // After a jump this branch frees all three holders, even those not yet in use, and returns
    // false. The strings and vectors of r belong to the caller's frame, so their destructors still
    // run in the usual way.
    if (setjmp(abandon_point) != 0) {
        // What the host's release function does.
        signal_bytes_free(&r->bytes);
        signal_work_free(&r->work);
        text_writer_free(&r->out);
        return false;
    }
    // 0 leaves the call unarmed, and it runs to its end.
    arm_abandon(abandon_at);
    int os_error = 0;
    bool ok = signal_read_file(in_path.c_str(), &r->bytes, &os_error) == signal_read_ok;
    // Keeps a copy of the decoded text, because signal_round builds the expected output from it
    // after the bytes have been freed.
    if (ok) r->text.assign((const char*)r->bytes.text, (size_t)r->bytes.size);
    ok = ok && signal_scan_text(r->text, names, r);
    for (size_t k = 0; ok && k < r->at.size(); ++k) {
        // Only rows that matched a name and hold a finite ratio are replaced, and the others must
        // come through unchanged. They are added in file order, as both the writer and its
        // reference need. The new values have many digits, so "%.15g" is put to work.
        if (r->at[k] > 0 && std::isfinite(r->lrr[k])) {
            r->rows.push_back((int32_t)k);
            r->values.push_back(r->lrr[k] / 3.0 - 1e-7 * r->at[k]);
        }
    }
    ok = ok && text_writer_open(&r->out, out_path.c_str(), gzip ? signal_file_gzip_level : 0) &&
         signal_write_rows(r->bytes.text, r->bytes.size, r->scan.body, 1, r->rows.data(),
                           r->values.data(), (int64_t)r->rows.size(), &r->out) &&
         text_writer_close(&r->out);
    arm_abandon(0);
    text_writer_free(&r->out);
    signal_bytes_free(&r->bytes);
    signal_work_free(&r->work);
    return ok;
}

bool signal_round(const std::string& in_path, const std::vector<std::string>& names,
                  const std::string& out_path, bool gzip, std::string* written, long abandon_at) {
    SignalRound r;
    // written receives what the file ought to hold, not what it does hold. The caller reads the
    // file and compares the two.
    const bool ok = signal_round_at(&r, in_path, names, out_path, gzip, abandon_at);
    if (ok && written) *written = signal_reference_write(r.text, r.rows, r.values);
    return ok;
}

void signal_file_checks() {
    const char* l = "signal files";
    // "%.15g" of values of every size.
    std::mt19937_64 g(5);
    std::normal_distribution<double> normal(0, 0.3);
    long mismatches = 0;
    for (int i = 0; i < 300000; ++i) {
        double v;
        // Three kinds in turn: ordinary ratios, arbitrary bit patterns, which include NaN,
        // infinities and the smallest and largest numbers, and 53-bit integers scaled by powers of
        // two from -100 to 19.
        if (i % 3 == 0) {
            v = normal(g);
        } else if (i % 3 == 1) {
            uint64_t bits = g();
            std::memcpy(&v, &bits, sizeof v);
        } else {
            v = std::ldexp((double)(g() >> 11), (int)(g() % 120) - 100);
        }
        char a[40], b[40];
        std::snprintf(a, sizeof a, "%.15g", v);
        format_signal_value(v, b, sizeof b);
        // Only the first five differences are reported in detail, which is enough to fail the case
        // without hundreds of thousands of lines.
        if (std::strcmp(a, b) != 0 && mismatches++ < 5) {
            check_fail(l, "%.17g written as %s, not %s", v, b, a);
        }
    }

    // Rows matched and read as the file says; the same bytes written back
    // but for the replaced fields, plain and gzip.
    const SignalFixture f = signal_fixture(30000, 9);
    {
        SignalRound r;
        signal_work_init(&r.work);
        CHECK(signal_scan_text(f.text, f.names, &r), l, "scan failed: %d at line %lld",
              (int)r.scan.failure, (long long)r.scan.line);
        CHECK(r.at == f.want_at, l, "rows matched to the wrong names");
        bool same = r.lrr.size() == f.want_lrr.size();
        for (size_t k = 0; same && k < r.lrr.size(); ++k) {
            same = std::isnan(r.lrr[k]) ? std::isnan(f.want_lrr[k]) : r.lrr[k] == f.want_lrr[k];
        }
        CHECK(same, l, "log R ratios read wrongly");
        signal_work_free(&r.work);
    }
    const std::string plain = scratch(".txt"), packed = scratch(".txt.gz");
    write_file(plain, f.text.data(), f.text.size());
    const std::string gz = gzip_bytes(f.text.data(), f.text.size(), 6, f.text.size() / 2);
    write_file(packed, gz.data(), gz.size());
    // The plain file is written plain and the compressed one compressed. Both must hold the same
    // text in the end, so for the second the output is inflated before the comparison.
    for (int k = 0; k < 2; ++k) {
        const std::string out_path = scratch(k ? ".out.gz" : ".out");
        std::string want, got;
        CHECK(signal_round(k ? packed : plain, f.names, out_path, k == 1, &want, 0), l,
              "read, scan and write failed");
        if (k) {
            CHECK(gunzip_file(out_path, &got), l, "gzip output unreadable");
        } else {
            read_whole_file(out_path, &got);
        }
        CHECK(got == want, l, "%s output differs from the reference", k ? "gzip" : "plain");
    }

    // Ragged rows and names given twice, found at their lines.
    struct Bad {
        const char* text;
        SignalFailure failure;
        int64_t line, other_line;
    } bad[] = {{"N\tL\tB\np0\t1\t2\np1\t1\n", signal_ragged, 3, 0},
               {"N\tL\tB\np0\t1\t2\t3", signal_ragged, 2, 0},
               {"N\tL\tB\np0\t1\t2\n\np1\t1\t2\n", signal_ragged, 3, 0},
               {"N\tL\tB\np0\t1\t2\n\n\r\n", signal_ok, 0, 0},
               {"N\tL\tB\np0\t1\t2\np1\t1\t2\np0\t1\t2\n", signal_duplicate, 4, 2},
               {"N\tL\tB\nq\t1\t2\np1\t1\t2\nq\t1\t2\r\n", signal_duplicate, 4, 2},
               {"N\tL\tB\np0\t1\t2\r\np1\t1\t2\r", signal_ok, 0, 0}};
    for (const Bad& b : bad) {
        SignalRound r;
        signal_work_init(&r.work);
        // Text and names are temporaries that end with this statement, so the scan's pointers are
        // dead afterwards. Only its plain numbers are read below.
        signal_scan_text(b.text, {"p0", "p1"}, &r);
        const SignalScan& scan = r.scan;
        CHECK(scan.failure == b.failure && scan.line == b.line && scan.other_line == b.other_line,
              l, "failure %d at lines %lld, %lld in a bad file", (int)scan.failure,
              (long long)scan.line, (long long)scan.other_line);
        signal_work_free(&r.work);
    }

    // Abandoned at every progress check of a large file: nothing stays open
    // (leaks are found by the leak check at the end).
    const SignalFixture big = signal_fixture(600000, 10);
    const std::string big_path = scratch(".txt");
    write_file(big_path, big.text.data(), big.text.size());
    const int fds = open_fd_count();
    progress_calls = 0;
    const std::string out_path = scratch(".out");
    CHECK(signal_round(big_path, big.names, out_path, false, nullptr, 0), l, "large file failed");
    const long total = progress_calls;
    CHECK(total >= 5, l, "only %ld progress checks", total);
    int abandoned = 0;
    for (long point = 1; point <= total; ++point) {
        // Even points write gzip and odd ones plain, so calls are left with and without an encoder
        // open. The function returns false both for an abandoned call and for a failed one.
        abandoned += !signal_round(big_path, big.names, out_path, point % 2 == 0, nullptr, point);
        CHECK(open_fd_count() == fds, l, "descriptors open after abandoning at %ld", point);
    }
    CHECK(abandoned == (int)total, l, "%d of %ld calls abandoned", abandoned, total);
}

// The kernels that load a record's letters (load_letters: AVX-512 where the
// CPU has it, AVX2, portable) against a byte-by-byte reading, on buffers of
// exactly the bytes given and the room allowed, so that any load or store
// outside them is reported: every length up to 300 and a few long ones,
// dense and sparse members, room to spare, exactly enough and too little.
void letter_kernel_checks() {
    NucleotideAlphabet* alphabet = alphabet_new("ACGTNRYMSKWBDHV", 15);
    CHECK(alphabet != nullptr, "letter kernels", "no alphabet");
    if (!alphabet) return;
    std::vector<std::pair<std::string, LetterKernels>> kernels;
    for (VectorLevel level : runnable_levels()) {
        LetterKernels k;
        letter_kernels_init(&k, alphabet, level);
        // Where the wide kernel is on, it is tested and then switched off, so that the narrower
        // one that it would hide is tested on the same machine as well.
        if (k.wide) kernels.push_back({"avx512", k});
        k.wide = false;
        kernels.push_back({level_name(level), k});
    }
    const std::string members = "ACGTNRYMSKWBDHVacgtnrymskwbdhv";
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t n : {1000, 4096, 65537, 262144}) lengths.push_back(n);
    Rng rng(1805);
    for (size_t n : lengths) {
        for (int sparse = 0; sparse < 2; ++sparse) {
            std::vector<unsigned char> in(n);
            for (unsigned char& b : in) {
                const uint64_t r = rng.next();
                // In dense input about 3 bytes in 100 are drawn at random, in sparse input 40. A
                // random byte may still happen to be a member, so the expected letters are taken
                // from the alphabet's table and not from this choice.
                const bool member = (r % 100) >= (sparse ? 40u : 3u);
                b = member ? (unsigned char)members[(r >> 8) % members.size()]
                           : (unsigned char)(r >> 32);
            }
            std::string want;
            for (unsigned char b : in) {
                if (alphabet->member[b]) want += (char)alphabet->upper[b];
            }
            // Room to spare, exactly enough, half and one too few. With no letters at all the last
            // three are 0, so the kernel also gets an output without any room.
            const size_t rooms[4] = {n + 1, want.size(), want.size() / 2,
                                     want.size() ? want.size() - 1 : 0};
            for (size_t room : rooms) {
                for (const auto& kernel : kernels) {
                    std::vector<char> out(room);
                    bool overflow = false;
                    const size_t got = load_letters(&kernel.second, in.data(), n, out.data(), room,
                                                    &overflow);
                    // At most room letters are written, and these are the first ones in order.
                    // overflow must be set just when letters were left over: filling the room
                    // exactly is no overflow.
                    const size_t expect = std::min(room, want.size());
                    const bool same = got == expect && overflow == (want.size() > room) &&
                                      (expect == 0 || std::memcmp(out.data(), want.data(), expect) == 0);
                    CHECK(same, "letter kernels",
                          "%s: %zu bytes into room %zu gave %zu letters (overflow %d), not %zu",
                          kernel.first.c_str(), n, room, got, (int)overflow, expect);
                }
            }
        }
    }
    alphabet_free(&alphabet);
}

int main(int argc, char** argv) {
    std::vector<std::string> genomes;
    std::string corpus_reader, corpus_fragments, corpus_twobit, digest;
    bool quick = false;
    // Flags are read in pairs, each with its value after it, so --quick needs its 1. A flag at the
    // very end without a value is not looked at, and unknown flags are passed over together with
    // their value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--genome") genomes.push_back(argv[i + 1]);
        else if (flag == "--corpus-reader") corpus_reader = argv[i + 1];
        else if (flag == "--corpus-fragments") corpus_fragments = argv[i + 1];
        else if (flag == "--corpus-twobit") corpus_twobit = argv[i + 1];
        else if (flag == "--digest") digest = argv[i + 1];
        else if (flag == "--quick") quick = std::strcmp(argv[i + 1], "0") != 0;
    }
    std::printf("vector levels:");
    for (VectorLevel level : runnable_levels()) std::printf(" %s", level_name(level));
    std::printf("\n");
    // Opened before the first case, so that a digest is either complete or the run stops with
    // status 2.
    if (!digest.empty() && !digest_open(digest)) {
        std::perror(digest.c_str());
        return 2;
    }

    reader_tests(quick);
    measure_tests(genomes);
    twobit_tests();
    run_case("letter kernels", letter_kernel_checks);
    run_case("abandoned calls", abandoned_calls);
    run_case("wave statistics", wave_stats_tests);
    run_case("text files", text_writer_tests);
    run_case("GC file rows", gc_rows_tests);
    run_case("abandoned .2bit walks", abandoned_twobit_calls);
    // This case and the one after it are kept out of the digests.
    run_case("robust fit", robust_fit_checks, false);
    run_case("signal files", signal_file_checks, false);
    if (!corpus_reader.empty()) replay(corpus_reader, fuzz_reader_input, "reader");
    if (!corpus_fragments.empty()) replay(corpus_fragments, fuzz_fragments_input, "fragments");
    if (!corpus_twobit.empty()) replay(corpus_twobit, fuzz_twobit_input, "twobit");

    // Removed after all cases, since the list is the only record of these paths.
    for (const std::string& f : scratch_files) std::remove(f.c_str());
#ifdef DRIVER_HAS_LSAN
    // A last look at the whole process, after every case has released what it held. It finds leaks
    // from the cases that have no leak check of their own, and as a case it counts towards the
    // exit status.
    run_case("no leaks", [] { CHECK(__lsan_do_recoverable_leak_check() == 0, "leaks", "memory leaked"); });
#endif
    digest_close();
    std::fflush(stderr);
    std::printf("sanitize: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
