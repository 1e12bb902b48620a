/*
 * Runs one outgoing TLS connection over a non-blocking socket. Connect seeds the generator, loads
 * the CA bundle and resolves the host, then builds a new socket, configuration and TLS context;
 * seeding and loading are kept for later connections of the same client. It reports ready before
 * any TLS byte has been exchanged, and Read and Write then carry the handshake along. A fatal
 * error is stored and returned again until Disconnect and a new successful Connect. A bundle path
 * must be set before Connect, which fails without one.
 */
#include "VanuCore/net/TLSClient.h"

#include <sys/socket.h>
#include <netinet/in.h>

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/Vanu_DNSClient.h"

namespace {

// Names the client role; the server's generator uses another text.
constexpr char kPersonalization[] = "TLSClient";
// sizeof counts the terminating zero: 10 - 1 = 9.
static_assert(sizeof(kPersonalization) - 1 == 9);

// Only a stored setting: Connect reads the client's own caPath, so a change here reaches no client
// until its owner passes the path to TLSClient_SetCABundle.
char s_defaultCABundle[256] = "/etc/ssl/certs/ca-certificates.crt";

// The target must hold 256 bytes. A path of 300 characters is cut to 255 with the zero at index
// 255; null gives an empty string.
void CopyPath(char* to, const char* from) {
    size_t n = from == nullptr ? 0 : strnlen(from, 255);
    if (n > 0) memcpy(to, from, n);
    to[n] = '\0';
}

// Fresh TLS context and configuration, so that a second connect leaks nothing.
void ResetSession(TLSClient* c) {
    // The TLS context keeps a pointer to the configuration, so it is freed first.
    mbedtls_ssl_free(&c->ssl);
    mbedtls_ssl_init(&c->ssl);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ssl_config_init(&c->conf);
}

// Only marks the step as failed. A socket or context already built stays until Disconnect, or
// until a later Connect gets past name resolution. As -1 is not 3, the next Connect tries again
// and Read and Write refuse to run.
int Fail(TLSClient* c) {
    c->state = -1;
    return 3;
}

// Keeps the first fatal error and logs it once with what it means.
int Fatal(TLSClient* c, const char* operation, int r) {
    c->error = r;
    // A close by the peer is stored like other errors but not logged.
    if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) return r;
    char text[160] = "";
#if defined(MBEDTLS_ERROR_C)
    mbedtls_strerror(r, text, sizeof(text));
#endif
    // mbedTLS errors are negative, so the sign is printed apart: -9984 appears as -0x2700.
    wrintf("TLSClient: %s %s:%u failed: -0x%04x %s\r\n", operation, c->host.text, c->port,
           static_cast<unsigned>(-r), text);
    u32 flags = mbedtls_ssl_get_verify_result(&c->ssl);
    // Flags of all ones mean that no verification result is available, so there is nothing to
    // explain.
    if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != static_cast<u32>(-1)) {
        char info[256];
        if (mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags) > 0) {
            // The description ends each reason with a line break; the last one is trimmed because
            // the log line adds its own.
            size_t n = strlen(info);
            while (n > 0 && (info[n - 1] == '\n' || info[n - 1] == '\r')) info[--n] = '\0';
            wrintf("TLSClient: certificate of %s refused: %s\r\n", c->host.text, info);
        }
    }
    return r;
}

}  // namespace

void TLSClient_SetDefaultCABundle(const char* path) {
    if (path == nullptr || path[0] == '\0') path = TLSClient_DefaultCABundle;
    CopyPath(s_defaultCABundle, path);
}

// Points at the live buffer: a later TLSClient_SetDefaultCABundle changes the text behind it.
const char* TLSClient_GetDefaultCABundle() { return s_defaultCABundle; }

int TLSClient_Initialize(TLSClient* c, const char* host, u16 port) {
    if (c == nullptr) return -1;
    memset(c, 0, sizeof(*c));
    if (wString_Initialize(&c->host, 8) != 0) return -1;
    if (host != nullptr && wString_Set(&c->host, host) != 0) {
        wString_Dispose(&c->host);
        return -1;
    }
    c->port = port;
    c->state = 0;
    c->caPath[0] = '\0';
    c->socket = nullptr;
    mbedtls_ssl_init(&c->ssl);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_entropy_init(&c->entropy);
    mbedtls_x509_crt_init(&c->ca);
    c->seeded = 0;
    c->caLoaded = 0;
    c->error = 0;
    return 0;
}

