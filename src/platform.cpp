// Platform calls of the reader, in a POSIX form and a Windows form. See
// platform.h for what each call promises; this unit is the only one that
// includes system headers beyond the C and C++ libraries and zlib.

// 64-bit file offsets on 32-bit POSIX systems too (no effect on 64-bit ones).
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

// _read takes an unsigned int count; reads are cut to this many bytes.
constexpr size_t read_limit = size_t(1) << 30;

// Follows the path, not an open descriptor. A path that cannot be examined counts as no directory,
// so the error of the open stands.
bool is_directory(const char* path) {
    struct _stat64 info;
    return _stat64(path, &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR;
}

}  // namespace

PlatformOpen platform_open_regular(const char* path, int* fd, int64_t* size, int* os_error) {
    *fd = -1;
    *size = 0;
    // Binary mode, always: text mode would rewrite CR LF and end the file at
    // the first 0x1A. Windows opens a pipe or device without waiting on it.
    int f = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (f < 0) {
        // The C runtime refuses a directory with EACCES; say what it is.
        *os_error = is_directory(path) ? EISDIR : errno;
        return platform_open_failed;
    }
    struct _stat64 info;
    // The open descriptor is examined, not the path, so type and size belong to the very file that
    // will be read, even if the path is renamed meanwhile.
    if (_fstat64(f, &info) != 0) {
        *os_error = errno;
        _close(f);
        return platform_open_failed;
    }
    if ((info.st_mode & _S_IFMT) == _S_IFDIR) {
        *os_error = EISDIR;
        _close(f);
        return platform_open_failed;
    }
    if ((info.st_mode & _S_IFMT) != _S_IFREG) {
        // This outcome leaves *os_error unwritten; callers must tell it apart by the returned
        // value.
        _close(f);
        return platform_open_not_regular;
    }
    *fd = f;
    *size = (int64_t)info.st_size;
    return platform_open_ok;
}

int64_t platform_read(int fd, void* buffer, size_t size, int* os_error) {
    // The cap of 1,073,741,824 bytes also keeps the count within the int that _read returns. A 3
    // GiB request therefore comes back short before the end of the file; only 0 means the end.
    if (size > read_limit) size = read_limit;
    int got = _read(fd, buffer, (unsigned)size);
    if (got < 0) {
        *os_error = errno;
        return -1;
    }
    return got;
}

bool platform_seek(int fd, int64_t offset, int* os_error) {
    if (_lseeki64(fd, (__int64)offset, SEEK_SET) < 0) {
        *os_error = errno;
        return false;
    }
    return true;
}

// Windows form built from seeks: note the position, move to offset, read until size bytes or the
// end of the file, then move back.
int64_t platform_pread(int fd, void* buffer, size_t size, int64_t offset, int* os_error) {
    const __int64 here = _lseeki64(fd, 0, SEEK_CUR);
    if (here < 0 || _lseeki64(fd, offset, SEEK_SET) < 0) {
        *os_error = errno;
        return -1;
    }
    unsigned char* out = (unsigned char*)buffer;
    int64_t done = 0;
    while ((size_t)done < size) {
        int64_t got = platform_read(fd, out + done, size - (size_t)done, os_error);
        if (got < 0) {
            // No return here: the position still has to be put back below.
            done = -1;
            break;
        }
        if (got == 0) break;
        done += got;
    }
    // A failed move back turns a good read into a failure, since the next platform_read would
    // start at the wrong place. After a failed read, the first error is kept.
    if (_lseeki64(fd, here, SEEK_SET) < 0 && done >= 0) {
        *os_error = errno;
        done = -1;
    }
    return done;
}

void platform_close(int fd) { _close(fd); }

void platform_advise_sequential(int /* fd */) {}

int64_t platform_process_id() { return (int64_t)GetCurrentProcessId(); }

