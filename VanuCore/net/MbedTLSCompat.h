// MbedTLSCompat: the few mbedTLS calls whose form differs between the 2.28 line and
// 3.x, so that the TLS client and server read the same on either, and the pieces
// both of them use alike (seeding, the socket callbacks). Nothing else may include
// mbedTLS headers except those two modules and this file.
#pragma once
#include <mbedtls/version.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstring>

#include "VanuCore/net/Socket.h"

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#include <psa/crypto.h>
#endif

// The library's own set-up before any TLS context is used: 0, or its error.
inline int MbedTLSCompat_Init() {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
    // 3.x routes TLS 1.3 and some ciphers through PSA; repeated calls are harmless.
    return psa_crypto_init() == PSA_SUCCESS ? 0 : -1;
#else
    return 0;
#endif
}

// Refuses every protocol older than TLS 1.2.
inline void MbedTLSCompat_MinTLS12(mbedtls_ssl_config* conf) {
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// Unencrypted private key from a file; 3.x wants a random source for blinding.
inline int MbedTLSCompat_ParseKeyFile(mbedtls_pk_context* pk, const char* path,
                                      mbedtls_ctr_drbg_context* drbg) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_parse_keyfile(pk, path, nullptr, mbedtls_ctr_drbg_random, drbg);
#else
    (void)drbg;
    return mbedtls_pk_parse_keyfile(pk, path, nullptr);
#endif
}

// The same from memory; PEM data must include its terminating zero in n.
inline int MbedTLSCompat_ParseKey(mbedtls_pk_context* pk, const unsigned char* data, size_t n,
                                  mbedtls_ctr_drbg_context* drbg) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_parse_key(pk, data, n, nullptr, 0, mbedtls_ctr_drbg_random, drbg);
#else
    (void)drbg;
    return mbedtls_pk_parse_key(pk, data, n, nullptr, 0);
#endif
}

// Results of a read, write or handshake step that only mean "call again later".
inline bool MbedTLSCompat_IsRetry(int r) {
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return true;
#if defined(MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
    // TLS 1.3 in 3.x reports a session ticket as its own result; nothing is lost.
    if (r == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) return true;
#endif
    return false;
}

// 1 once the handshake has completed on this context.
inline bool MbedTLSCompat_HandshakeOver(mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    return mbedtls_ssl_is_handshake_over(ssl) != 0;
#elif MBEDTLS_VERSION_NUMBER >= 0x03000000
    return ssl->MBEDTLS_PRIVATE(state) == MBEDTLS_SSL_HANDSHAKE_OVER;
#else
    return ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER;
#endif
}

// Library set-up, then the random generator seeded from the entropy source with a
// text naming the role: 0, or the failing call's error.
inline int MbedTLSCompat_Seed(mbedtls_ctr_drbg_context* drbg, mbedtls_entropy_context* entropy,
                              const char* personalization) {
    const int r = MbedTLSCompat_Init();
    if (r != 0) return r;
    return mbedtls_ctr_drbg_seed(drbg, mbedtls_entropy_func, entropy,
                                 reinterpret_cast<const unsigned char*>(personalization), strlen(personalization));
}

// The receive callback over a Socket (context).
inline int MbedTLSCompat_SocketReceive(void* context, unsigned char* buffer, size_t size) {
    auto* s = static_cast<Socket*>(context);
    int n = Socket_Read(s, buffer, size);
    if (n > 0) return n;
    if (n == 0) return Socket_PeerClosed(s) ? MBEDTLS_ERR_SSL_CONN_EOF : MBEDTLS_ERR_SSL_WANT_READ;
    // A refused or reset connection is an error, never something to wait for.
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

// The send callback over a Socket (context).
inline int MbedTLSCompat_SocketSend(void* context, const unsigned char* data, size_t length) {
    int n = Socket_Write(static_cast<Socket*>(context), data, length);
    if (n > 0) return n;
    if (n == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}