int TLSClient_InitializePtr(const char* host, u16 port, TLSClient** out) {
    if (out == nullptr) return -1;
    auto* c = static_cast<TLSClient*>(WAllocator_Calloc(sizeof(TLSClient)));
    if (c == nullptr) return -1;
    // Initialize leaves nothing allocated when it fails, so only the block is freed and *out is
    // not written.
    if (TLSClient_Initialize(c, host, port) != 0) {
        WAllocator_Free(c);
        return -1;
    }
    *out = c;
    return 0;
}

// Takes effect only before the first successful load: once caLoaded is 1, Connect does not read
// the path again. Null or empty clears the path.
void TLSClient_SetCABundle(TLSClient* c, const char* path) {
    if (c == nullptr) return;
    CopyPath(c->caPath, path);
}

int TLSClient_Connect(TLSClient* c, u64 nowMS) {
    (void)nowMS;
    if (c == nullptr) return 3;
    // This holds after a fatal read or write error as well, since those leave the state at 3.
    // Disconnect has to come first to get a new connection.
    if (c->state == 3) return 0;

    if (!c->seeded) {
        const int r = MbedTLSCompat_Seed(&c->drbg, &c->entropy, kPersonalization);
        if (r != 0) {
            wrintf("TLSClient: mbedtls_ctr_drbg_seed failed: %d\n", r);
            return Fail(c);
        }
        c->seeded = 1;
    }

    if (!c->caLoaded) {
        if (c->caPath[0] == '\0') {
            wrintf("TLSClient: CA bundle path not set.\n");
            return Fail(c);
        }
        // A positive result counts certificates of the bundle that were skipped.
        int r = mbedtls_x509_crt_parse_file(&c->ca, c->caPath);
        // The parser appends to the chain, so a failed load is emptied to let the next attempt
        // start from nothing.
        if (r < 0) {
            wrintf("TLSClient: mbedtls_x509_crt_parse_file failed: %d\n", r);
            mbedtls_x509_crt_free(&c->ca);
            mbedtls_x509_crt_init(&c->ca);
            return Fail(c);
        }
        c->caLoaded = 1;
    }

    u32 address = 0;
    // No new socket exists yet, so waiting for the name costs nothing. The next call comes
    // straight back here, because seeded and caLoaded skip the steps above.
    int resolved = Vanu_DNSClient_Resolve(c->host.text, &address);
    if (resolved == Vanu_DNSClient_Result_Pending) {
        c->state = 1;
        return 2;
    }
    if (resolved != Vanu_DNSClient_Result_Resolved && resolved != Vanu_DNSClient_Result_Stale) {
        wrintf("TLSClient: DNS resolve failed: %i\n", resolved);
        return Fail(c);
    }

    // The old TLS context still points at the old socket: drop both together.
    ResetSession(c);
    Socket_DisposePtr(&c->socket);
    int r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, c->port, nullptr, &c->socket);
    if (r != 0) {
        wrintf("TLSClient: Socket_InitializePtr failed: %d\n", r);
        return Fail(c);
    }
    (void)Socket_SetNoDelay(c->socket);
    // A refusal the kernel already knows ends the attempt now; one that comes later
    // shows as an error of the first read or write.
    if (Socket_ConnectState(c->socket) == 3) {
        wrintf("TLSClient: connection to %s:%u failed\r\n", c->host.text, c->port);
        Socket_DisposePtr(&c->socket);
        return Fail(c);
    }

    r = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) {
        wrintf("TLSClient: mbedtls_ssl_config_defaults failed: %d\n", r);
        return Fail(c);
    }
    // Makes the handshake itself fail on a certificate that does not verify, so no application
    // data is exchanged with such a peer.
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);
    MbedTLSCompat_MinTLS12(&c->conf);

    // The context refers to conf instead of copying it, so the settings are completed before this
    // call and left alone while the connection lives.
    r = mbedtls_ssl_setup(&c->ssl, &c->conf);
    if (r != 0) {
        wrintf("TLSClient: mbedtls_ssl_setup failed: %d\n", r);
        return Fail(c);
    }
    // Sent as server name indication and checked against the certificate.
    r = mbedtls_ssl_set_hostname(&c->ssl, c->host.text);
    if (r != 0) {
        wrintf("TLSClient: mbedtls_ssl_set_hostname failed: %d\n", r);
        return Fail(c);
    }
    // The callbacks receive the bare Socket pointer, so the socket may only be replaced together
    // with the context. The last argument is the receive function with a time-out, which a
    // non-blocking socket does not need.
    mbedtls_ssl_set_bio(&c->ssl, c->socket, MbedTLSCompat_SocketSend, MbedTLSCompat_SocketReceive, nullptr);
    // The error of an earlier connection is cleared only here; until then reads and writes go on
    // returning it.
    c->error = 0;
    c->state = 3;
    return 0;
}

