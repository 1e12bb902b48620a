// The Core session (the cloud reads and writes the core configuration through it),
// the service sessions spawned from it, the endpoint settings and the key set-up.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/EventHooks.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wrap_key.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/NTPClient.h"
#include "VanuCore/net/OTA.h"
#include "VanuCore/net/Vanu_DNSClient.h"

namespace {

// Returns a new JSON object for the caller to own. A location that is absent or not a string
// becomes "", because json_pack fails on a null string for "s".
json_t* Discover() {
    const json_t* config = g_VanuCore.config;
    const json_t* location = config != nullptr ? json_object_get(config, "location") : nullptr;
    return json_pack("{s:s, s:s}", "name", JSON_getString(config, "name", "No name"), "location",
                     json_is_string(location) ? json_string_value(location) : "");
}

// Builds the answer from live state: "cloud" is true only while the auth client holds an encrypted
// session, and "ota" only while the update module exists. The arguments after the format must keep
// its order and types, since the compiler cannot check them.
json_t* Hardware() {
    const json_t* config = g_VanuCore.config;
    const bool cloud = g_AuthClient != nullptr && g_AuthClient->encryptedSession != nullptr;
    return json_pack("{s:s, s:{s:s, s:i, s:b}, s:{s:i, s:b, s:s}, s:{s:b, s:b}}", "name",
                     JSON_getString(config, "name", "Vanu Device"), "hardware", "type", VanuCore_HardwareType,
                     "revision", 0, "pro", 0, "firmware", "version", static_cast<int>(VanuCore_Build), "ota",
                     g_OTA != nullptr ? 1 : 0, "channel", JSON_getString(config, "firmware/channel", "stable"),
                     "connection", "cloud", cloud ? 1 : 0, "wifi", 0);
}

// Hands out a new reference to the held configuration, so the receiver must release it. On failure
// *out is left as it was.
int Read(json_t** out) {
    json_t* config = nullptr;
    const int rc = VanuCore_ReadConfig(&config);
    // Success without a configuration counts as a failure too and is logged as -1.
    if (rc != 0 || config == nullptr) {
        wrintf("VanuCore_ReadConfig: %i\r\n", rc != 0 ? rc : -1);
        return -1;
    }
    *out = config;
    return 0;
}

// Refused requests are logged without their body: it may hold what the peer
// wanted to set.
int Refuse(const char* method, json_t** out) {
    wrintf("VanuCore_JSONMessageReceived(%s): refused, not from a validated peer\r\n", method);
    *out = json_string("Not from a validated peer");
    return -1;
}

// The order matters: peer check, time zone check, merge and save, and only then the running
// process changes. On success the answer is the whole configuration after the merge, not just the
// changed part.
int Write(ComMessage* request, json_t* body, json_t** out) {
    if (!wComSession_IsFromValidatedPeer(request)) return Refuse("Write", out);
    const char* tz = JSON_getString(body, "timezone/TZ", nullptr);
    // Checked before the merge, so an unacceptable zone never reaches config.json. It refuses the
    // entire request, including other settings in the same body.
    if (tz != nullptr && !VanuCore_IsAcceptableTimezone(tz)) {
        wrintf("VanuCore_JSONMessageReceived(Write): time zone refused\r\n");
        *out = json_string("VanuCore_WriteConfig failed");
        return -2;
    }
    const int rc = VanuCore_UpdateConfig(body);
    if (rc != 0) {
        wrintf("VanuCore_UpdateConfig: %i\r\n", rc);
        *out = json_string("VanuCore_WriteConfig failed");
        return rc;
    }
    // Applied only once the new configuration is stored. The C library takes over a changed TZ for
    // its local time conversions through tzset.
    if (tz != nullptr) {
        setenv("TZ", tz, 1);
        tzset();
    }
    return Read(out);
}

// Step 5.1 of the key set-up, when the stored key does not unlock: the files are
// kept aside, never deleted, and only when the wrap key was really the wrong one.
void SetAsideKeyFiles(const char* id) {
    File_RenameAside(ComPrivateKey_GetPath(id));
    File_RenameAside(ComPublicKey_GetPath(id));
}

// Steps 6.1 to 6.8: a new pair under the wrap key in wrap.
int NewPair(const char* id, const u8* wrap, ComPrivateKey** privateKey, ComPublicKey** publicKey) {
    wrintf("Generating new key pair for ID: %s\r\n", id);
    // A result of 1 means a key file was loaded. It is renamed aside so that the save at the end
    // does not overwrite it, and the same object then receives the generated key.
    const int loaded = ComPrivateKey_InitializePtr(id, privateKey);
    if (loaded == 1) {
        wrintf("Private key already exists for ID: %s\r\n", id);
        SetAsideKeyFiles(id);
    } else if (loaded < 0) {
        wrintf("ComPrivateKey_Initialize failed with error code: %i\r\n", loaded);
        return -3;
    }
    int rc = ComPrivateKey_Generate(*privateKey, 1, id);
    if (rc != 0) {
        wrintf("ComPrivateKey_Generate failed with error code: %i\r\n", rc);
        return -4;
    }
    rc = ComPublicKey_InitializePtr(id, publicKey);
    // A failed public key load is not final: the file is removed, and the work goes on if an
    // object was still created. Without an object the export step below yields -1, and the
    // function ends with -6.
    if (rc < 0) {
        File_Remove(ComPublicKey_GetPath(id));
        wrintf("ComPublicKey_InitializePtr failed with error code: %i\r\n", rc);
    }
    rc = *publicKey != nullptr ? ComPrivateKey_ExportPublicKey(*privateKey, *publicKey) : -1;
    if (rc != 0) {
        wrintf("ComPrivateKey_ExportPublicKey failed with error code: %i\r\n", rc);
        return -6;
    }
    ComPrivateKey_SetMail(*privateKey, "");
    ComPublicKey_SetMail(*publicKey, "");
    rc = ComPublicKey_SaveToFile(*publicKey, nullptr);
    if (rc != 0) {
        wrintf("ComPublicKey_SaveToFile failed with error code: %i\r\n", rc);
        return -8;
    }
    ComPrivateKey_Printf("Private key", *privateKey);
    ComPublicKey_Printf("Public key", *publicKey);
    // The private key file is written last, only after the wrap key is stored. If the run stops
    // between the two, the next start finds a readable wrap key and no private key file, and makes
    // a new pair.
    rc = wrap_key_write(id, wrap);
    if (rc != 0) {
        wrintf("Failed to write wrap key: %i\r\n", rc);
        return -9;
    }
    // Locking comes before the save so that the key goes to disk in its locked form.
    ComPrivateKey_Lock(*privateKey);
    rc = ComPrivateKey_Save(*privateKey);
    if (rc != 0) {
        wrintf("ComPrivateKey_Save failed with error code: %i\r\n", rc);
        return -10;
    }
    return 0;
}

// A private key file that was not loaded: 0 there is none, 1 it is there but no key
// record (empty or corrupt: it may be set aside), -1 it could not be read (an I/O or
// allocation failure says nothing about the file: it stays, and no new pair replaces it).
int UnloadedKeyFile(const char* id) {
    struct stat status;
    // lstat does not follow links, so a symbolic link fails the regular-file test below and is
    // kept. ENOENT alone counts as "no file"; a permission error, for example, gives -1.
    if (lstat(ComPrivateKey_GetPath(id), &status) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(status.st_mode)) return -1;
    ComPrivateKey probe;
    if (ComPrivateKey_Initialize(&probe, nullptr) != 0) return -1;
    // Loads the file again into a throwaway object just to learn the exact result code. Only -2
    // and -5 allow setting the file aside; even a load that now succeeds gives -1, so the file
    // stays.
    const int rc = ComPrivateKey_LoadFromFile(&probe, ComPrivateKey_GetPath(id));
    ComPrivateKey_Dispose(&probe);
    return rc == -2 || rc == -5 ? 1 : -1;
}

// True with *port untouched when the entry is absent, so the caller's preset value stands. False
// means it was present but unacceptable, and has already been counted in *refused.
bool ReadPort(const json_t* services, const char* name, u16* port, int* refused) {
    const json_t* value = json_object_get(services, name);
    if (value == nullptr) return true;
    // Anything but an integer becomes 0 and fails the range test, so the string "53" is refused.
    // The range is tested before narrowing: 70000 cast to u16 would pass as 4464.
    const json_int_t p = json_is_integer(value) ? json_integer_value(value) : 0;
    if (p < 1 || p > 65535) {
        wrintf("VanuCore_ReadServices: \"services/%s\" refused\r\n", name);
        (*refused)++;
        return false;
    }
    *port = static_cast<u16>(p);
    return true;
}

}  // namespace

