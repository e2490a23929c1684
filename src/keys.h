// Key grouping: repeats and groups among keys compared by address alone,
// as R's cached strings are (one address is one string of one encoding).
// The GC files' probe names and chromosomes are checked and grouped this
// way.
#ifndef BRANTOC_KEYS_H
#define BRANTOC_KEYS_H

#include <cstdint>

enum KeyStatus : int {
    key_ok = 0,
    key_no_memory
};
// The first of keys[0..n) that repeats an earlier one: its index in *repeat
// and the earlier one's in *first, both -1 when every key is distinct.
KeyStatus first_repeated_key(const void* const* keys, int64_t n, int64_t* repeat,
                             int64_t* first);
// The group of each key, numbered from 0 in the order the keys first
// appear, into group[0..n); *contiguous tells whether each group's keys
// stand together.
KeyStatus group_keys(const void* const* keys, int64_t n, int32_t* group, int32_t* groups,
                     bool* contiguous);

#endif
