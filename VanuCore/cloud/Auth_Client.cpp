#include "VanuCore/cloud/Auth_Client.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/core/wrintf.h"

Auth_Client* g_AuthClient = nullptr;

namespace {

char s_keyServer[AUTH_CLIENT_KEY_SERVER_MAX + 1] = AUTH_CLIENT_DEFAULT_KEY_SERVER;

// The one reading of an ID text: blanks around it ignored, exactly 36 characters
// of UUID in either case. Comparing the parsed bytes keeps "ABC..." and " abc..."
// from making a second entry of one identity.
bool CanonicalID(const char* text, uuid* out) {
    if (text == nullptr) return false;
    while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) text++;
    size_t n = strlen(text);
    while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) n--;
    if (n != 36) return false;
    char exact[37];
    memcpy(exact, text, 36);
    exact[36] = '\0';
    if (!uuid_Validate(exact)) return false;
    return uuid_Parse(out, exact) == 0;
}

Auth_ClientKey* Find(Auth_Client* client, const uuid* id) {
    for (LinkedListNode* n = client->keys.head; n != nullptr; n = n->next) {
        auto* entry = static_cast<Auth_ClientKey*>(n->item);
        if (uuid_Compare(&entry->ID, id) == 0) return entry;
    }
    return nullptr;
}

// An entry made for another device whose key files were not there: nothing in it
// but the id, so dropping it loses nothing that a later look-up would not reload.
// The device's own entries (noUpload 0) and the server's are kept.
bool Unknown(const Auth_Client* client, const Auth_ClientKey* entry) {
    if (entry->noUpload == 0 || entry->requestState != 0) return false;
    if (ComPublicKey_IsValid(entry->publicKey) || ComPrivateKey_IsValid(entry->privateKey)) return false;
    return client->serverID.type != ComValue_Type_UUID ||
           memcmp(client->serverID.value.uuid, entry->ID.bytes, sizeof(entry->ID.bytes)) != 0;
}

// Keeps fewer than AUTH_CLIENT_MAX_UNKNOWN_KEYS unknown entries, dropping the oldest.
void MakeRoomForUnknown(Auth_Client* client) {
    int count = 0;
    Auth_ClientKey* oldest = nullptr;
    for (LinkedListNode* n = client->keys.head; n != nullptr; n = n->next) {
        auto* entry = static_cast<Auth_ClientKey*>(n->item);
        if (!Unknown(client, entry)) continue;
        if (oldest == nullptr) oldest = entry;
        count++;
    }
    if (count < AUTH_CLIENT_MAX_UNKNOWN_KEYS || oldest == nullptr) return;
    LinkedList_Remove(&client->keys, oldest);
    Auth_ClientKey_DisposePtr(&oldest);
}

void SetID(ComValue* value, const char* text) {
    char typed[64];
    snprintf(typed, sizeof typed, "UUID(%s)", text);
    ComValue_Clear(value);
    ComValue_Parse(typed, value);
}

}  // namespace

int Auth_Client_SetKeyServer(const char* baseURL) {
    static const char kScheme[] = "https://";
    size_t n = baseURL != nullptr ? strnlen(baseURL, AUTH_CLIENT_KEY_SERVER_MAX + 1) : 0;
    // The TLS check of the server is what vouches for the key: nothing but HTTPS.
    bool ok = n > sizeof(kScheme) - 1 && n <= AUTH_CLIENT_KEY_SERVER_MAX &&
              strncmp(baseURL, kScheme, sizeof(kScheme) - 1) == 0 && baseURL[sizeof(kScheme) - 1] != '/';
    for (size_t i = 0; ok && i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(baseURL[i]);
        ok = c > 0x20 && c < 0x7f && c != '?' && c != '#';
    }
    if (!ok) {
        wrintf("Auth_Client_SetKeyServer: not an https:// URL, refused\r\n");
        return -1;
    }
    memcpy(s_keyServer, baseURL, n);
    while (n > 0 && s_keyServer[n - 1] == '/') n--;  // the path brings its own
    s_keyServer[n] = '\0';
    return 0;
}

