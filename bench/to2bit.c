/*
 * FASTA to .2bit for the brantoc benchmark.
 *
 *   to2bit IN.fa OUT.2bit [OUT-N.fa]
 *
 * Writes every record of IN.fa (name: the header up to the first blank) to
 * OUT.2bit, version 0, in this machine's byte order: A, C, G and T in either
 * case are bases, lower case is kept as mask blocks, every other letter (N
 * and the other ambiguity codes, which .2bit cannot hold) becomes N and is
 * kept as N blocks. Bytes that are not letters (line ends, blanks) are
 * skipped. With OUT-N.fa it also writes IN.fa as it stands but with every
 * letter other than A, C, G, T and N (either case) made N: the same genome
 * as the .2bit file, as FASTA. Deterministic: the same input gives the same
 * bytes.
 */
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    uint32_t* v;
    size_t n, cap;
} Words;

typedef struct {
    char name[256];
    uint32_t length;
    Words n_starts, n_sizes, m_starts, m_sizes;
    unsigned char* packed;
    size_t packed_cap;
    int in_n, in_mask;
} Record;

static void die(const char* what) {
    perror(what);
    exit(1);
}

static void push(Words* w, uint32_t x) {
    if (w->n == w->cap) {
        w->cap = w->cap ? 2 * w->cap : 1024;
        w->v = realloc(w->v, w->cap * sizeof *w->v);
        if (!w->v) die("realloc");
    }
    w->v[w->n++] = x;
}

static void put_word(FILE* out, uint32_t x) {
    if (fwrite(&x, 4, 1, out) != 1) die("write");
}

static void put_words(FILE* out, const Words* w) {
    if (w->n && fwrite(w->v, 4, w->n, out) != w->n) die("write");
}

/* A letter at position r->length (0-based). */
static void add_letter(Record* r, int c) {
    const int upper = toupper(c);
    const int base = upper == 'T' ? 0 : upper == 'C' ? 1 : upper == 'A' ? 2 : upper == 'G' ? 3 : -1;
    const int masked = islower(c) != 0;
    const uint32_t p = r->length;
    if (base < 0 && !r->in_n) push(&r->n_starts, p);
    if (base >= 0 && r->in_n) push(&r->n_sizes, p - r->n_starts.v[r->n_starts.n - 1]);
    r->in_n = base < 0;
    if (masked && !r->in_mask) push(&r->m_starts, p);
    if (!masked && r->in_mask) push(&r->m_sizes, p - r->m_starts.v[r->m_starts.n - 1]);
    r->in_mask = masked;
    if (p / 4 >= r->packed_cap) {
        r->packed_cap = r->packed_cap ? 2 * r->packed_cap : 1 << 20;
        r->packed = realloc(r->packed, r->packed_cap);
        if (!r->packed) die("realloc");
    }
    if (p % 4 == 0) r->packed[p / 4] = 0;
    r->packed[p / 4] |= (unsigned char)((base < 0 ? 0 : base) << (6 - 2 * (p % 4)));
    r->length = p + 1;
}

static void end_record(Record* r) {
    if (r->in_n) push(&r->n_sizes, r->length - r->n_starts.v[r->n_starts.n - 1]);
    if (r->in_mask) push(&r->m_sizes, r->length - r->m_starts.v[r->m_starts.n - 1]);
    r->in_n = r->in_mask = 0;
}

static int is_letter(int c) {
    return c != 0 && strchr("ACGTNRYMSKWBDHVacgtnrymskwbdhv", c) != NULL;
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: to2bit IN.fa OUT.2bit [OUT-N.fa]\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) die(argv[1]);
    FILE* same = argc == 4 ? fopen(argv[3], "wb") : NULL;
    if (argc == 4 && !same) die(argv[3]);
    Record* records = NULL;
    size_t count = 0, cap = 0;
    static unsigned char buf[1 << 20];
    int at_line_start = 1, in_header = 0;
    size_t name_len = 0;
    int name_done = 0;
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, in)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            int c = buf[i];
            if (at_line_start && c == '>') {
                if (count) end_record(&records[count - 1]);
                if (count == cap) {
                    cap = cap ? 2 * cap : 64;
                    records = realloc(records, cap * sizeof *records);
                    if (!records) die("realloc");
                }
                memset(&records[count++], 0, sizeof *records);
                in_header = 1;
                name_len = 0;
                name_done = 0;
            } else if (in_header) {
                if (c == '\n') {
                    in_header = 0;
                } else if (!name_done) {
                    if (isspace(c) || name_len == 255) {
                        name_done = 1;
                    } else {
                        records[count - 1].name[name_len++] = (char)c;
                    }
                }
            } else if (count && is_letter(c)) {
                add_letter(&records[count - 1], c);
                if (!strchr("ACGTNacgtn", c)) c = 'N';
            }
            at_line_start = c == '\n';
            buf[i] = (unsigned char)c;
        }
        if (same && fwrite(buf, 1, got, same) != got) die(argv[3]);
    }
    if (ferror(in)) die(argv[1]);
    fclose(in);
    if (same && fclose(same) != 0) die(argv[3]);
    if (count) end_record(&records[count - 1]);

    FILE* out = fopen(argv[2], "wb");
    if (!out) die(argv[2]);
    uint64_t offset = 16;
    for (size_t k = 0; k < count; ++k) offset += 1 + strlen(records[k].name) + 4;
    put_word(out, 0x1A412743u);
    put_word(out, 0);
    put_word(out, (uint32_t)count);
    put_word(out, 0);
    for (size_t k = 0; k < count; ++k) {
        const Record* r = &records[k];
        const unsigned char n = (unsigned char)strlen(r->name);
        if (offset > UINT32_MAX) {
            fprintf(stderr, "to2bit: more than 4 GB of records; version 0 cannot index them\n");
            return 1;
        }
        fputc(n, out);
        fwrite(r->name, 1, n, out);
        put_word(out, (uint32_t)offset);
        offset += 4 * (2 + 2 * r->n_starts.n + 1 + 2 * r->m_starts.n + 1) + (r->length + 3) / 4;
    }
    for (size_t k = 0; k < count; ++k) {
        Record* r = &records[k];
        put_word(out, r->length);
        put_word(out, (uint32_t)r->n_starts.n);
        put_words(out, &r->n_starts);
        put_words(out, &r->n_sizes);
        put_word(out, (uint32_t)r->m_starts.n);
        put_words(out, &r->m_starts);
        put_words(out, &r->m_sizes);
        put_word(out, 0);
        const size_t bytes = (r->length + 3) / 4;
        if (bytes && fwrite(r->packed, 1, bytes, out) != bytes) die(argv[2]);
        free(r->packed);
        free(r->n_starts.v);
        free(r->n_sizes.v);
        free(r->m_starts.v);
        free(r->m_sizes.v);
    }
    if (fclose(out) != 0) die(argv[2]);
    free(records);
    return 0;
}