// A refused entry adds to the count and does not stop the ones after it. Server and port are
// applied as a pair, though: a valid "dnsServer" with "dnsPort" 0 counts one refusal and leaves
// the resolver unchanged.
int VanuCore_ReadServices(const json_t* config) {
    int refused = CloudClient_ReadSettings(config);
    const json_t* services = config != nullptr ? json_object_get(config, "services") : nullptr;
    if (!json_is_object(services)) return refused;

    const json_t* dns = json_object_get(services, "dnsServer");
    u16 dnsPort = Vanu_DNSClient_DefaultPort;
    const bool portOk = ReadPort(services, "dnsPort", &dnsPort, &refused);
    // With neither entry present the resolver is not touched. With one of them, the other takes
    // its built-in default, not the value in use.
    if (dns != nullptr || json_object_get(services, "dnsPort") != nullptr) {
        in_addr address{};
        address.s_addr = htonl(Vanu_DNSClient_DefaultAddress);
        // inet_pton accepts only a dotted IPv4 address, so a host name is refused. It writes
        // network byte order, which is why the default is converted with htonl and the result goes
        // back through ntohl.
        if (dns != nullptr && (!json_is_string(dns) || inet_pton(AF_INET, json_string_value(dns), &address) != 1)) {
            wrintf("VanuCore_ReadServices: \"services/dnsServer\" refused\r\n");
            refused++;
        } else if (portOk) {
            Vanu_DNSClient_SetServer(ntohl(address.s_addr), dnsPort);
        }
    }

    const json_t* ntp = json_object_get(services, "ntpServer");
    // Unlike the resolver settings, a missing half of this pair keeps the NTP client's current
    // value.
    u16 ntpPort = NTPClient_GetPort();
    const bool ntpPortOk = ReadPort(services, "ntpPort", &ntpPort, &refused);
    if (ntp != nullptr || json_object_get(services, "ntpPort") != nullptr) {
        char host[256];
        snprintf(host, sizeof(host), "%s", NTPClient_GetServer());
        // A name of 256 characters or more is refused rather than cut short by snprintf; 255 still
        // fit with the terminator.
        if (ntp != nullptr && (!json_is_string(ntp) || strlen(json_string_value(ntp)) >= sizeof(host))) {
            wrintf("VanuCore_ReadServices: \"services/ntpServer\" refused\r\n");
            refused++;
        } else {
            if (ntp != nullptr) snprintf(host, sizeof(host), "%s", json_string_value(ntp));
            if (ntpPortOk && NTPClient_SetServer(host, ntpPort) != 0) {
                wrintf("VanuCore_ReadServices: \"services/ntpServer\" refused\r\n");
                refused++;
            }
        }
    }
    return refused;
}