// The block can't go to free(), because _aligned_malloc keeps its own bookkeeping beside it;
// platform_aligned_free is the matching release.
void* platform_aligned_alloc(size_t size, size_t alignment) {
    return _aligned_malloc(size, alignment);
}

void platform_aligned_free(void* p) { _aligned_free(p); }

void platform_advise_hugepages(void* /* p */, size_t /* size */) {}

size_t platform_page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return (size_t)info.dwPageSize;
}

// In this form *link stays false and platform_path_broken_link is not returned. *os_error is
// written only with platform_path_unknown.
PlatformPathKind platform_path_kind(const char* path, bool* read_only, bool* link, int* os_error) {
    *read_only = false;
    *link = false;
    struct _stat64 info;
    if (_stat64(path, &info) != 0) {
        if (errno == ENOENT) return platform_path_missing;
        *os_error = errno;
        return platform_path_unknown;
    }
    const int type = info.st_mode & _S_IFMT;
    if (type == _S_IFDIR) return platform_path_directory;
    if (type != _S_IFREG) return platform_path_other;
    *read_only = (info.st_mode & _S_IWRITE) == 0;
    return platform_path_regular;
}

int platform_open_output(const char* path, int* os_error) {
    // The permission bits matter only when the file is created; without _S_IWRITE the new file
    // would be read-only.
    const int f = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
    if (f < 0) *os_error = errno;
    return f;
}

std::FILE* platform_open_output_stream(const char* path, int* os_error) {
    const int f = platform_open_output(path, os_error);
    if (f < 0) return nullptr;
    // On success the stream owns the descriptor and fclose closes it. On failure the descriptor is
    // still ours, and errno is saved before _close can change it.
    std::FILE* file = _fdopen(f, "wb");
    if (!file) {
        *os_error = errno;
        _close(f);
    }
    return file;
}

bool platform_probe_output(const char* path, int64_t size, int* os_error) {
    // _O_EXCL is what permits the removal at the end: an existing file fails here with EEXIST and
    // returns before _unlink, so only a file made by this call is removed.
    const int f = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
    if (f < 0) {
        *os_error = errno;
        return false;
    }
    static const char zeros[65536] = {0};
    bool ok = true;
    while (ok && size > 0) {
        // For a size of 150,000 the pieces are 65,536, 65,536 and 18,928 bytes. A size of zero or
        // less writes nothing and tests only creating and closing.
        const unsigned piece = size < (int64_t)sizeof zeros ? (unsigned)size : (unsigned)sizeof zeros;
        const int n = _write(f, zeros, piece);
        // A write that accepts nothing sets no errno, so it is reported as a full disk; going on
        // would loop forever.
        if (n <= 0) {
            *os_error = n < 0 ? errno : ENOSPC;
            ok = false;
        } else {
            size -= n;
        }
    }
    if (_close(f) != 0 && ok) {
        *os_error = errno;
        ok = false;
    }
    // Removed after the close, since Windows refuses to delete a file that this descriptor still
    // holds open. A failed write comes through here too, so the partial file does not stay.
    _unlink(path);
    return ok;
}

#else  // POSIX

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

PlatformOpen platform_open_regular(const char* path, int* fd, int64_t* size, int* os_error) {
    *fd = -1;
    *size = 0;
    // Opened without blocking, so that a FIFO cannot stall the call before it
    // is turned down below.
    int f = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) {
        *os_error = errno;
        return platform_open_failed;
    }
    struct stat info;
    // As in the Windows form, type and size are taken from the descriptor, so they describe the
    // file actually opened.
    if (fstat(f, &info) != 0) {
        *os_error = errno;
        close(f);
        return platform_open_failed;
    }
    // POSIX lets a directory be opened read-only, and only a later read would fail, so it is
    // turned down here with the error that read would give.
    if (S_ISDIR(info.st_mode)) {
        *os_error = EISDIR;
        close(f);
        return platform_open_failed;
    }
    if (!S_ISREG(info.st_mode)) {
        close(f);
        return platform_open_not_regular;
    }
    int flags = fcntl(f, F_GETFL);
    // Only O_NONBLOCK is cleared and the other flags are kept. If they cannot be read, the
    // descriptor is handed over as it is.
    if (flags != -1) fcntl(f, F_SETFL, flags & ~O_NONBLOCK);
    *fd = f;
    *size = (int64_t)info.st_size;
    return platform_open_ok;
}

