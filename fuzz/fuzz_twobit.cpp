// Fuzz target: .2bit files. The input is either taken as a file as it
// stands, or (first byte of 128 or more) decoded into records that are written as a
// sound .2bit file and then, as further bytes say, cut short or overwritten.
// Either way the native reader must agree with a literal reading written
// here: the same index, the same records turned down, the same letters (N in
// N blocks, mask blocks without effect) read in pieces from any letter on,
// and the records walk measuring exactly the sound records; nothing may stay
// open.
#include "checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Folds four bytes into a word, most significant first: index i runs forward for big-endian and 3
// - i backward for little-endian, so 43 27 41 1A read as little-endian gives 0x1A412743. There is
// no bounds check, so callers must first know that at + 4 lies within the string.
uint32_t ref_word(const std::string& b, size_t at, bool big) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = (unsigned char)b[at + (size_t)(big ? i : 3 - i)];
        v = v << 8 | byte;
    }
    return v;
}

// Writes the low 32 bits of v and silently drops the rest, which is why a 64-bit offset takes two
// calls, one for each half.
void put_word(std::string* out, uint64_t v, bool big) {
    for (int i = 0; i < 4; ++i) {
        const int shift = big ? 24 - 8 * i : 8 * i;
        out->push_back((char)((v >> shift) & 0xFF));
    }
}