int TLSClient_Read(TLSClient* c, void* buffer, size_t size) {
    if (c == nullptr || buffer == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    if (c->error != 0) return c->error;
    if (c->state != 3 || c->socket == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    // Returns before mbedTLS is called, so an empty read does not move the handshake on.
    if (size == 0) return 0;
    int r = mbedtls_ssl_read(&c->ssl, static_cast<unsigned char*>(buffer), size);
    if (r >= 0) return r;
    if (MbedTLSCompat_IsRetry(r)) return 0;
    // An established connection closed without close_notify reads as 0, as a TCP
    // close does; the owner sees the close on the descriptor. During the handshake
    // it is an error: the handshake can never complete.
    if (r == MBEDTLS_ERR_SSL_CONN_EOF && MbedTLSCompat_HandshakeOver(&c->ssl)) return 0;
    return Fatal(c, "read", r);
}

int TLSClient_Write(TLSClient* c, const void* data, size_t length) {
    if (c == nullptr || (data == nullptr && length > 0)) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    if (c->error != 0) return c->error;
    if (c->state != 3 || c->socket == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    // Runs the handshake first if it is unfinished. The result may be less than length, and the
    // caller goes on from there. After a 0 for a retry, mbedTLS expects the same data and length
    // again.
    int r = mbedtls_ssl_write(&c->ssl, static_cast<const unsigned char*>(data), length);
    if (r >= 0) return r;
    if (MbedTLSCompat_IsRetry(r)) return 0;
    return Fatal(c, "write", r);
}

int TLSClient_Disconnect(TLSClient* c) {
    if (c == nullptr) return 1;
    // Only state 3 guarantees a context that is set up and tied to the socket. The alert has to go
    // out before both are dropped below.
    if (c->state == 3 && c->socket != nullptr) {
        // Best effort: with a full socket the alert may not go out.
        (void)mbedtls_ssl_close_notify(&c->ssl);
    }
    ResetSession(c);
    Socket_DisposePtr(&c->socket);
    c->state = 4;
    return 1;
}

// Disconnect leaves ssl and conf freshly initialised, so freeing them again here is valid. The
// record is zeroed at the end and needs TLSClient_Initialize before any further use.
void TLSClient_Dispose(TLSClient* c) {
    if (c == nullptr) return;
    TLSClient_Disconnect(c);
    mbedtls_x509_crt_free(&c->ca);
    mbedtls_ssl_free(&c->ssl);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    wString_Dispose(&c->host);
    memset(c, 0, sizeof(*c));
}

void TLSClient_DisposePtr(TLSClient** c) {
    if (c == nullptr || *c == nullptr) return;
    TLSClient_Dispose(*c);
    WAllocator_Free(*c);
    *c = nullptr;
}

int TLSClient_Interface_Connect(void* handle, u64 nowMS) {
    return TLSClient_Connect(static_cast<TLSClient*>(handle), nowMS);
}

int TLSClient_Interface_Read(void* handle, void* buffer, size_t size) {
    return TLSClient_Read(static_cast<TLSClient*>(handle), buffer, size);
}

int TLSClient_Interface_Write(void* handle, const void* data, size_t length) {
    return TLSClient_Write(static_cast<TLSClient*>(handle), data, length);
}

int TLSClient_Interface_Disconnect(void* handle) {
    return TLSClient_Disconnect(static_cast<TLSClient*>(handle));
}

void TLSClient_Interface_DisposePtr(void** handle) {
    if (handle == nullptr) return;
    // The typed copy may be null, which TLSClient_DisposePtr accepts.
    auto* c = static_cast<TLSClient*>(*handle);
    TLSClient_DisposePtr(&c);
    *handle = nullptr;
}

// The interface does not copy the client, so the client must stay alive as long as the slots are
// used.
void TLSClient_Interface_Set(ClientInterface* ci, TLSClient* client) {
    if (ci == nullptr) return;
    ci->handle = client;
    ci->connect = TLSClient_Interface_Connect;
    ci->read = TLSClient_Interface_Read;
    ci->write = TLSClient_Interface_Write;
    ci->disconnect = TLSClient_Interface_Disconnect;
    ci->dispose = TLSClient_Interface_DisposePtr;
}
