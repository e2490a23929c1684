// Platform calls of the reader: opening a sequence file, reading it, memory
// for the genome buffer, and hints to the kernel. One form for POSIX systems
// (Linux, macOS) and one for Windows (MinGW-w64 with the UCRT or MSVCRT),
// chosen in platform.cpp; nothing above this header names a system call.
//
// Files are C runtime descriptors on every platform (so zlib's gzdopen can
// take them over), always opened in binary mode: Windows' text mode would turn
// CR LF into LF and stop at the byte 0x1A, which corrupts gzip input. Sizes
// and offsets are 64-bit. Failures leave an errno value in *os_error.
#ifndef BRANTOC_PLATFORM_H
#define BRANTOC_PLATFORM_H

#include <cstddef>
#include <cstdint>

enum PlatformOpen : int {
    platform_open_ok = 0,
    platform_open_failed,      // missing, unreadable, a directory (EISDIR): see *os_error
    platform_open_not_regular  // a pipe, FIFO, socket or device
};

// Opens path read-only as a regular file: binary mode and not inherited by
// child processes; on POSIX without blocking, so that a FIFO cannot stall
// the open before it is turned down (regular files are then switched back to
// blocking reads). On platform_open_ok *fd is the descriptor and *size the
// file's size in bytes; on any other outcome nothing is left open and *fd is
// -1.
PlatformOpen platform_open_regular(const char* path, int* fd, int64_t* size, int* os_error);

// Reads up to size bytes at the current position: the number read, 0 at the
// end of the file, -1 on failure. Interrupted reads are retried.
int64_t platform_read(int fd, void* buffer, size_t size, int* os_error);

// Reads up to size bytes at offset, as many as the file holds there: the
// number read (less than size only at the end of the file), -1 on failure.
// The current position is the same afterwards. (On Windows it is moved and
// put back, so one descriptor must not be read by two threads at once.)
int64_t platform_pread(int fd, void* buffer, size_t size, int64_t offset, int* os_error);

// Moves the current position to offset; false with *os_error set on failure.
bool platform_seek(int fd, int64_t offset, int* os_error);

void platform_close(int fd);

// The file is about to be read from start to end.
void platform_advise_sequential(int fd);

// The id of this process (a fork has its own).
int64_t platform_process_id();

// size bytes starting at a multiple of alignment (a power of two, at least
// sizeof(void*)), or null. Release with platform_aligned_free, never free().
void* platform_aligned_alloc(size_t size, size_t alignment);
void platform_aligned_free(void* p);

// A buffer that grows: size bytes (zero pages until written), resized to
// new_size bytes keeping its first bytes, or null (the buffer as it was).
// On Linux it is an anonymous mapping, moved by remapping its pages, never
// by copying them; elsewhere the C library's heap. Released with
// platform_buffer_free and its current size.
void* platform_buffer_alloc(size_t size);
void* platform_buffer_resize(void* p, size_t old_size, size_t new_size);
void platform_buffer_free(void* p, size_t size);

// The whole 2 MiB pages of [p, p + size) may be backed by huge pages.
void platform_advise_hugepages(void* p, size_t size);

#endif
