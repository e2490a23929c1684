// The record names of a sequence file (record_names.h): the text grows by
// doubling, and so does the table of name ends.
#include "record_names.h"

#include <cstdlib>
#include <cstring>

// Packs names end to end without separators: bytes are appended to the name in hand, possibly in
// several pieces, and record_names_end then fixes where it stops and the next begins.
bool record_names_append(RecordNames* names, const char* p, size_t n) {
    // Returns before memcpy, as text may still be null.
    if (n == 0) return true;
    if (names->text_used + (int64_t)n > names->text_capacity) {
        int64_t capacity = names->text_capacity ? names->text_capacity * 2 : 4096;
        while (capacity < names->text_used + (int64_t)n) capacity *= 2;
        char* text = (char*)std::realloc(names->text, (size_t)capacity);
        // The old text stays in names, so record_names_free still releases it.
        if (!text) return false;
        names->text = text;
        names->text_capacity = capacity;
    }
    std::memcpy(names->text + names->text_used, p, n);
    names->text_used += (int64_t)n;
    return true;
}

bool record_names_end(RecordNames* names) {
    if (names->count == names->capacity) {
        int64_t capacity = names->capacity ? names->capacity * 2 : 256;
        int64_t* ends = (int64_t*)std::realloc(names->name_ends, sizeof(int64_t) * (size_t)capacity);
        if (!ends) return false;
        names->name_ends = ends;
        names->capacity = capacity;
    }
    // Ending with no bytes appended records an empty name.
    names->name_ends[names->count++] = names->text_used;
    return true;
}

bool record_names_add(RecordNames* names, const char* p, size_t n) {
    return record_names_append(names, p, n) && record_names_end(names);
}

int64_t record_name_from(const RecordNames* names, int64_t k) {
    return k > 0 ? names->name_ends[k - 1] : 0;
}

// k must be below count. After "chr1" and "chrX2" the ends are 4 and 9, so name 1 starts at 4 and
// has length 5.
int64_t record_name_length(const RecordNames* names, int64_t k) {
    return names->name_ends[k] - record_name_from(names, k);
}

void record_names_free(RecordNames* names) {
    std::free(names->text);
    std::free(names->name_ends);
    std::memset(names, 0, sizeof *names);
}
