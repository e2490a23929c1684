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
#include <cstdio>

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

// ---- memory shared with forked processes ------------------------------------

// The size of a memory page.
size_t platform_page_size();

// A mapping of private_bytes of memory of this process alone followed by
// shared_bytes (both multiples of the page size) that processes forked
// after it is made share with it: what one writes there, the others see.
// Zero pages until written. The shared part lives in a file of no name
// (fd), so that platform_shared_seal can make it private in place.
struct PlatformShared {
    unsigned char* base;   // the first byte of the private part
    size_t private_bytes;
    size_t shared_bytes;
    int fd;                // the file behind the shared part; -1 once sealed
};

// Makes the mapping; false with *os_error set where it cannot be made, and
// always where processes cannot be forked (Windows) or no file of no name
// exists (systems other than Linux).
bool platform_shared_map(size_t private_bytes, size_t shared_bytes, PlatformShared* map,
                         int* os_error);

// Makes the shared part private to this process, in place and with its
// contents: processes forked later get a copy on write, as of any memory,
// and writes of the processes forked before are no longer seen. Closes the
// file. False, with the part still shared, when the system refuses.
bool platform_shared_seal(PlatformShared* map);

// Unmaps the whole mapping and closes its file, if still open.
void platform_shared_unmap(const PlatformShared* map);

// Faults in the pages of [p, p + size) for writing at once, where the
// system can (fewer traps than one a page as they are first written).
void platform_prefault_write(void* p, size_t size);

// ---- outputs ------------------------------------------------------------------

enum PlatformPathKind : int {
    platform_path_missing = 0,
    platform_path_regular,
    platform_path_directory,
    platform_path_other,        // a device, FIFO or socket
    platform_path_broken_link,  // a symbolic link to nothing (or a loop of them)
    platform_path_unknown       // stat() failed for another reason: see *os_error
};

// What path names, through symbolic links. *read_only: a regular file with
// no write permission bit set at all (whoever the caller is, root included);
// *link: path itself is a symbolic link.
PlatformPathKind platform_path_kind(const char* path, bool* read_only, bool* link, int* os_error);

// Opens path for writing, creating or truncating it: binary mode, not
// inherited by child processes. On POSIX the open does not block, so that a
// FIFO no process reads is turned down (ENXIO) rather than stalling the call;
// the descriptor then blocks as usual. -1 with *os_error set on failure.
int platform_open_output(const char* path, int* os_error);
// The same as a stdio stream in binary mode, or null with *os_error set.
std::FILE* platform_open_output_stream(const char* path, int* os_error);

// Creates the new file path (failing when it exists), writes size zero
// bytes to it, closes it and removes it: whether a file of that size can be
// written there, and why not in *os_error.
bool platform_probe_output(const char* path, int64_t size, int* os_error);

#endif
