// Key grouping by address (keys.h): open addressing over the keys'
// addresses in one table taken per call.
#include "keys.h"

#include <cstdlib>

namespace {

// Open addressing over the keys' addresses: twice as many slots as keys at
// most, a power of two. calloc's pages are zero as the system gives them, so
// a table far larger than the keys it holds costs only the pages touched.
struct KeySlot {
    const void* key;
    int32_t group;
};

int table_bits(int64_t n) {
    int bits = 4;
    while (bits < 40 && ((int64_t)1 << bits) < 2 * n) ++bits;
    return bits;
}

inline uint64_t key_slot(const void* key, int bits) {
    return ((uint64_t)(uintptr_t)key * 0x9E3779B97F4A7C15ull) >> (64 - bits);
}

}  // namespace

KeyStatus first_repeated_key(const void* const* keys, int64_t n, int64_t* repeat,
                             int64_t* first) {
    *repeat = -1;
    *first = -1;
    const int bits = table_bits(n);
    const uint64_t mask = ((uint64_t)1 << bits) - 1;
    const void** table = (const void**)std::calloc((size_t)1 << bits, sizeof(const void*));
    if (!table) return key_no_memory;
    // The slot of the key sixteen on is asked for ahead: the table is far
    // larger than the caches, and its slots are met in no order.
    constexpr int64_t ahead = 16;
    for (int64_t i = 0; i < n; ++i) {
        if (i + ahead < n) __builtin_prefetch(table + key_slot(keys[i + ahead], bits));
        const void* key = keys[i];
        uint64_t s = key_slot(key, bits);
        while (table[s] && table[s] != key) s = (s + 1) & mask;
        if (table[s]) {
            *repeat = i;
            for (int64_t j = 0; j < i; ++j) {
                if (keys[j] == key) {
                    *first = j;
                    break;
                }
            }
            break;
        }
        table[s] = key;
    }
    std::free(table);
    return key_ok;
}

KeyStatus group_keys(const void* const* keys, int64_t n, int32_t* group, int32_t* groups,
                     bool* contiguous) {
    *groups = 0;
    *contiguous = true;
    const int bits = table_bits(n);
    const uint64_t mask = ((uint64_t)1 << bits) - 1;
    KeySlot* table = (KeySlot*)std::calloc((size_t)1 << bits, sizeof(KeySlot));
    if (!table) return key_no_memory;
    const void* last = nullptr;
    int32_t last_group = -1;
    int32_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
        const void* key = keys[i];
        if (key != last || last_group < 0) {
            uint64_t s = key_slot(key, bits);
            while (table[s].key && table[s].key != key) s = (s + 1) & mask;
            if (!table[s].key) {
                table[s].key = key;
                table[s].group = count++;
            } else if (*contiguous) {
                // Met before, and some other key came between.
                *contiguous = false;
            }
            last = key;
            last_group = table[s].group;
        }
        group[i] = last_group;
    }
    std::free(table);
    *groups = count;
    return key_ok;
}