// Runs of positions where pick(c) holds: 0-based starts and sizes.
template <typename Pick>
void runs_of(const std::string& s, Pick pick, std::vector<uint32_t>* starts,
             std::vector<uint32_t>* sizes) {
    // Each run is taken as far as it goes, so the runs come out ascending, non-empty and never
    // touching: "ACNNGN" with a pick of N gives starts 2, 5 and sizes 2, 1.
    for (size_t i = 0; i < s.size();) {
        if (!pick(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && pick(s[j])) ++j;
        starts->push_back((uint32_t)i);
        sizes->push_back((uint32_t)(j - i));
        i = j;
    }
}

// A sound reading of the file, as literal as it can be.
struct RefTwoBit {
    // The fields fill in stages. With index_ok set, names, record_ok and letters are parallel, one
    // entry for each index entry; without it, names may hold just the entries read before the
    // failure, so test the flag first.
    bool signature = false;
    bool index_ok = false;
    std::vector<std::string> names;
    std::vector<bool> record_ok;
    std::vector<std::string> letters;
};

// Each early return leaves the flags as far as the reading got, so the caller can tell a file of
// another kind (no signature) from a .2bit file with a bad index. A damaged record does not end
// the reading; it only gets a false record_ok.
RefTwoBit reference_twobit(const std::string& b) {
    RefTwoBit r;
    const int64_t size = (int64_t)b.size();
    if (size < 4) return r;
    bool big;
    // The signature also settles the byte order: whichever order yields the constant is used for
    // every later word.
    if (ref_word(b, 0, false) == 0x1A412743u) {
        big = false;
    } else if (ref_word(b, 0, true) == 0x1A412743u) {
        big = true;
    } else {
        return r;
    }
    r.signature = true;
    if (size < 16) return r;
    const uint32_t version = ref_word(b, 4, big);
    if (version > 1) return r;
    const int64_t count = ref_word(b, 8, big);
    const int64_t offset_bytes = version == 1 ? 8 : 4;
    // An index entry takes at least a length byte, one name byte and the offset, so the space
    // after the 16-byte header bounds the count. A 28-byte file of version 0 can hold (28 - 16) /
    // 6 = 2 entries; a larger count is turned down before the loop.
    if (count > (size - 16) / (2 + offset_bytes)) return r;
    std::vector<uint64_t> offsets;
    int64_t at = 16;
    for (int64_t k = 0; k < count; ++k) {
        if (at + 1 > size) return r;
        const int64_t n = (unsigned char)b[(size_t)at];
        // The name and its offset must both fit before either is read; an empty name makes the
        // whole index bad, as does a NUL inside a name below.
        if (n == 0 || at + 1 + n + offset_bytes > size) return r;
        std::string name = b.substr((size_t)at + 1, (size_t)n);
        if (name.find('\0') != std::string::npos) return r;
        uint64_t offset = ref_word(b, (size_t)(at + 1 + n), big);
        if (offset_bytes == 8) {
            const uint64_t second = ref_word(b, (size_t)(at + 1 + n + 4), big);
            // The two halves of a 64-bit offset follow the file's byte order as well: high half
            // first in big-endian, low half first in little-endian.
            offset = big ? offset << 32 | second : second << 32 | offset;
        }
        r.names.push_back(name);
        offsets.push_back(offset);
        at += 1 + n + offset_bytes;
    }
    for (uint64_t offset : offsets) {
        // Testing offset > size first keeps the unsigned subtraction from wrapping. The 8 bytes
        // are the record's length and N-block count, read below without another check, so an
        // offset without room for them fails the index and not just its record.
        if (offset > (uint64_t)size || (uint64_t)size - offset < 8) {
            r.names.clear();
            return r;
        }
    }
    r.index_ok = true;
    for (uint64_t offset : offsets) {
        std::string letters;
        bool ok = false;
        const int64_t o = (int64_t)offset;
        const int64_t dna = ref_word(b, (size_t)o, big);
        const int64_t n_count = ref_word(b, (size_t)o + 4, big);
        const int64_t n_lists = o + 8;
        std::vector<std::pair<int64_t, int64_t>> n_blocks;
        // The sums are in int64_t, so counts near 2^32 cannot wrap. The extra 4 bytes are the
        // mask-block count that follows the N lists; it is read next if the record is still sound.
        bool sound = dna <= INT32_MAX - 2 && n_lists + 8 * n_count + 4 <= size;
        for (int64_t i = 0; sound && i < n_count; ++i) {
            const int64_t start = ref_word(b, (size_t)(n_lists + 4 * i), big);
            // All starts are stored before all sizes, so size i lies n_count words after start i.
            // Blocks may overlap or come in any order here; only their ends are tested against the
            // record's length.
            const int64_t len = ref_word(b, (size_t)(n_lists + 4 * (n_count + i)), big);
            sound = start + len <= dna;
            n_blocks.push_back({start, start + len});
        }
        const int64_t mask_at = n_lists + 8 * n_count;
        int64_t mask_count = 0;
        if (sound) {
            mask_count = ref_word(b, (size_t)mask_at, big);
            sound = mask_at + 4 + 8 * mask_count <= size;
        }
        for (int64_t i = 0; sound && i < mask_count; ++i) {
            const int64_t start = ref_word(b, (size_t)(mask_at + 4 + 4 * i), big);
            const int64_t len = ref_word(b, (size_t)(mask_at + 4 + 4 * (mask_count + i)), big);
            // Mask blocks are tested for range and then forgotten: a bad one makes the record
            // unsound, a good one changes no letter.
            sound = start + len <= dna;
        }
        // The last 4 skips one more word between the mask lists and the packed bases; its value is
        // not looked at.
        const int64_t bases = mask_at + 4 + 8 * mask_count + 4;
        if (sound && bases + (dna + 3) / 4 <= size) {
            ok = true;
            static const char code[4] = {'T', 'C', 'A', 'G'};
            for (int64_t p = 0; p < dna; ++p) {
                const unsigned char byte = (unsigned char)b[(size_t)(bases + p / 4)];
                // Four letters share a byte, the first in the top two bits: p % 4 = 0 shifts by 6,
                // p % 4 = 3 by 0. The byte 0x9C, bits 10 01 11 00, reads as ACGT.
                letters.push_back(code[(byte >> (6 - 2 * (p % 4))) & 3]);
            }
            // N is painted over the decoded letters afterwards, since two bits have no code for it
            // and the packed bases under a block hold some ordinary letter.
            for (const auto& block : n_blocks) {
                for (int64_t p = block.first; p < block.second; ++p) letters[(size_t)p] = 'N';
            }
        }
        // Damaged records get an entry too, with empty letters, so that positions here stay equal
        // to index positions.
        r.record_ok.push_back(ok);
        r.letters.push_back(letters);
    }
    return r;
}

// The native reading of one file, against the reference.
void check_twobit(const std::string& path, const std::string& bytes, const char* label) {
    // The reference is worked out once and every runnable vector level is held against it. Files
    // that fail to open go through the same closing and freeing as sound ones, so the descriptor
    // count covers the failure paths too.
    const RefTwoBit ref = reference_twobit(bytes);
    const int fds = open_fd_count();
    for (VectorLevel level : runnable_levels()) {
        TwoBitFile file;
        twobit_init(&file);
        RecordNames names{};
        bool found = false;
        const TwoBitFailure opened = twobit_open(&file, path.c_str(), &names, &found);
        CHECK(found == ref.signature, label, "signature found %d, expected %d", (int)found,
              (int)ref.signature);
        CHECK((found && opened == twobit_ok) == ref.index_ok, label, "index failure %d, expected %s",
              (int)opened, ref.index_ok ? "none" : "one");
        if (found && opened == twobit_ok && ref.index_ok) {
            CHECK(names.count == (int64_t)ref.names.size(), label, "%lld names, expected %zu",
                  (long long)names.count, ref.names.size());
            for (int64_t k = 0; k < names.count && k < (int64_t)ref.names.size(); ++k) {
                // name_ends holds running ends into one shared text, so a name starts where the
                // one before it ended, and the first at 0.
                const int64_t from = k > 0 ? names.name_ends[k - 1] : 0;
                CHECK(std::string(names.text + from, (size_t)(names.name_ends[k] - from)) ==
                          ref.names[(size_t)k],
                      label, "name %lld differs", (long long)k);
            }
            for (size_t k = 0; k < ref.record_ok.size(); ++k) {
                TwoBitRecord record;
                TwoBitFailure t = twobit_record_open(&file, (int64_t)k, &record);
                CHECK((t == twobit_ok) == ref.record_ok[k], label, "record %zu: failure %d", k, (int)t);
                if (t != twobit_ok || !ref.record_ok[k]) continue;
                const int32_t length = record.length;
                // The letters sit at 1..length, with a sentinel at 0 and another at length + 1.
                // The added bytes also keep the request above zero for an empty record.
                char* bytes_out = (char*)std::malloc((size_t)length + 4);
                if (!bytes_out) std::abort();
                // The record read from its start in pieces of every size the
                // walk may ask for, the sentinels around it as a loaded
                // sequence has them.
                Rng rng((uint64_t)length + k);
                TwoBitLetters cursor;
                twobit_letters_begin(&file, &record, 0, &cursor);
                bytes_out[0] = '-';
                for (int64_t done = 0; done < length && t == twobit_ok;) {
                    // Pieces are either up to 9 letters or up to 300,000, cut off at the record's
                    // end. The tiny ones often begin or end inside a packed byte of four letters,
                    // where the cursor must carry on at the right letter.
                    const int64_t n = std::min<int64_t>(
                        length - done, 1 + (int64_t)(rng.next() % (rng.next() % 2 ? 9 : 300000)));
                    t = twobit_letters_read(&file, &record, &cursor, bytes_out + 1 + done,
                                            (size_t)n, level);
                    done += n;
                }
                bytes_out[length + 1] = '\0';
                CHECK(t == twobit_ok, label, "record %zu: read failure %d", k, (int)t);
                CHECK(std::string(bytes_out + 1, (size_t)length) == ref.letters[k], label,
                      "record %zu: letters differ", k);
                // Stretches of the record, from any letter on, read its
                // letters alone.
                for (int w = 0; w < 4 && length > 0; ++w) {
                    const int32_t first = (int32_t)(rng.next() % (uint64_t)length);
                    // With first in 0..length - 1, count falls in 1..length - first, so a stretch
                    // has at least one letter and never runs past the record.
                    const int32_t count =
                        1 + (int32_t)(rng.next() % (uint64_t)(length - first));
                    char* part = (char*)std::malloc((size_t)count + 4);
                    if (!part) std::abort();
                    // The same cursor is begun anew at each stretch's first letter, so nothing
                    // from the reading before may show in it.
                    twobit_letters_begin(&file, &record, first, &cursor);
                    for (int32_t done = 0; done < count && t == twobit_ok;) {
                        const int32_t n = std::min<int32_t>(
                            count - done, 1 + (int32_t)(rng.next() % 70000));
                        t = twobit_letters_read(&file, &record, &cursor, part + done, (size_t)n,
                                                level);
                        done += n;
                    }
                    CHECK(t == twobit_ok, label, "record %zu: stretch read failure %d", k, (int)t);
                    CHECK(std::memcmp(part, bytes_out + 1 + first, (size_t)count) == 0, label,
                          "record %zu: letters %d..%d differ", k, first, first + count - 1);
                    std::free(part);
                }
                // The length + 2 bytes take in both sentinels along with the letters.
                digest_bytes(level, std::string("twobit ") + label, bytes_out, (size_t)length + 2);
                std::free(bytes_out);
            }
        }
        twobit_close(&file);
        twobit_close(&file);  // closing twice is allowed
        // The caller owns both name buffers, and twobit_close is not given them. They start out
        // null, so freeing them is also fine if the open never filled them.
        std::free(names.text);
        std::free(names.name_ends);
    }
    CHECK(open_fd_count() == fds, label, "a descriptor was left open by the reader");

    // The records walk: one probe on every distinct name; the first record of
    // each name is measured, and the first damaged one stops the walk.
    if (!ref.signature || !ref.index_ok) return;
    std::vector<std::string> wanted;
    // first_of[j] is the index position of the first record named wanted[j]. Names a, b, a give
    // wanted a, b and first_of 0, 1; a later record of the same name is not measured, so damage in
    // it must not stop the walk.
    std::vector<size_t> first_of;
    for (size_t k = 0; k < ref.names.size(); ++k) {
        bool seen = false;
        for (const std::string& n : wanted) seen = seen || n == ref.names[k];
        if (!seen) {
            wanted.push_back(ref.names[k]);
            first_of.push_back(k);
        }
    }
    int64_t expected_failure = 0;
    // Record numbers in failures count from 1, which leaves 0 free to mean that no failure is
    // expected. As first_of ascends, the first damaged record found is also the first in the file.
    for (size_t j = 0; j < first_of.size() && !expected_failure; ++j) {
        if (!ref.record_ok[first_of[j]]) expected_failure = (int64_t)first_of[j] + 1;
    }
    const int32_t k = (int32_t)wanted.size();
    std::vector<int32_t> bounds(k + 1), start(k, 1), end(k, 3);
    // Probes j up to but not including bounds[j + 1] belong to name j, so bounds of 0, 1, ..., k
    // give each name exactly one probe, at 1..3.
    for (int32_t j = 0; j <= k; ++j) bounds[j] = j;
    const WalkOutcome got = walk_records(path, wanted, bounds, start, end, {"A|AGCTT", "|GATC"});
    if (expected_failure) {
        CHECK(got.failure == records_twobit && got.failure_record == expected_failure, label,
              "walk failure %d at %lld, expected a .2bit failure at %lld", (int)got.failure,
              (long long)got.failure_record, (long long)expected_failure);
    } else {
        CHECK(got.failure == records_ok, label, "walk failure %d", (int)got.failure);
        for (int32_t j = 0; j < k && got.failure == records_ok; ++j) {
            CHECK(got.letters[j] == (double)ref.letters[first_of[j]].size(), label,
                  "record '%s': %.0f letters", wanted[j].c_str(), got.letters[j]);
        }
    }
    // Every index entry counts here, repeated names included, and the count must hold even when a
    // damaged record stopped the walk.
    CHECK(got.names_met == (int64_t)ref.names.size(), label, "walk names %lld",
          (long long)got.names_met);
    // A record listed in consecutive entries (one of them without probes),
    // each read over the stretch its probes need, gives the numbers of one
    // entry holding every probe.
    if (!expected_failure && !first_of.empty() && !ref.letters[first_of[0]].empty()) {
        const uint64_t length = ref.letters[first_of[0]].size();
        Rng rng(length * 7 + 1);
        std::vector<int32_t> s6(6), e6(6);
        for (int i = 0; i < 6; ++i) {
            // Starts are 1-based and within the record, but an end may lie up to 49 past its start
            // and so beyond the last letter, which both walks must treat alike.
            s6[i] = 1 + (int32_t)(rng.next() % length);
            e6[i] = s6[i] + (int32_t)(rng.next() % 50);
        }
        const std::vector<std::string> sites = {"A|AGCTT", "|GATC"};
        const std::vector<int32_t> flanks = {0, 40, 3000};
        const WalkOutcome whole = walk_records(path, {wanted[0]}, {0, 6}, s6, e6, sites, flanks);
        // Bounds 0, 2, 2, 6 give the first entry probes 0 and 1, the second none and the third
        // probes 2 to 5.
        const WalkOutcome parts = walk_records(path, {wanted[0], wanted[0], wanted[0]},
                                               {0, 2, 2, 6}, s6, e6, sites, flanks);
        // The results are compared as bytes: a NaN equals itself that way, while == would report a
        // difference, and even a last-bit deviation counts.
        CHECK(whole.failure == records_ok && parts.failure == records_ok &&
                  whole.gc.size() == parts.gc.size() && whole.length == parts.length &&
                  std::memcmp(whole.gc.data(), parts.gc.data(),
                              sizeof(double) * whole.gc.size()) == 0,
              label, "a record measured in entries differs from the whole record");
    }
    CHECK(open_fd_count() == fds, label, "a descriptor was left open by the walk");
}

}  // namespace

