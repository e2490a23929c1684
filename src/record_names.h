// The names of the records met in a sequence file, in file order, as the
// FASTA walk (records.cpp) and the .2bit index (twobit.cpp) both collect
// them: one growing text and the end of every name in it.
#ifndef BRANTOC_RECORD_NAMES_H
#define BRANTOC_RECORD_NAMES_H

#include <cstddef>
#include <cstdint>

// Name k is text[name_ends[k - 1]..name_ends[k]) (from 0 for k = 0).
struct RecordNames {
    char* text;
    int64_t text_used;
    int64_t text_capacity;
    int64_t* name_ends;
    int64_t count;
    int64_t capacity;
};

// Appends n bytes to the name being collected; false when memory cannot be
// had.
bool record_names_append(RecordNames* names, const char* p, size_t n);
// Ends the name being collected; false when memory cannot be had.
bool record_names_end(RecordNames* names);
// Appends a whole name; false when memory cannot be had.
bool record_names_add(RecordNames* names, const char* p, size_t n);
// The first byte of name k in text, and its length.
int64_t record_name_from(const RecordNames* names, int64_t k);
int64_t record_name_length(const RecordNames* names, int64_t k);
// Releases the text and the ends, leaving an empty record; safe to call more
// than once.
void record_names_free(RecordNames* names);

#endif
