/*
 * Fills buffers with unpredictable bytes, either through arc4random_buf or through a loop that
 * drives getrandom and falls back to the random device. The kernel loop calls through the s_read
 * pointer, which the whole process shares and which can be replaced. SystemRandom_Fill ends the
 * process on failure, while SystemRandom_FillFromKernel reports it through its result and errno.
 */
#include "VanuCore/Libs/SystemRandom.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>  // arc4random_buf where the C library declares it
#include <sys/random.h>
#include <unistd.h>

#include "VanuCore/core/wrintf.h"

namespace {

ssize_t systemGetrandom(void* dst, size_t n, unsigned flags) { return getrandom(dst, n, flags); }

SystemRandom_ReadFunc s_read = systemGetrandom;

// Kernels before getrandom: the same pool through its device.
int fillFromDevice(unsigned char* p, size_t n) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // close may overwrite errno, so the cause is saved first; an end of file sets no errno
            // and is reported as EIO.
            const int saved = r == 0 ? EIO : errno;
            close(fd);
            errno = saved;
            return -1;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    close(fd);
    return 0;
}

}  // namespace

int SystemRandom_FillFromKernel(void* dst, size_t n) {
    auto* p = static_cast<unsigned char*>(dst);
    while (n > 0) {
        const ssize_t r = s_read(p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // p and n already account for the bytes delivered, so the device fills just the remainder.
        if (r < 0 && errno == ENOSYS) return fillFromDevice(p, n);
        if (r <= 0) {
            if (r == 0) errno = EIO;  // no progress: never loop on it
            return -1;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

int SystemRandom_UsesGetrandom() {
#if VANU_HAVE_ARC4RANDOM_BUF
    return 0;
#else
    return 1;
#endif
}

void SystemRandom_Fill(void* dst, size_t n) {
    if (dst == nullptr || n == 0) return;
#if VANU_HAVE_ARC4RANDOM_BUF
    arc4random_buf(dst, n);
#else
    if (SystemRandom_FillFromKernel(dst, n) != 0) {
        wrintf("SystemRandom_Fill: no random source: %i\r\n", errno);
        abort();
    }
#endif
}

void SystemRandom_SetReadFunc(SystemRandom_ReadFunc read) {
    s_read = read != nullptr ? read : systemGetrandom;
}