// Builds each record's body first, because the index in front needs their sizes to give offsets.
// names and records must be equally long, and a name must have 1 to 255 bytes, as its length is
// stored in one byte. Version 1 gets 8-byte offsets, any other version 4-byte ones.
std::string twobit_file_bytes(const std::vector<std::string>& names,
                              const std::vector<std::string>& records, int version,
                              bool big_endian) {
    std::vector<std::string> bodies;
    for (const std::string& s : records) {
        std::vector<uint32_t> n_starts, n_sizes, m_starts, m_sizes;
        runs_of(s, [](char c) { return c == 'N' || c == 'n'; }, &n_starts, &n_sizes);
        // Lower-case letters form mask blocks, and a lower-case n falls in both kinds of block.
        runs_of(s, [](char c) { return c >= 'a' && c <= 'z'; }, &m_starts, &m_sizes);
        std::string body;
        put_word(&body, s.size(), big_endian);
        put_word(&body, n_starts.size(), big_endian);
        for (uint32_t v : n_starts) put_word(&body, v, big_endian);
        for (uint32_t v : n_sizes) put_word(&body, v, big_endian);
        put_word(&body, m_starts.size(), big_endian);
        for (uint32_t v : m_starts) put_word(&body, v, big_endian);
        for (uint32_t v : m_sizes) put_word(&body, v, big_endian);
        put_word(&body, 0, big_endian);
        for (size_t p = 0; p < s.size(); p += 4) {
            unsigned byte = 0;
            for (size_t q = p; q < p + 4; ++q) {
                // Clearing bit 0x20 makes the letter upper case. Places past the end are filled
                // with T, whose code is 0, so "ACG" packs to 10 01 11 00, or 0x9C.
                const char c = q < s.size() ? (char)(s[q] & 0xDF) : 'T';
                // Whatever is not C, A or G packs as 0, N included; only its N block tells it from
                // T.
                byte = byte << 2 | (c == 'C' ? 1u : c == 'A' ? 2u : c == 'G' ? 3u : 0u);
            }
            body.push_back((char)byte);
        }
        bodies.push_back(body);
    }
    const size_t offset_bytes = version == 1 ? 8 : 4;
    uint64_t offset = 16;
    // The first body starts after the header and the whole index: names "a" and "bb" in version 0
    // give 16 + 6 + 7 = 29.
    for (const std::string& n : names) offset += 1 + n.size() + offset_bytes;
    std::string out;
    put_word(&out, 0x1A412743u, big_endian);
    put_word(&out, (uint64_t)version, big_endian);
    put_word(&out, names.size(), big_endian);
    put_word(&out, 0, big_endian);
    for (size_t k = 0; k < names.size(); ++k) {
        out.push_back((char)names[k].size());
        out += names[k];
        if (offset_bytes == 8) {
            put_word(&out, big_endian ? offset >> 32 : offset & 0xFFFFFFFFu, big_endian);
            put_word(&out, big_endian ? offset & 0xFFFFFFFFu : offset >> 32, big_endian);
        } else {
            put_word(&out, offset, big_endian);
        }
        offset += bodies[k].size();
    }
    for (const std::string& b : bodies) out += b;
    return out;
}

