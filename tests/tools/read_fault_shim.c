/* Injected read errors for the tool's tests, loaded with LD_PRELOAD: reads
 * of the file named by THULCARA_HSI_FAULT_FILE fail with EIO (Input/output
 * error) once THULCARA_HSI_FAULT_AFTER bytes of it have been read, as a
 * failing disk or a network file system would. A mapping of the file holds
 * only those bytes: a page past them faults (SIGBUS), as a page that cannot
 * be read does. The file is recognised by its device and inode, so however
 * it was opened its reads are counted; every other read or mapping passes
 * through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*ReadFunction)(int, void*, size_t);

static int configured = 0;
static struct stat target;
static long long limit = 0;

/* 1 when fd is the file whose reads fail. */
static int isTarget(int fd) {
    if (configured == 0) {
        const char* path = getenv("THULCARA_HSI_FAULT_FILE");
        const char* after = getenv("THULCARA_HSI_FAULT_AFTER");
        configured = path != NULL && after != NULL && stat(path, &target) == 0 ? 1 : -1;
        limit = after != NULL ? atoll(after) : 0;
    }
    struct stat status;
    return configured > 0 && fstat(fd, &status) == 0 && status.st_dev == target.st_dev &&
           status.st_ino == target.st_ino;
}

static ssize_t faultyRead(ReadFunction real, int fd, void* buffer, size_t count) {
    static long long delivered = 0;
    if (!isTarget(fd)) {
        return real(fd, buffer, count);
    }
    if (delivered >= limit) {
        errno = EIO;
        return -1;
    }
    if ((long long)count > limit - delivered) {
        count = (size_t)(limit - delivered);
    }
    const ssize_t got = real(fd, buffer, count);
    if (got > 0) {
        delivered += got;
    }
    return got;
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ReadFunction real = NULL;
    if (real == NULL) {
        real = (ReadFunction)dlsym(RTLD_NEXT, "read");
    }
    return faultyRead(real, fd, buffer, count);
}

ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
    (void)size;
    static ReadFunction real = NULL;
    if (real == NULL) {
        real = (ReadFunction)dlsym(RTLD_NEXT, "read");
    }
    return faultyRead(real, fd, buffer, count);
}

typedef void* (*MapFunction)(void*, size_t, int, int, int, off_t);

/* A mapping of the file maps an unlinked copy of its first bytes instead. */
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    static MapFunction real = NULL;
    if (real == NULL) {
        real = (MapFunction)dlsym(RTLD_NEXT, "mmap");
    }
    if (fd < 0 || !isTarget(fd)) {
        return real(address, length, protection, flags, fd, offset);
    }
    char name[] = "/tmp/thulcara-hsi-fault-XXXXXX";
    const int copy = mkstemp(name);
    if (copy < 0) {
        return MAP_FAILED;
    }
    unlink(name);
    char buffer[65536];
    long long copied = 0;
    while (copied < limit) {
        const size_t want =
            (size_t)(limit - copied) < sizeof buffer ? (size_t)(limit - copied) : sizeof buffer;
        const ssize_t got = pread(fd, buffer, want, (off_t)copied);
        if (got <= 0 || write(copy, buffer, (size_t)got) != got) {
            break;
        }
        copied += got;
    }
    void* mapped = real(address, length, protection, flags, copy, offset);
    close(copy);
    return mapped;
}