// The wrap key decides the path. Unreadable: stop. New: make a pair under it. Read: try the stored
// private key, and make a pair only if there is no usable key file. All paths meet at the clean-up
// at the end, so new branches should set result rather than return.
int VanuCore_InitializeKey() {
    char id[37];
    snprintf(id, sizeof(id), "%s", ComID_ToString(&g_VanuCore.identity));
    u8 wrap[WRAP_KEY_BYTES];
    memset(wrap, 0, sizeof(wrap));
    ComPrivateKey* privateKey = nullptr;
    ComPublicKey* publicKey = nullptr;
    int result = 0;
    const int read = wrap_key_read(id, wrap);
    bool makePair = false;
    // No replacement is generated here, because a private key locked under the existing wrap key
    // could not be unlocked with a new one.
    if (read < 0) {
        wrintf("Failed to get wrap key: %i\r\n", read);
        result = -1;
    } else if (read == 1) {
        // The new wrap key exists only in this buffer until NewPair writes it.
        g_VanuCore.keyState = 1;
        wrap_key_generate(id, wrap);
        makePair = true;
    } else if (read != 0) {
        wrintf("wrap_key_read returned unexpected value: %i\r\n", read);
        result = -11;
    } else {
        const int loaded = ComPrivateKey_InitializePtr(id, &privateKey);
        if (loaded == 1) {
            int why = 0;
            if (ComPrivateKey_SoftUnlockEx(privateKey, &why) != nullptr) {
                wrintf("Successfully unlocked private key\r\n");
            } else if (why == ComPrivateKey_Unlock_Rejected) {
                wrintf("Failed to unlock private key. Wrong wrap key or corrupted key file.\r\n");
                wrintf("Setting the key files aside to recover from this state.");
                ComPrivateKey_DisposePtr(&privateKey);
                SetAsideKeyFiles(id);
                result = -1;
            } else {
                // An I/O or allocation failure says nothing about the files: keep them.
                wrintf("Failed to unlock private key: %i\r\n", why);
                result = -1;
            }
        } else {
            g_VanuCore.keyState = 2;
            // Released here because NewPair creates its own object through the same pointer.
            ComPrivateKey_DisposePtr(&privateKey);
            const int file = UnloadedKeyFile(id);
            if (file < 0) {
                wrintf("VanuCore_InitializeKey: the private key file cannot be read; it is kept\r\n");
                result = -1;
            } else {
                if (loaded < 0) wrintf("ComPrivateKey_InitializePtr failed with error code: %i\r\n", loaded);
                if (file == 1) {
                    wrintf("VanuCore_InitializeKey: the private key file holds no key record\r\n");
                    SetAsideKeyFiles(id);
                } else {
                    wrintf("Private key doesent exist for ID: %s\r\n", id);
                }
                makePair = true;
            }
        }
    }
    // wrap holds either the fresh key or the one just read; NewPair writes it back in both cases.
    if (makePair) result = NewPair(id, wrap, &privateKey, &publicKey);

    Auth_Client_AddKey(id, 0, nullptr);
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as a dead
    // store. It must stay after NewPair, which still needs the wrap key.
    volatile u8* p = wrap;
    for (size_t i = 0; i < sizeof(wrap); i++) p[i] = 0;
    ComPrivateKey_DisposePtr(&privateKey);
    ComPublicKey_DisposePtr(&publicKey);
    return result;
}