// Gives code outside this file a way to the check, which itself has internal linkage.
void check_twobit_file(const std::string& path, const std::string& bytes, const std::string& label) {
    check_twobit(path, bytes, label.c_str());
}

void fuzz_twobit_input(const uint8_t* data, size_t size) {
    static const std::string path = temp_path(".bin");
    std::string bytes;
    // Without the top bit in the first byte, the input is the file itself, that byte included; an
    // empty input makes an empty file.
    if (size == 0 || !(data[0] & 0x80)) {
        bytes.assign((const char*)data, size);
    } else {
        // Records from the input: byte 1 sets the version, byte order and
        // record count; each record is a name length, then letters until a
        // byte with its top bits set ends it. Two more bytes may cut the file
        // or overwrite one of its bytes.
        size_t at = 1;
        // Bit 0 is the version, bit 1 the byte order, bits 2 to 4 the record count less one: 0x0E
        // gives version 0, big-endian, 4 records. An input that ends here counts as 0, one record.
        const unsigned control = at < size ? data[at++] : 0;
        const int count = 1 + (int)((control >> 2) & 7);
        std::vector<std::string> names, records;
        static const char letters[] = "ACGTNacgtnACGTAAAAAAAANNNNNNNNnn";
        for (int r = 0; r < count; ++r) {
            const size_t name_length = 1 + (at < size ? data[at++] % 6 : 0);
            // The letter repeats every third record, so records 0 and 3 share a name when their
            // lengths agree, which brings duplicate names to the walk.
            names.push_back(std::string(name_length, (char)('a' + r % 3)));
            std::string s;
            while (at < size && data[at] < 0xE0) {
                const uint8_t c = data[at++];
                // Runs, so that blocks are long: the low bits repeat the letter.
                s.append((size_t)1 + ((c >> 5) & 3) * 37, letters[c & 31]);
            }
            if (at < size) ++at;
            records.push_back(s);
        }
        bytes = twobit_file_bytes(names, records, (int)(control & 1), (control & 2) != 0);
        if ((data[0] & 2) && at + 1 < size && !bytes.empty()) {
            // The remainder is below the present size, so the cut always removes at least one byte
            // and may leave none; hence the second test for empty before a byte is overwritten.
            bytes.resize(((size_t)data[at] << 8 | data[at + 1]) % bytes.size());
            at += 2;
        }
        if ((data[0] & 4) && at + 2 < size && !bytes.empty()) {
            bytes[((size_t)data[at] << 8 | data[at + 1]) % bytes.size()] = (char)data[at + 2];
        }
    }
    write_file(path, bytes.data(), bytes.size());
    check_twobit(path, bytes, "fuzz twobit");
}

#ifndef BRANTOC_NO_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long before = check_failures;
    fuzz_twobit_input(data, size);
    // Failed checks are only counted as they happen, so the abort comes after the whole input has
    // run and turns them into a crash the fuzzer records.
    if (check_failures != before) std::abort();
    return 0;
}
#endif