const char* Auth_Client_GetKeyServer() { return s_keyServer; }

int Auth_Client_Initialize(Auth_Client* client) {
    if (client == nullptr) return -1;
    memset(client, 0, sizeof *client);
    LinkedList_Initialize(&client->keys);
    ComValue_Clear(&client->serverID);
    ComValue_Clear(&client->networkID);
    if (ComPublicKey_SecureFolder() != 0) return -1;
    SetID(&client->serverID, AUTH_CLIENT_SERVER_ID);
    SetID(&client->networkID, AUTH_CLIENT_NETWORK_ID);
    client->nextWork = 0;
    return 0;
}

int Auth_Client_InitializePtr(Auth_Client** out) {
    if (out == nullptr) return -1;
    auto* client = static_cast<Auth_Client*>(WAllocator_Calloc(sizeof(Auth_Client)));
    wrintf("Auth_Client_InitializePtr(%p)", static_cast<void*>(client));
    if (client == nullptr) return -1;
    const int rc = Auth_Client_Initialize(client);
    if (rc != 0) {
        wrintf("Auth_Client_Initialize: %i\r\n", rc);
        WAllocator_Free(client);
        return -2;
    }
    *out = client;
    return 0;
}

int Auth_Client_InitializeGlobal() {
    if (g_AuthClient != nullptr) return 0;
    return Auth_Client_InitializePtr(&g_AuthClient);
}

int Auth_Client_GetKey(const char* id, Auth_ClientKey** out) {
    if (Auth_Client_InitializeGlobal() != 0) return -1;
    uuid wanted;
    if (!CanonicalID(id, &wanted)) return 1;
    Auth_ClientKey* entry = Find(g_AuthClient, &wanted);
    if (entry == nullptr) return 1;
    if (out != nullptr) *out = entry;
    return 0;
}

int Auth_Client_AddKey(const char* id, int noUpload, Auth_ClientKey** out) {
    if (Auth_Client_InitializeGlobal() != 0) return -1;
    Auth_ClientKey* entry = nullptr;
    if (Auth_Client_GetKey(id, &entry) == 0) {
        // Reread both files: one the synchronisation or the core has just written
        // is in use at once. A missing file leaves the record as it was.
        ComPrivateKey_LoadFromFile(entry->privateKey, nullptr);
        ComPublicKey_LoadFromFile(entry->publicKey, nullptr);
    } else {
        const int rc = Auth_ClientKey_InitializePtr(g_AuthClient, id, noUpload, &entry);
        if (rc != 0) {
            wrintf("Auth_ClientKey_InitializePtr: %i", rc);
            return -2;
        }
        if (Unknown(g_AuthClient, entry)) MakeRoomForUnknown(g_AuthClient);
        if (LinkedList_AddLast(&g_AuthClient->keys, entry) != 0) {
            wrintf("Auth_Client_AddKey: LinkedList_AddLast failed\r\n");
            Auth_ClientKey_DisposePtr(&entry);
            return -2;
        }
    }
    if (out != nullptr) *out = entry;
    return 0;
}

ComKey* Auth_Client_AddAndUnlockKeyEx(const char* id, unsigned noUpload, int* result) {
    Auth_ClientKey* entry = nullptr;
    if (Auth_Client_AddKey(id, static_cast<int>(noUpload), &entry) != 0 || entry == nullptr) {
        if (result != nullptr) *result = ComPrivateKey_Unlock_Failed;
        return nullptr;
    }
    return ComPrivateKey_SoftUnlockEx(entry->privateKey, result);
}

ComKey* Auth_Client_AddAndUnlockKey(const char* id, unsigned noUpload) {
    return Auth_Client_AddAndUnlockKeyEx(id, noUpload, nullptr);
}

void Auth_Client_RemoveKey(const char* id) {
    Auth_ClientKey* entry = nullptr;
    if (Auth_Client_GetKey(id, &entry) != 0) return;
    LinkedList_Remove(&g_AuthClient->keys, entry);
    Auth_ClientKey_Delete(entry);
    Auth_ClientKey_DisposePtr(&entry);
}