int64_t platform_read(int fd, void* buffer, size_t size, int* os_error) {
    // The result of read is an ssize_t, which could not express a larger count.
    if (size > (size_t)SSIZE_MAX) size = (size_t)SSIZE_MAX;
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got >= 0) return (int64_t)got;
        // EINTR means the signal came before any byte was read, so repeating the same call loses
        // nothing.
        if (errno == EINTR) continue;
        *os_error = errno;
        return -1;
    }
}

bool platform_seek(int fd, int64_t offset, int* os_error) {
    if (lseek(fd, (off_t)offset, SEEK_SET) == (off_t)-1) {
        *os_error = errno;
        return false;
    }
    return true;
}

int64_t platform_pread(int fd, void* buffer, size_t size, int64_t offset, int* os_error) {
    unsigned char* out = (unsigned char*)buffer;
    size_t done = 0;
    while (done < size) {
        // Each call asks for what is still missing: with offset 1000 and size 500, a first read of
        // 200 bytes is followed by one for 300 bytes at 1200. pread leaves the descriptor's
        // position alone, so nothing has to be put back.
        ssize_t got = pread(fd, out + done, size - done, (off_t)(offset + (int64_t)done));
        if (got < 0) {
            if (errno == EINTR) continue;
            *os_error = errno;
            // Bytes already read are not reported; after -1 the buffer's contents must not be
            // used.
            return -1;
        }
        if (got == 0) break;
        done += (size_t)got;
    }
    return (int64_t)done;
}

void platform_close(int fd) { close(fd); }

int64_t platform_process_id() { return (int64_t)getpid(); }

void platform_advise_sequential(int fd) {
#ifdef POSIX_FADV_SEQUENTIAL
    // Offset 0 with length 0 covers the whole file. It is only a hint, so the result is ignored.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)fd;
#endif
}

void* platform_aligned_alloc(size_t size, size_t alignment) {
    void* p = nullptr;
    // Unlike _aligned_malloc, this takes the alignment before the size, and it returns its error
    // instead of setting errno. p is not relied on after a failure.
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    return p;
}

void platform_aligned_free(void* p) { std::free(p); }

