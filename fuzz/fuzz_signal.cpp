// Fuzz target: signal files. The input is a file's text; its first line is
// the header, whose first field holds the names and whose last the log R
// ratios. The native scan must agree with a literal reading written here
// (lines split at newlines, a carriage return before one dropped, fields at
// tabs): the same line turned down for its width or for a name seen before,
// or the same names matched and values read. Written back with every
// numeric value halved, the output must be the input with those fields
// alone replaced.
#include "checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The copy gives strtod a terminating NUL, and a number counts only when the parse stops at a NUL:
// "0.5" gives 0.5, while "0.5x" and an empty text give NAN.
double fuzz_number(const char* text, size_t length) {
    std::string s(text, length);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    return end == s.c_str() || *end ? NAN : v;
}

// Starts with one empty piece and opens another at each separator, so two separators give three
// pieces and an empty string gives one.
std::vector<std::string> split(const std::string& s, char at) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == at) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

}  // namespace

void fuzz_signal_input(const uint8_t* data, size_t size) {
    const char* l = "fuzz signal";
    const std::string text((const char*)data, size);
    const size_t newline = text.find('\n');
    if (newline == std::string::npos) return;
    std::string header = text.substr(0, newline);
    if (!header.empty() && header.back() == '\r') header.pop_back();
    const int32_t width = (int32_t)split(header, '\t').size();
    const int64_t body = (int64_t)newline + 1;

    // The literal reading.
    std::vector<std::string> lines = split(text.substr((size_t)body), '\n');
    if (lines.back().empty()) lines.pop_back();
    // Blank lines at the end are no rows; the bytes from the end of the
    // last row on are copied as they are.
    while (!lines.empty() && lines.back().find_first_not_of('\r') == std::string::npos) {
        lines.pop_back();
    }
    size_t rows_end = (size_t)body;
    for (size_t r = 0; r < lines.size(); ++r) rows_end += lines[r].size() + (r > 0 ? 1 : 0);
    const std::vector<std::string> names = {"p0", "p1", "p2", "", "p\r", "p0\t"};
    SignalFailure want = signal_ok;
    int64_t want_line = 0, want_other = 0;
    std::vector<int32_t> want_at;
    std::map<std::string, int64_t> seen;
    for (size_t r = 0; r < lines.size() && want == signal_ok; ++r) {
        std::string line = lines[r];
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::vector<std::string> fields = split(line, '\t');
        if ((int32_t)fields.size() != width) {
            want = signal_ragged;
            want_line = (int64_t)r + 2;
            break;
        }
        auto hit = seen.find(fields[0]);
        if (hit != seen.end()) {
            want = signal_duplicate;
            want_line = (int64_t)r + 2;
            want_other = hit->second + 2;
            break;
        }
        seen[fields[0]] = (int64_t)r;
        int32_t at = -1;
        for (size_t k = 0; k < names.size(); ++k) {
            if (names[k] == fields[0]) at = (int32_t)k + 1;
        }
        want_at.push_back(at);
    }

    std::vector<const char*> text_of;
    std::vector<int32_t> length_of;
    for (const std::string& n : names) {
        text_of.push_back(n.c_str());
        length_of.push_back((int32_t)n.size());
    }
    SignalScan scan;
    std::memset(&scan, 0, sizeof scan);
    scan.bytes = data;
    scan.size = (int64_t)size;
    scan.body = body;
    scan.width = width;
    scan.name_column = 0;
    scan.lrr_column = width - 1;
    scan.rows = signal_row_count(data, (int64_t)size, body);
    CHECK(scan.rows == (int64_t)lines.size(), l, "%lld rows, not %zu", (long long)scan.rows,
          lines.size());
    if (scan.rows != (int64_t)lines.size()) return;
    scan.name_count = (int32_t)names.size();
    scan.name_text = text_of.data();
    scan.name_length = length_of.data();
    scan.number = fuzz_number;
    scan.no_match = -1;
    std::vector<int32_t> at((size_t)scan.rows + 1);
    std::vector<double> lrr((size_t)scan.rows + 1);
    scan.at = at.data();
    scan.lrr = lrr.data();
    SignalWork work;
    signal_work_init(&work);
    signal_scan_rows(&scan, &work);
    signal_work_free(&work);
    CHECK(scan.failure == want && scan.line == want_line && scan.other_line == want_other, l,
          "failure %d at lines %lld, %lld; the literal reading: %d at %lld, %lld",
          (int)scan.failure, (long long)scan.line, (long long)scan.other_line, (int)want,
          (long long)want_line, (long long)want_other);
    if (scan.failure != signal_ok || want != signal_ok) return;
    at.resize((size_t)scan.rows);
    CHECK(at == want_at, l, "rows matched to the wrong names");

    // Halved values written back, against the literal text.
    std::vector<int32_t> rows;
    std::vector<double> values;
    std::string expected = text.substr(0, (size_t)body);
    for (size_t r = 0; r < lines.size(); ++r) {
        std::string line = lines[r];
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        if (std::isfinite(lrr[r])) {
            rows.push_back((int32_t)r);
            values.push_back(lrr[r] / 2);
            char v[40];
            std::snprintf(v, sizeof v, "%.15g", lrr[r] / 2);
            const size_t last = line.rfind('\t');
            line = (last == std::string::npos ? std::string() : line.substr(0, last + 1)) + v;
        }
        expected += line + (cr ? "\r" : "");
        if (r + 1 < lines.size()) expected += '\n';
    }
    expected += text.substr(rows_end);
    static const std::string path = temp_path(".signal");
    TextWriter out;
    text_writer_init(&out);
    const bool ok = text_writer_open(&out, path.c_str(), 0) &&
                    signal_write_rows(data, (int64_t)size, body, width - 1, rows.data(),
                                      values.data(), (int64_t)rows.size(), &out) &&
                    text_writer_close(&out);
    text_writer_free(&out);
    std::string got;
    CHECK(ok && read_whole_file(path, &got), l, "writing failed");
    CHECK(got == expected, l, "written text differs from the literal replacement");
    std::remove(path.c_str());
}

#ifndef BRANTOC_NO_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long before = check_failures;
    fuzz_signal_input(data, size);
    if (check_failures != before) std::abort();
    return 0;
}
#endif
