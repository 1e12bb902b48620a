/*
 * Accepts TLS connections on one port. A certificate and key must be loaded before Listen, which
 * seeds the generator once, builds the shared configuration and binds the listener. A Work call
 * accepts at most one connection, ties a TLS context to its socket, tries a first handshake step
 * and offers the connection to the callback, possibly with the handshake still running. Reads and
 * writes of the connection finish the handshake before application data moves. Connections refer
 * to the server's configuration, certificate, key and generator, so they must be disposed of
 * before the server.
 */
#include "VanuCore/net/TLSServer.h"

#include <unistd.h>

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/Socket.h"

namespace {

// Names the server role; the client's generator uses another text.
constexpr char kPersonalization[] = "TLSServer";
static_assert(sizeof(kPersonalization) - 1 == 9);

void CloseListener(TLSServer* s) {
    if (s->descriptor >= 0) close(s->descriptor);
    // With -1 here Work returns early, and a later Listen opens a new listening socket.
    s->descriptor = -1;
}

// The certificate parser appends to the chain it is given and the key parser wants an empty
// context, so both are emptied before each load and again after a failed one. With certLoaded at
// 0, Listen refuses to start.
void ResetCertificate(TLSServer* s) {
    mbedtls_x509_crt_free(&s->cert);
    mbedtls_x509_crt_init(&s->cert);
    mbedtls_pk_free(&s->key);
    mbedtls_pk_init(&s->key);
    s->certLoaded = 0;
}

// PEM parsers want the terminating zero counted in the length.
bool IsPEM(const u8* data, size_t n) {
    static const char kBegin[] = "-----BEGIN ";
    if (data == nullptr) return false;
    // The marker has 11 characters, so the last start tried is n - 11. Adding on the left avoids a
    // subtraction that would wrap for n below 11. The whole input is searched because text may
    // stand before the first marker.
    for (size_t i = 0; i + sizeof(kBegin) - 1 <= n; i++)
        if (memcmp(data + i, kBegin, sizeof(kBegin) - 1) == 0) return true;
    return false;
}

// The bytes to hand to a parser: data points either at the caller's bytes or at copy. Only copy is
// owned, and it is freed when the object goes out of scope.
struct Terminated {
    const unsigned char* data = nullptr;
    size_t length = 0;
    unsigned char* copy = nullptr;
    ~Terminated() { WAllocator_Free(copy); }
};

int Terminate(const u8* data, size_t n, Terminated* out) {
    out->data = data;
    out->length = n;
    // A marker was found only if n is at least 11, so n - 1 is in range. Other formats, and PEM
    // that already ends in zero, are passed on uncopied. For 100 bytes of PEM without the zero,
    // the copy takes 101 bytes and length becomes 101.
    if (!IsPEM(data, n) || data[n - 1] == '\0') return 0;
    out->copy = static_cast<unsigned char*>(WAllocator_Alloc(n + 1));
    if (out->copy == nullptr) return -1;
    memcpy(out->copy, data, n);
    out->copy[n] = '\0';
    out->data = out->copy;
    out->length = n + 1;
    return 0;
}

// Advances the handshake: 1 done, 0 wants more, negative a fatal error (kept).
int Handshake(TLSServer_Connection* c) {
    if (c->handshakeDone) return 1;
    int r = mbedtls_ssl_handshake(&c->ssl);
    if (r == 0) {
        c->handshakeDone = 1;
        return 1;
    }
    if (MbedTLSCompat_IsRetry(r)) return 0;
    // A peer that leaves during the handshake is not logged.
    if (r != MBEDTLS_ERR_SSL_CONN_EOF) wrintf("TLSServer: mbedtls_ssl_handshake failed: %d\r\n", r);
    // The mbedTLS code goes only to the log; later reads and writes of the connection return this
    // -1.
    c->error = -1;
    return -1;
}

}  // namespace

int TLSServer_Initialize(TLSServer* s, int reuse, void* user) {
    if (s == nullptr) return -1;
    memset(s, 0, sizeof(*s));
    s->user = user;
    s->seeded = 0;
    s->certLoaded = 0;
    s->reuse = reuse;
    s->descriptor = Socket_OpenListener(reuse);
    // Checked before the mbedTLS contexts are set up, so after a failure TLSServer_InitializePtr
    // has only the block to free.
    if (s->descriptor < 0) return -1;
    mbedtls_ssl_config_init(&s->conf);
    mbedtls_ctr_drbg_init(&s->drbg);
    mbedtls_entropy_init(&s->entropy);
    mbedtls_x509_crt_init(&s->cert);
    mbedtls_pk_init(&s->key);
    return 0;
}