void platform_advise_hugepages(void* p, size_t size) {
#ifdef MADV_HUGEPAGE
    const uintptr_t huge = uintptr_t(1) << 21;
    // The start is rounded up and the end down, so only huge pages wholly inside the range are
    // advised. With p at 3 MiB and a size of 6 MiB, from is 4 MiB and to is 8 MiB: two pages.
    const uintptr_t from = ((uintptr_t)p + huge - 1) & ~(huge - 1);
    const uintptr_t to = ((uintptr_t)p + size) & ~(huge - 1);
    // A range holding no whole huge page can give to below from, and the unsigned difference would
    // then wrap to an enormous length.
    if (to > from) madvise((void*)from, (size_t)(to - from), MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}

size_t platform_page_size() { return (size_t)sysconf(_SC_PAGESIZE); }

// Looks twice: lstat at the path itself, to learn whether it is a link, then stat at what it leads
// to, which decides the kind.
PlatformPathKind platform_path_kind(const char* path, bool* read_only, bool* link, int* os_error) {
    *read_only = false;
    struct stat info;
    *link = lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
    if (stat(path, &info) != 0) {
        // ENOENT alone is ambiguous: without a link nothing is there, with one its target is gone.
        // ELOOP counts as a broken link only when path itself is a link; a loop among its parent
        // directories ends as unknown.
        if (errno == ENOENT && !*link) return platform_path_missing;
        if (*link && (errno == ENOENT || errno == ELOOP)) return platform_path_broken_link;
        *os_error = errno;
        return platform_path_unknown;
    }
    if (S_ISDIR(info.st_mode)) return platform_path_directory;
    if (!S_ISREG(info.st_mode)) return platform_path_other;
    *read_only = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    return platform_path_regular;
}

int platform_open_output(const char* path, int* os_error) {
    // The mode 0666 is narrowed by the process's umask and applies only to a newly created file.
    // An existing file is emptied by the open itself, before the steps below can fail.
    const int f = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (f < 0) {
        *os_error = errno;
        return -1;
    }
    const int flags = fcntl(f, F_GETFL);
    // Failure counts here, unlike in platform_open_regular: a descriptor left non-blocking could
    // refuse writes to a full pipe with EAGAIN.
    if (flags == -1 || fcntl(f, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        *os_error = errno;
        close(f);
        return -1;
    }
    return f;
}

std::FILE* platform_open_output_stream(const char* path, int* os_error) {
    const int f = platform_open_output(path, os_error);
    if (f < 0) return nullptr;
    std::FILE* file = fdopen(f, "wb");
    if (!file) {
        *os_error = errno;
        // fdopen did not take the descriptor over, so it must be closed here, after errno has been
        // saved.
        close(f);
    }
    return file;
}

// Same plan as the Windows form, plus a flush before the close. EINVAL and EROFS from fsync are
// let pass, as they say that the file cannot be synchronised, not that space ran out.
bool platform_probe_output(const char* path, int64_t size, int* os_error) {
    const int f = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f < 0) {
        *os_error = errno;
        return false;
    }
    static const char zeros[65536] = {0};
    bool ok = true;
    while (ok && size > 0) {
        const size_t piece = size < (int64_t)sizeof zeros ? (size_t)size : sizeof zeros;
        const ssize_t n = write(f, zeros, piece);
        // Interrupted before any byte went out; size is unchanged, so the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *os_error = n < 0 ? errno : ENOSPC;
            ok = false;
        } else {
            // A write may take less than the piece; the next round sends the rest.
            size -= n;
        }
    }
    // Space a file system promises on write but only finds on the flush.
    if (ok && fsync(f) != 0 && errno != EINVAL && errno != EROFS) {
        *os_error = errno;
        ok = false;
    }
    // Some file systems, network ones above all, report a failed write only at the close. An
    // earlier error is not overwritten.
    if (close(f) != 0 && ok) {
        *os_error = errno;
        ok = false;
    }
    unlink(path);
    return ok;
}

#endif

// ---- growing buffers: a remapped mapping on Linux, the heap elsewhere ----

#ifdef __linux__

void* platform_buffer_alloc(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for null. A size of 0 also fails.
    return p == MAP_FAILED ? nullptr : p;
}

