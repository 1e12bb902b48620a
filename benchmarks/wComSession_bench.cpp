// Cost of one "Encrypt" request handled by the accepting side: the RSA-encrypted
// body opened with the device's private key, the granted spawn made and the
// answer queued. The log goes to /dev/null, as it does in daemon mode. The
// manual clock moves a second between requests, as a peer's retries would.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/SystemTime.h"
#include "benchmarks/IdentityScene.h"

namespace {

// The same UUID as in kOwn, once bare for the identity and its key, once wrapped for
// ComValue_Parse. The two must be changed together.
constexpr char kOwnID[] = "2b7e1516-28ae-4d2a-abf7-158809cf4f3c";
constexpr char kOwn[] = "UUID(2b7e1516-28ae-4d2a-abf7-158809cf4f3c)";
constexpr char kPeer[] = "UUID(44444444-4444-4444-8444-444444444444)";

// Gives the transport a fixed room of 1000, whatever the message.
int Room1000(void*, ComMessage*) { return 1000; }

ComValue Value(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Parse(text, &v);
    return v;
}

void BM_EncryptRequestHandled(benchmark::State& state) {
    IdentityScene scene(kOwnID, static_cast<unsigned>(state.range(0)));
    Auth_ClientKey* entry = nullptr;
    // The key is added only when the scene is ready. The entry it yields supplies the public key
    // that encrypts the request body below.
    if (!scene.ok() || Auth_Client_AddKey(kOwnID, 0, &entry) != 0) {
        state.SkipWithError("could not make the identity");
        return;
    }
    SystemClockManual clock{1700000000000ull, 10000, 0};
    SystemClock_UseManual(&clock);
    wComTransport transport;
    wComTransport_Initialize(&transport);
    // Only the size callback is set; the transport has no other link to a lower layer here.
    transport.lower = {nullptr, nullptr, Room1000};
    ComValue own = Value(kOwn);
    ComValue peer = Value(kPeer);
    ComValue fn = Value("STRING(Core)");
    ComValue ch = Value("STRING(Auth)");
    wComDevice* device = nullptr;
    wComSession* server = nullptr;
    wComTransport_CreateDevice(&transport, &own, nullptr, &device);
    wComDevice_CreateSession(device, nullptr, &fn, &ch, nullptr, &server);

    // Layout: three leading bytes, the last being the length 32, then 32 bytes of 0x42, the length
    // 16 at index 35 and 16 bytes of 0x07. That makes 3 + 32 + 1 + 16 = 52.
    u8 plain[52] = {1, 1, 32};
    memset(plain + 3, 0x42, 32);
    plain[35] = 16;
    memset(plain + 36, 0x07, 16);
    u8 cipher[COMKEY_MAX_MODULUS_BYTES];
    // Goes in as the size of the buffer and is used afterwards as the length of the encrypted
    // body.
    int cipherLength = sizeof cipher;
    // Encrypted once, ahead of the loop, so the cost of the public-key side stays out of the
    // figures and every request carries the same bytes.
    ComKey_Encrypt(ComPublicKey_GetKey(entry->publicKey), plain, sizeof plain, cipher, &cipherLength);

    int granted = 0;
    for (auto _ : state) {
        // Building the request and clearing up after it are not timed; only
        // wComDevice_MessageReceived runs on the clock.
        state.PauseTiming();
        clock.monotonicMS += 1000;
        ComMessage rx;
        ComMessage_Initialize(&rx, ComMessage_Type_ServiceRequest, -1);
        rx.src = peer;
        rx.dst = own;
        rx.function = fn;
        rx.channel = ch;
        rx.id = Value("UI16(77)");
        ComMessage_SetMethodString(&rx, "Encrypt");
        Buffer_AddBuffer(&rx.buffer, cipher, static_cast<u32>(cipherLength));
        // The message is handed directly to the device, so the mark for an encrypted body has to
        // be set by hand.
        rx.cryptography.RSA_Encrypted = 1;
        state.ResumeTiming();
        wComDevice_MessageReceived(device, &rx, clock.monotonicMS);
        state.PauseTiming();
        // Adds at most one for each request, which lets the check after the loop compare the sum
        // with the number of iterations. It is read before the transport does its own work.
        granted += server->grantedSpawns.count > 0 ? 1 : 0;
        ComMessage_Dispose(&rx);
        wComTransport_Work(&transport, clock.monotonicMS);  // the same tag released the previous spawn
        state.ResumeTiming();
    }
    if (granted != static_cast<int>(state.iterations())) state.SkipWithError("a request was not granted");
    wComDevice_DestroySession(device, server);
    wComTransport_Dispose(&transport);
    // The clock is a local variable, so the system clock must let go of it before this function
    // returns.
    SystemClock_SetSource(nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(state.range(0) == 1 ? "1024-bit" : "2048-bit");
}

BENCHMARK(BM_EncryptRequestHandled)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