int TLSServer_InitializePtr(int reuse, void* user, TLSServer** out) {
    if (out == nullptr) return -1;
    auto* s = static_cast<TLSServer*>(WAllocator_Calloc(sizeof(TLSServer)));
    if (s == nullptr) return -1;
    int r = TLSServer_Initialize(s, reuse, user);
    if (r != 0) {
        wrintf("TLSServer_Initialize: %i\r\n", r);
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

int TLSServer_SetCertificate(TLSServer* s, const char* certFile, const char* keyFile) {
    if (s == nullptr) return -1;
    // The former pair is dropped first, so a failed load leaves the server with no certificate at
    // all.
    ResetCertificate(s);
    int r = certFile == nullptr ? MBEDTLS_ERR_X509_FILE_IO_ERROR
                                : mbedtls_x509_crt_parse_file(&s->cert, certFile);
    // Unlike the client's CA bundle, a positive result is refused too: it means that some
    // certificates of the file were skipped.
    if (r != 0) {
        wrintf("TLSServer: mbedtls_x509_crt_parse_file failed: %d\r\n", r);
        ResetCertificate(s);
        return -1;
    }
    r = keyFile == nullptr ? MBEDTLS_ERR_PK_FILE_IO_ERROR
                           : MbedTLSCompat_ParseKeyFile(&s->key, keyFile, &s->drbg);
    if (r != 0) {
        wrintf("TLSServer: mbedtls_pk_parse_keyfile failed: %d\r\n", r);
        ResetCertificate(s);
        return -2;
    }
    s->certLoaded = 1;
    return 0;
}

int TLSServer_SetCertificateData(TLSServer* s, const u8* cert, size_t certLength, const u8* key,
                                 size_t keyLength) {
    if (s == nullptr) return -1;
    ResetCertificate(s);
    // Both free their copies on return; the parsers keep what they need in memory of their own.
    Terminated c, k;
    // Picks the first obstacle: empty input, then no memory for the copy, then the parser's own
    // result. One check below handles all three.
    int r = cert == nullptr || certLength == 0 ? MBEDTLS_ERR_X509_BAD_INPUT_DATA
            : Terminate(cert, certLength, &c) != 0 ? MBEDTLS_ERR_X509_ALLOC_FAILED
                                                   : mbedtls_x509_crt_parse(&s->cert, c.data, c.length);
    if (r != 0) {
        wrintf("TLSServer: mbedtls_x509_crt_parse failed: %d\r\n", r);
        ResetCertificate(s);
        return -1;
    }
    r = key == nullptr || keyLength == 0 ? MBEDTLS_ERR_PK_BAD_INPUT_DATA
        : Terminate(key, keyLength, &k) != 0 ? MBEDTLS_ERR_PK_ALLOC_FAILED
                                             : MbedTLSCompat_ParseKey(&s->key, k.data, k.length, &s->drbg);
    if (r != 0) {
        wrintf("TLSServer: mbedtls_pk_parse_key failed: %d\r\n", r);
        ResetCertificate(s);
        return -2;
    }
    s->certLoaded = 1;
    return 0;
}

int TLSServer_Listen(TLSServer* s, u16 port, TLSServer_AcceptCallback accept) {
    if (s == nullptr) return -5;
    wrintf("TLSServer_Listen(%u);\r\n", static_cast<unsigned>(port));
    // The generator stays seeded across later Listen calls, including one that fails further down.
    if (!s->seeded) {
        const int r = MbedTLSCompat_Seed(&s->drbg, &s->entropy, kPersonalization);
        if (r != 0) {
            wrintf("TLSServer: mbedtls_ctr_drbg_seed failed: %d\r\n", r);
            return -1;
        }
        s->seeded = 1;
    }
    if (!s->certLoaded) {
        wrintf("TLSServer: certificate not loaded\r\n");
        return -2;
    }
    // A second Listen starts from a clean configuration (no connection may be open).
    mbedtls_ssl_config_free(&s->conf);
    mbedtls_ssl_config_init(&s->conf);
    int r = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) {
        wrintf("TLSServer: mbedtls_ssl_config_defaults failed: %d\r\n", r);
        return -3;
    }
    mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &s->drbg);
    MbedTLSCompat_MinTLS12(&s->conf);
    // Stores pointers to cert and key, not copies, so both must stay in place while the
    // configuration is in use.
    r = mbedtls_ssl_conf_own_cert(&s->conf, &s->cert, &s->key);
    if (r != 0) {
        wrintf("TLSServer: mbedtls_ssl_conf_own_cert failed: %d\r\n", r);
        return -4;
    }
    s->port = port;
    // Comes after all TLS settings, so the port is not opened while the server could not serve a
    // connection.
    const int listened = Socket_ListenOn(&s->descriptor, &s->local, s->bindAddress, port, s->reuse);
    // 1 (bind) becomes -5 and 2 (listen) becomes -6, as -1 to -4 belong to the steps above.
    if (listened != 0) return listened == 1 ? -5 : -6;
    s->accept = accept;
    return 0;
}

