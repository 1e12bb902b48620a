#include "VanuCore/Libs/Encryption/TQX_RSA.h"

#include <string.h>
#include <tommath.h>

#include "VanuCore/Libs/SystemRandom.h"
#include "VanuCore/core/wrintf.h"

TQX_Internal g_TQX_Internal;
int g_TQX_RSALib_Initialized = 0;

namespace {

// A tomcrypt PRNG without state of its own: every byte comes from the system source
// (arc4random_buf, or getrandom where the C library lacks it), which keeps no state
// here, so there is nothing to seed, export or import.
int arc4_start(prng_state* prng) {
    (void)prng;
    return CRYPT_OK;
}
int arc4_add_entropy(const unsigned char* in, unsigned long inlen, prng_state* prng) {
    (void)in;
    (void)inlen;
    (void)prng;
    return CRYPT_OK;
}
int arc4_ready(prng_state* prng) {
    (void)prng;
    return CRYPT_OK;
}
unsigned long arc4_read(unsigned char* out, unsigned long outlen, prng_state* prng) {
    (void)prng;
    if (out == nullptr) return 0;
    SystemRandom_Fill(out, outlen);
    return outlen;
}
int arc4_done(prng_state* prng) {
    (void)prng;
    return CRYPT_OK;
}
int arc4_export(unsigned char* out, unsigned long* outlen, prng_state* prng) {
    (void)out;
    (void)prng;
    if (outlen != nullptr) *outlen = 0;
    return CRYPT_OK;
}
int arc4_import(const unsigned char* in, unsigned long inlen, prng_state* prng) {
    (void)in;
    (void)inlen;
    (void)prng;
    return CRYPT_OK;
}
int arc4_test() { return CRYPT_OK; }

const ltc_prng_descriptor kArc4Desc = {
    "arc4random", 0, arc4_start, arc4_add_entropy, arc4_ready, arc4_read,
    arc4_done, arc4_export, arc4_import, arc4_test,
};

// libtommath's source for mp_rand (RSA blinding draws on it).
mp_err tommath_random(void* out, size_t size) {
    if (out != nullptr && size > 0) SystemRandom_Fill(out, size);
    return MP_OKAY;
}

}  // namespace

int s_read_TQX_ChosenRandomFunc(u8* buffer, int length) {
    if (buffer == nullptr || length <= 0) return 0;
    SystemRandom_Fill(buffer, (size_t)length);
    return 0;
}

int TQX_RSA_InitializeLib() {
    if (g_TQX_RSALib_Initialized) return 0;
    wrintf("TQX_RSA_InitializeLib\r\n");
    ltc_mp = ltm_desc;
    mp_rand_source(tommath_random);
    memset(&g_TQX_Internal, 0, sizeof(g_TQX_Internal));
    if (register_prng(&kArc4Desc) == -1) return -1;
    if (register_hash(&sha1_desc) == -1) return -2;
    g_TQX_Internal.prngIndex = find_prng("arc4random");
    g_TQX_Internal.sha1Index = find_hash("sha1");
    if (g_TQX_Internal.prngIndex < 0) return -1;
    if (g_TQX_Internal.sha1Index < 0) return -2;
    // The generator takes no entropy, but the steps are kept so that a stateful
    // generator could take its place here.
    u8 seed[16];
    s_read_TQX_ChosenRandomFunc(seed, sizeof(seed));
    const ltc_prng_descriptor& d = prng_descriptor[g_TQX_Internal.prngIndex];
    int err = d.start(&g_TQX_Internal.prng);
    if (err == CRYPT_OK) err = d.add_entropy(seed, sizeof(seed), &g_TQX_Internal.prng);
    if (err == CRYPT_OK) err = d.ready(&g_TQX_Internal.prng);
    explicit_bzero(seed, sizeof(seed));
    if (err != CRYPT_OK) return -1;
    g_TQX_RSALib_Initialized = 1;
    return 0;
}
