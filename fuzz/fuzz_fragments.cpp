// Fuzz target: a sequence, site patterns (literal, or IUPAC with ambiguity
// codes) and probes decoded from the input; probe windows, window_gc, the
// parsed patterns, the probe order, the fragments and find_cut are all
// compared with reference code at every vector level, and IUPAC sites also
// with their concrete expansions.
#include "checks.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Reads the input front to back; past its end it goes on with a generator
// seeded from the input, so short inputs still make long sequences.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint64_t state;
    Input(const uint8_t* d, size_t n) : data(d), size(n), state(0x243F6A8885A308D3ULL) {
        for (size_t i = 0; i < n; ++i) state = (state ^ d[i]) * 0x100000001B3ULL;
        state |= 1;
    }
    uint8_t byte() {
        if (at < size) return data[at++];
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (uint8_t)(state >> 24);
    }
    uint32_t u16() { return (uint32_t)byte() | ((uint32_t)byte() << 8); }
    uint32_t u32() { return u16() | (u16() << 16); }
};

const char* const letter_sets[] = {"ACGT", "AC", "ACGTN", "ACGTNRYMSKWBDHV", "GCS", "ATW"};

}  // namespace

void fuzz_fragments_input(const uint8_t* data, size_t size) {
    Input in(data, size);
    uint8_t flags = in.byte();
    const char* set = letter_sets[(flags & 7) % 6];
    size_t set_size = std::string(set).size();
    // Mostly short sequences; some tiny ones, and some that span several of
    // the sweep's 65,536-start chunks.
    int32_t length = (flags & 8)    ? (int32_t)(in.byte() % 24)
                     : (flags & 16) ? (int32_t)(60000 + in.u16() * 2)
                                    : (int32_t)(in.u16() % 3001);
    std::string letters;
    for (int32_t p = 0; p < length; ++p) letters.push_back(set[in.byte() % set_size]);

    // Bit 5 of the flags: sites in IUPAC syntax, with ambiguity codes.
    const bool iupac = (flags & 32) != 0;
    const char* const site_letters = iupac ? "ACGTacgt|RYSWKMBDHVNn" : "ACGTacgt|";
    const size_t site_letter_count = iupac ? 21 : 9;
    std::vector<std::string> sites(in.byte() % 12);
    for (std::string& s : sites) {
        size_t n = in.byte() % 11;
        for (size_t k = 0; k < n; ++k) {
            uint8_t b = in.byte();
            // mostly bases, codes and marks
            s.push_back(b < 216 ? site_letters[b % site_letter_count] : (char)b);
        }
    }

    const int32_t extremes[] = {INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 1, -1, 0, length,
                                length + 1, length + 2, -length, 1 << 30, -(1 << 30)};
    std::vector<int32_t> start(in.byte() % 40), end(start.size());
    for (size_t i = 0; i < start.size(); ++i) {
        uint8_t mode = in.byte() % 10;
        if (mode == 0) {
            start[i] = (int32_t)in.u32();
            end[i] = (int32_t)in.u32();
        } else if (mode == 1) {
            start[i] = extremes[in.byte() % 12];
            end[i] = extremes[in.byte() % 12];
        } else {
            start[i] = (int32_t)(in.u16() % (uint32_t)(length + 6)) - 2;
            end[i] = start[i] + (int8_t)in.byte();
        }
    }

    OwnedGenome genome(letters);
    MeasureOptions options;
    options.random_windows = 40;
    options.random_scans = 40;
    options.find_cut_max_scan = 20000;
    options.seed = in.state;
    options.iupac = iupac;
    check_measures(&genome.genome, sites, start, end, "fuzz fragments", options);
}

#ifndef BRANTOC_NO_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long before = check_failures;
    fuzz_fragments_input(data, size);
    if (check_failures != before) std::abort();
    return 0;
}
#endif