// old_size must be the buffer's current size. The block may move, so pointers into it are stale
// after success; after null, p is still mapped and still has to be released with old_size.
void* platform_buffer_resize(void* p, size_t old_size, size_t new_size) {
    void* q = mremap(p, old_size, new_size, MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : q;
}

void platform_buffer_free(void* p, size_t size) {
    if (p) munmap(p, size);
}

#else

void* platform_buffer_alloc(size_t size) {
    return std::malloc(size);
}

void* platform_buffer_resize(void* p, size_t /* old_size */, size_t new_size) {
    // On failure realloc leaves p allocated, which gives the same rule as the Linux form: keep the
    // old pointer until the result is known.
    return std::realloc(p, new_size);
}

void platform_buffer_free(void* p, size_t /* size */) {
    std::free(p);
}

#endif

// ---- memory shared with forked processes: a file of no name on Linux ------

#ifdef __linux__

bool platform_shared_map(size_t private_bytes, size_t shared_bytes, PlatformShared* map,
                         int* os_error) {
    *map = PlatformShared{nullptr, private_bytes, shared_bytes, -1};
    const size_t total = private_bytes + shared_bytes;
    // An unsigned sum that overflows wraps to less than either part: 4096 plus SIZE_MAX - 4095
    // gives 0.
    if (total < private_bytes) {
        *os_error = ENOMEM;
        return false;
    }
    // MFD_CLOEXEC closes the descriptor in programs started by exec; forked processes still
    // inherit it.
    const int fd = memfd_create("brantoc-shared", MFD_CLOEXEC);
    if (fd < 0) {
        *os_error = errno;
        return false;
    }
    // The new file is empty, and touching a mapped page beyond its end would raise SIGBUS, so it
    // gets its length before it is mapped.
    if (ftruncate(fd, (off_t)shared_bytes) != 0) {
        *os_error = errno;
        close(fd);
        return false;
    }
    // The whole range is reserved in one call so that both parts are adjacent; the file is then
    // laid over the tail.
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        *os_error = errno;
        close(fd);
        return false;
    }
    unsigned char* bytes = (unsigned char*)base;
    // MAP_FIXED replaces the reserved pages and needs a page-aligned address, hence private_bytes
    // must be a multiple of the page size. An empty shared part is skipped because mmap rejects
    // length 0.
    if (shared_bytes && mmap(bytes + private_bytes, shared_bytes, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        *os_error = errno;
        munmap(base, total);
        close(fd);
        return false;
    }
    *map = PlatformShared{bytes, private_bytes, shared_bytes, fd};
    return true;
}

bool platform_shared_seal(PlatformShared* map) {
    // Already sealed, or never made: nothing to do, so a repeated call is harmless.
    if (map->fd < 0) return true;
    // A private mapping of the same file over the same pages: it reads what
    // was written there, and this process's writes from now on go to its
    // own copies of the pages.
    if (map->shared_bytes &&
        mmap(map->base + map->private_bytes, map->shared_bytes, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_FIXED, map->fd, 0) == MAP_FAILED) {
        return false;
    }
    // The mapping keeps its own hold on the file, so closing the descriptor does not disturb the
    // pages.
    close(map->fd);
    map->fd = -1;
    return true;
}

// The fields are not reset, so the record must not be unmapped a second time. One that
// platform_shared_map failed to fill has a null base and fd -1, and both steps are skipped.
void platform_shared_unmap(const PlatformShared* map) {
    if (map->base) munmap(map->base, map->private_bytes + map->shared_bytes);
    if (map->fd >= 0) close(map->fd);
}

void platform_prefault_write(void* p, size_t size) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = (uintptr_t)platform_page_size();
    // Rounded outwards, the opposite of platform_advise_hugepages, so partly covered pages are
    // included. With 4096-byte pages, p = 5000 and size = 4000 give 4096 to 12288, two pages.
    // Contents do not change, and if the kernel refuses, the pages fault in at their first write.
    const uintptr_t from = (uintptr_t)p & ~(page - 1);
    const uintptr_t to = ((uintptr_t)p + size + page - 1) & ~(page - 1);
    if (to > from) madvise((void*)from, (size_t)(to - from), MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)size;
#endif
}

#else

bool platform_shared_map(size_t private_bytes, size_t shared_bytes, PlatformShared* map,
                         int* os_error) {
    *map = PlatformShared{nullptr, private_bytes, shared_bytes, -1};
    *os_error = ENOSYS;
    // Callers must be ready to do without shared memory; the empty record left in *map can still
    // be passed to the seal and unmap calls below, which do nothing.
    return false;
}

bool platform_shared_seal(PlatformShared* /* map */) { return true; }

void platform_shared_unmap(const PlatformShared* /* map */) {}

void platform_prefault_write(void* /* p */, size_t /* size */) {}

#endif