void TLSServer_Work(TLSServer* s, u64 nowMS) {
    (void)nowMS;
    if (s == nullptr || s->descriptor < 0) return;
    sockaddr_in peer;
    const int fd = Socket_AcceptOne(s->descriptor, &peer);
    if (fd < 0) return;
    wrintf("TLSServer newFd: %i\r\n", fd);

    Socket* socket = nullptr;
    if (Socket_WrapAccepted(fd, &peer, &socket) != 0) return;

    auto* c = static_cast<TLSServer_Connection*>(WAllocator_Calloc(sizeof(TLSServer_Connection)));
    if (c == nullptr) {
        Socket_DisposePtr(&socket);
        return;
    }
    c->socket = socket;
    c->handshakeDone = 0;
    c->error = 0;
    mbedtls_ssl_init(&c->ssl);
    // The context refers to the server's conf and does not copy it, which is why conf must outlive
    // the connection.
    const int r = mbedtls_ssl_setup(&c->ssl, &s->conf);
    if (r != 0) {
        wrintf("TLSServer: mbedtls_ssl_setup failed: %d\r\n", r);
        mbedtls_ssl_free(&c->ssl);
        Socket_DisposePtr(&c->socket);
        WAllocator_Free(c);
        return;
    }
    mbedtls_ssl_set_bio(&c->ssl, c->socket, MbedTLSCompat_SocketSend, MbedTLSCompat_SocketReceive, nullptr);
    // A result of 0 means the client's next message has not arrived yet, and the connection is
    // still offered. Only a fatal error ends it here, without the callback learning of it.
    if (Handshake(c) < 0) {
        mbedtls_ssl_free(&c->ssl);
        Socket_DisposePtr(&c->socket);
        WAllocator_Free(c);
        return;
    }
    // On 0 the callback owns the connection and must dispose of it later. A refusal, or no
    // callback at all, closes it at once.
    if (s->accept == nullptr || s->accept(c, s->user) != 0) TLSServer_Connection_DisposePtr(&c);
}

void TLSServer_Disconnect(TLSServer* s) {
    if (s == nullptr) return;
    CloseListener(s);
}

// Frees the contexts without initialising them again, so the record needs TLSServer_Initialize
// before it can be used once more.
void TLSServer_Dispose(TLSServer* s) {
    if (s == nullptr) return;
    TLSServer_Disconnect(s);
    mbedtls_pk_free(&s->key);
    mbedtls_x509_crt_free(&s->cert);
    mbedtls_ssl_config_free(&s->conf);
    mbedtls_ctr_drbg_free(&s->drbg);
    mbedtls_entropy_free(&s->entropy);
    s->seeded = 0;
    s->certLoaded = 0;
}

void TLSServer_DisposePtr(TLSServer** s) {
    if (s == nullptr || *s == nullptr) return;
    TLSServer_Dispose(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}

int TLSServer_Connection_Read(TLSServer_Connection* c, void* buffer, size_t size) {
    if (c == nullptr || buffer == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    if (c->error != 0) return c->error;
    if (c->socket == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    int h = Handshake(c);
    // Both 0 (handshake still running) and the negative error are already valid read results, so
    // they are returned as they are.
    if (h <= 0) return h;
    if (size == 0) return 0;
    int r = mbedtls_ssl_read(&c->ssl, static_cast<unsigned char*>(buffer), size);
    if (r >= 0) return r;
    if (MbedTLSCompat_IsRetry(r)) return 0;
    // Every result that is not a retry is kept, including a close by the peer without
    // close_notify, which TLSClient_Read would report as 0.
    c->error = r;
    return r;
}

int TLSServer_Connection_Write(TLSServer_Connection* c, const void* data, size_t length) {
    if (c == nullptr || (data == nullptr && length > 0)) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    if (c->error != 0) return c->error;
    if (c->socket == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    // The handshake moves on here too, so a writer alone cannot stall it; nothing
    // is written before it is done.
    int h = Handshake(c);
    if (h <= 0) return h;
    // May take fewer bytes than length. After a 0 for a retry, mbedTLS expects the same data and
    // length again.
    int r = mbedtls_ssl_write(&c->ssl, static_cast<const unsigned char*>(data), length);
    if (r >= 0) return r;
    if (MbedTLSCompat_IsRetry(r)) return 0;
    c->error = r;
    return r;
}

void TLSServer_Connection_Disconnect(TLSServer_Connection* c) {
    if (c == nullptr || c->socket == nullptr) return;
    (void)mbedtls_ssl_close_notify(&c->ssl);
    // Comes after the alert, which still needs the socket. The null pointer turns a second call
    // into a no-op and makes later reads and writes fail.
    Socket_DisposePtr(&c->socket);
}

void TLSServer_Connection_Dispose(TLSServer_Connection* c) {
    if (c == nullptr) return;
    // Must run before the context is freed, because the closing alert is sent through it.
    TLSServer_Connection_Disconnect(c);
    mbedtls_ssl_free(&c->ssl);
}

void TLSServer_Connection_DisposePtr(TLSServer_Connection** c) {
    if (c == nullptr || *c == nullptr) return;
    TLSServer_Connection_Dispose(*c);
    WAllocator_Free(*c);
    *c = nullptr;
}