void Auth_Client_Dispose(Auth_Client* client) {
    if (client == nullptr) return;
    while (client->keys.head != nullptr) {
        auto* entry = static_cast<Auth_ClientKey*>(LinkedList_RemoveFirst(&client->keys));
        Auth_ClientKey_DisposePtr(&entry);
    }
    LinkedList_Dispose(&client->keys);
}

void Auth_Client_DisposePtr(Auth_Client** client) {
    if (client == nullptr || *client == nullptr) return;
    wrintf("Auth_Client_DisposePtr(%p)", static_cast<void*>(*client));
    Auth_Client_Dispose(*client);
    WAllocator_Free(*client);
    *client = nullptr;
}

void Auth_Client_DisposeGlobal() { Auth_Client_DisposePtr(&g_AuthClient); }

int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, int noUpload, Auth_ClientKey** out) {
    if (out == nullptr) return -1;
    auto* entry = static_cast<Auth_ClientKey*>(WAllocator_Calloc(sizeof(Auth_ClientKey)));
    if (entry == nullptr) return -1;
    const int rc = Auth_ClientKey_Initialize(entry, client, id, noUpload);
    if (rc != 0) {
        wrintf("Auth_ClientKey_Initialize: %i\r\n", rc);
        WAllocator_Free(entry);
        return -2;
    }
    *out = entry;
    return 0;
}

int Auth_ClientKey_Initialize(Auth_ClientKey* entry, Auth_Client* client, const char* id, int noUpload) {
    if (entry == nullptr) return -1;
    wrintf("Auth_ClientKey_Initialize: %s\r\n", id != nullptr ? id : "(null)");
    memset(entry, 0, sizeof *entry);
    if (!CanonicalID(id, &entry->ID)) return -1;
    entry->client = client;
    entry->pollInterval = AUTH_CLIENTKEY_POLL_MS;
    entry->lastRequest = 0;
    const int prc = ComPrivateKey_InitializePtr(entry->ID.text, &entry->privateKey);
    wrintf("ComPrivateKey_InitializePtr: %i", prc);
    if (prc < 0) {
        wrintf("Auth_ClientKey_Initialize: ComPrivateKey_InitializePtr: %i\r\n", prc);
        return -1;
    }
    const int urc = ComPublicKey_InitializePtr(entry->ID.text, &entry->publicKey);
    wrintf("ComPublicKey_InitializePtr: %i", urc);
    if (urc < 0) {
        ComPrivateKey_DisposePtr(&entry->privateKey);
        wrintf("Auth_ClientKey_Initialize: ComPublicKey_InitializePtr: %i\r\n", urc);
        return -2;
    }
    ComPrivateKey_Printf(nullptr, entry->privateKey);
    ComPublicKey_Printf(nullptr, entry->publicKey);
    entry->noUpload = noUpload;
    entry->requestState = 0;
    return 0;
}

int Auth_ClientKey_Delete(Auth_ClientKey* entry) {
    if (entry == nullptr) return -2;
    char path[1024];
    snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(entry->ID.text));
    const int pub = File_Remove(path);
    snprintf(path, sizeof path, "%s", ComPrivateKey_GetPath(entry->ID.text));
    const int priv = File_Remove(path);
    if (priv != 0) return -2;
    if (pub != 0) return -1;
    return 0;
}

void Auth_ClientKey_Dispose(Auth_ClientKey* entry) {
    if (entry == nullptr) return;
    ComPrivateKey_DisposePtr(&entry->privateKey);
    ComPublicKey_DisposePtr(&entry->publicKey);
    uuid_Clear(&entry->ID);
    entry->client = nullptr;
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry) {
    if (entry == nullptr || *entry == nullptr) return;
    Auth_ClientKey_Dispose(*entry);
    WAllocator_Free(*entry);
    *entry = nullptr;
}
