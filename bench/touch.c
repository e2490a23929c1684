/*
 * Reference figure for the brantoc benchmark: the wall time of taking a
 * fresh buffer of BYTES bytes from the system and writing one byte in every
 * 4 KiB page, as a routine that loads a whole chromosome must.
 *
 *   touch BYTES MODE      MODE 0: malloc (4 KiB pages)
 *                         MODE 1: mmap + madvise(MADV_HUGEPAGE) (2 MiB pages
 *                                 where the kernel can find them)
 *
 * Prints the seconds taken. Linux only.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

static double seconds_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s BYTES MODE\n", argv[0]);
        return 2;
    }
    size_t bytes = strtoull(argv[1], NULL, 10);
    int huge = atoi(argv[2]);
    double t0 = seconds_now();
    volatile char* p;
    if (huge) {
        size_t align = (size_t)2 << 20;
        size_t rounded = (bytes + align - 1) / align * align;
        void* m = mmap(NULL, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return 1;
        madvise(m, rounded, MADV_HUGEPAGE);
        p = m;
    } else {
        p = malloc(bytes);
        if (!p) return 1;
    }
    for (size_t i = 0; i < bytes; i += 4096) p[i] = 1;
    p[bytes - 1] = 1;
    double t1 = seconds_now();
    printf("%.4f\n", t1 - t0);
    return 0;
}