// Returns -1 with *outData untouched when there is no request or its method is not a string. An
// unknown method also gives -1, but with a text in *outData.
int VanuCore_JSONMessageReceived(void*, ComMessage* request, json_t* body, json_t** outData, u64) {
    if (request == nullptr || request->method.type != ComValue_Type_STRING) return -1;
    const char* method = request->method.value.string;
    char* text = body != nullptr ? json_dumps(body, 0) : nullptr;
    if (strcmp(method, "Write") == 0 && !wComSession_IsFromValidatedPeer(request)) {
        wrintf("VanuCore_JSONMessageReceived(%s)\r\n", method);
    } else {
        wrintf("VanuCore_JSONMessageReceived(%s): %s\r\n", method, text != nullptr ? text : "null");
    }
    // json_dumps allocates with the functions set in Jansson, so the text must go back through the
    // matching release function, not plain free.
    if (text != nullptr) {
        json_malloc_t allocate;
        json_free_t release;
        json_get_alloc_funcs(&allocate, &release);
        release(text);
    }
    // Names are compared exactly, including case: "read" ends as "Unknown method".
    if (strcmp(method, "Discover") == 0) {
        *outData = Discover();
        return 0;
    }
    if (strcmp(method, "Hardware") == 0) {
        *outData = Hardware();
        return 0;
    }
    if (strcmp(method, "Read") == 0) return Read(outData);
    if (strcmp(method, "Write") == 0) return Write(request, body, outData);
    *outData = json_string("Unknown method");
    return -1;
}

// Only logs, and returns 0 for every event. The range test guards the name table, and data is read
// as a session for the encrypted spawn event alone.
int VanuCore_SessionEvent(EventHooks*, int event, EventHook*, void* data) {
    const char* name = event >= 0 && event < wComSession_Event_Count ? wComSession_Event_PRI[event] : "Unknown";
    wrintf("VanuCore_SessionEvent: %s", name);
    if (event == wComSession_Event_NewEncryptSpawn && data != nullptr) {
        const auto* spawn = static_cast<const wComSession*>(data);
        wrintf("m_RemoteValidated = %s", spawn->remoteSigned == 1 ? "True" : "False");
    }
    return 0;
}

int VanuCore_SpawnSession(const ComValue* channel, const char* uuidText, wComSession** out) {
    if (g_VanuCore.coreSession == nullptr || g_VanuCore.coreSession->session == nullptr) return -1;
    return wComSession_Spawn(g_VanuCore.coreSession->session, uuidText, nullptr, channel, nullptr, out);
}

// Does nothing once the Core session is gone; the child is then left as it is.
void VanuCore_UnSpawnSession(wComSession* child) {
    if (child == nullptr || g_VanuCore.coreSession == nullptr || g_VanuCore.coreSession->session == nullptr) return;
    wComSession_Unspawn(g_VanuCore.coreSession->session, child);
}

int VanuCore_IsAcceptableTimezone(const char* text) {
    // The C library can take a leading "/" or ":" as naming a zone file, and ".." could lead out
    // of the zone directory. A "/" further in is allowed, as in "Europe/Berlin".
    if (text == nullptr || text[0] == '\0' || text[0] == '/' || text[0] == ':') return 0;
    if (strstr(text, "..") != nullptr) return 0;
    size_t n = 0;
    for (const char* c = text; *c != '\0'; c++, n++) {
        // strchr would also match the terminator, but the loop ends before reaching it. Spaces,
        // "=" and bytes outside ASCII are refused.
        const bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                        strchr("+-,.:/<>_", *c) != nullptr;
        // n counts the characters already accepted, so the 256th is the first one refused for
        // length.
        if (!ok || n >= 255) return 0;
    }
    return 1;
}
