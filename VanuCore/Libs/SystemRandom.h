// SystemRandom: the process's source of unpredictable bytes (keys, salts, IVs, session
// material, protocol nonces). arc4random_buf where the C library has it (glibc 2.36,
// libbsd); otherwise, as with musl, the kernel's getrandom, driven here.
#pragma once
#include <sys/types.h>

#include <cstddef>

// Fills n bytes. It cannot fail: with no source that works the process ends (after a
// log line) rather than hand out predictable bytes, as arc4random_buf does.
void SystemRandom_Fill(void* dst, size_t n);

// 1 when this build takes its bytes from getrandom, 0 when from arc4random_buf.
int SystemRandom_UsesGetrandom();

// The getrandom path, on every C library: reads until n bytes are filled, again after
// EINTR and short reads; /dev/urandom when the kernel has no getrandom (ENOSYS).
// 0, or -1 when the source fails (errno tells why).
int SystemRandom_FillFromKernel(void* dst, size_t n);

// Test seam: the getrandom call itself; null restores the system's.
using SystemRandom_ReadFunc = ssize_t (*)(void* dst, size_t n, unsigned flags);
void SystemRandom_SetReadFunc(SystemRandom_ReadFunc read);
