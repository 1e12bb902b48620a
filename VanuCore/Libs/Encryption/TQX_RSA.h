// TQX_RSA: the one-time set-up of the crypto library and the system's single
// source of random bytes. Everything here runs on the task loop's thread.
#pragma once
#include <tomcrypt.h>

#include "VanuCore/Libs/Types.h"

// Library state, one per process. The generator is a tomcrypt PRNG whose every
// byte is read straight from the system source (SystemRandom_Fill).
struct TQX_Internal {
    prng_state prng;
    int prngIndex;   // index of the generator in tomcrypt's PRNG table
    int sha1Index;   // index of SHA-1 in tomcrypt's hash table
};

extern TQX_Internal g_TQX_Internal;
extern int g_TQX_RSALib_Initialized;  // 0 until TQX_RSA_InitializeLib has succeeded

// Fills length bytes from SystemRandom_Fill (arc4random_buf where the C library has
// it, else getrandom): 0 (nothing for length <= 0 or a null buffer).
int s_read_TQX_ChosenRandomFunc(u8* buffer, int length);

// Once per process; later calls return 0 at once. 0, -1 the generator could not
// be registered or started, -2 SHA-1 could not be registered. A failure leaves
// g_TQX_RSALib_Initialized at 0 so the next call tries again.
int TQX_RSA_InitializeLib();
