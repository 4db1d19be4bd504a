/* Injected read errors for the tool's tests, loaded with LD_PRELOAD: reads
 * of the file named by THULCARA_HSI_FAULT_FILE fail with EIO (Input/output
 * error) once THULCARA_HSI_FAULT_AFTER bytes of it have been read, as a
 * failing disk or a network file system would. The file is recognised by its
 * device and inode, so however it was opened its reads are counted; every
 * other read passes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*ReadFunction)(int, void*, size_t);

static ssize_t faultyRead(ReadFunction real, int fd, void* buffer, size_t count) {
    static int configured = 0;
    static struct stat target;
    static long long limit = 0;
    static long long delivered = 0;
    if (configured == 0) {
        const char* path = getenv("THULCARA_HSI_FAULT_FILE");
        const char* after = getenv("THULCARA_HSI_FAULT_AFTER");
        configured = path != NULL && after != NULL && stat(path, &target) == 0 ? 1 : -1;
        limit = after != NULL ? atoll(after) : 0;
    }
    struct stat status;
    if (configured < 0 || fstat(fd, &status) != 0 || status.st_dev != target.st_dev ||
        status.st_ino != target.st_ino) {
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
