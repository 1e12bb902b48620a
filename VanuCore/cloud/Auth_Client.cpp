/*
 * Keeps a list of identities, each with a private and a public key record, in step with an
 * authentication server over an encrypted session. A worker task calls Auth_Client_Work, which
 * opens the network and the session and then gives each entry its turn. An idle entry sends
 * GetKey; the answer stores records or leads to SetKey, and the removal of the message makes the
 * entry idle again. Session events set and clear encryptedSession, without which no entry sends.
 * The server's own public key takes another path, an HTTPS download checked before it is
 * installed. Messages in flight carry raw entry or client pointers, so callbacks must be removed
 * before either is freed.
 */
#include "VanuCore/cloud/Auth_Client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/EventHooks.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/SimpleHTTPClient.h"

// Created on demand: Auth_Client_GetKey and Auth_Client_AddKey both initialize it, so even a
// look-up can start the client and its task. The functions that take an id but no client work on
// this one.
Auth_Client* g_AuthClient = nullptr;

// The one server key download in flight. Its callback may come after the client
// is gone: the client then only forgets it, and the callback frees it.
struct Auth_ServerKeyDownload {
    Auth_Client* client;
};

namespace {

// Each is the first byte of a message body. SetKey and SetPublicKey carry the same two records
// through AddRecords and differ here only in the version byte.
constexpr u8 kGetKeyVersion = 2;
constexpr u8 kSetKeyVersion = 1;
constexpr u8 kSetPublicKeyVersion = 2;
constexpr u8 kTextVersion = 1;

// Shared by all clients of the process. Auth_Client_SetKeyServer stores it without trailing
// slashes because the download URL is made by appending "/certs/...".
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
    // The input is const and may still have blanks after the 36 characters, so the UUID functions
    // get a terminated copy. With two blanks before and a newline behind, text moves on by 2 and n
    // falls from 37 to 36.
    char exact[37];
    memcpy(exact, text, 36);
    exact[36] = '\0';
    if (!uuid_Validate(exact)) return false;
    return uuid_Parse(out, exact) == 0;
}

// Entries are compared by parsed id, not by text. Auth_Client_AddKey appends at the end, so
// walking from the head meets the oldest entry first; the eviction code below relies on that
// order.
Auth_ClientKey* Find(Auth_Client* client, const uuid* id) {
    for (LinkedListNode* n = client->keys.head; n != nullptr; n = n->next) {
        auto* entry = static_cast<Auth_ClientKey*>(n->item);
        if (uuid_Compare(&entry->ID, id) == 0) return entry;
    }
    return nullptr;
}

// Compares with the compiled-in server id and needs no client, so a downloaded key can be checked
// on its own. IsServer below compares with the id a client has parsed, and matches nothing when
// that value is not a UUID.
bool IsServerID(const u8 id[16]) {
    uuid server;
    return uuid_Parse(&server, AUTH_CLIENT_SERVER_ID) == 0 && memcmp(server.bytes, id, 16) == 0;
}

bool IsServer(const Auth_Client* client, const u8 id[16]) {
    return client->serverID.type == ComValue_Type_UUID && memcmp(client->serverID.value.uuid, id, 16) == 0;
}

// One valid record is enough here, which is what eviction asks. Synchronising asks for more:
// BothValid wants the pair.
bool HasKeys(const Auth_ClientKey* entry) {
    return ComPublicKey_IsValid(entry->publicKey) || ComPrivateKey_IsValid(entry->privateKey);
}

// An entry made for another device whose key files were not there: nothing in it
// but the id, so dropping it loses nothing that a later look-up would not reload.
// The device's own entries (noUpload 0) and the server's are kept.
bool Unknown(const Auth_Client* client, const Auth_ClientKey* entry) {
    // An entry with a request pending is not counted, since the answer may still fill it.
    if (entry->noUpload == 0 || entry->requestState != Auth_ClientKey_Idle) return false;
    if (HasKeys(entry)) return false;
    return !IsServer(client, entry->ID.bytes);
}

// Frees only the memory; the key files stay on disk, unlike in Auth_Client_RemoveKey. The list
// holds the bare pointer, so the entry is unlinked before it is freed.
void Drop(Auth_Client* client, Auth_ClientKey* entry) {
    LinkedList_Remove(&client->keys, entry);
    Auth_ClientKey_DisposePtr(&entry);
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
    // Runs before the new entry is linked: with the limit at N and N unknown entries listed, the
    // oldest goes, N - 1 stay and the new one makes N again. At most one entry is dropped per
    // call, matching the one that Auth_Client_AddKey adds.
    if (count < AUTH_CLIENT_MAX_UNKNOWN_KEYS || oldest == nullptr) return;
    Drop(client, oldest);
}

// Keeps the store below AUTH_CLIENT_MAX_KEYS: an idle entry of another device goes,
// one without key files before one with them (its files stay and are read again
// when it is asked for). False when only the device's own entries, the server's or
// busy ones are left.
bool MakeRoom(Auth_Client* client) {
    if (client->keys.count < AUTH_CLIENT_MAX_KEYS) return true;
    Auth_ClientKey* victim = nullptr;
    for (LinkedListNode* n = client->keys.head; n != nullptr; n = n->next) {
        auto* entry = static_cast<Auth_ClientKey*>(n->item);
        if (entry->noUpload == 0 || entry->requestState != Auth_ClientKey_Idle || IsServer(client, entry->ID.bytes))
            continue;
        // The oldest candidate is taken first and gives way only to one without keys. For A with
        // keys, B the device's own, C and D without keys: A is chosen, B skipped, C replaces A and
        // the walk stops, so D stays.
        if (victim == nullptr || (HasKeys(victim) && !HasKeys(entry))) victim = entry;
        if (!HasKeys(victim)) break;
    }
    if (victim == nullptr) return false;
    Drop(client, victim);
    return true;
}

void SetID(ComValue* value, const char* text) {
    // A 36-character id needs 5 + 36 + 1 characters with its "UUID(" and ")" and one byte for the
    // NUL, 43 in all.
    char typed[64];
    snprintf(typed, sizeof typed, "UUID(%s)", text);
    ComValue_Clear(value);
    ComValue_Parse(typed, value);
}

// ComValue_ToString writes into a shared buffer: keep our own copy.
struct ValueText {
    char text[ComValue_StringMax + 32];
    explicit ValueText(const ComValue* v) { snprintf(text, sizeof(text), "%s", ComValue_ToString(v)); }
};

// The client's network while the cloud client still lists it. The cloud client may
// be disposed first; its networks go with it and the pointer is forgotten here.
CloudClientNetwork* LiveNetwork(Auth_Client* client) {
    if (client->network == nullptr) return nullptr;
    // The stored pointer may refer to a network already freed, so it is only compared with the
    // list items and not followed until one of them matches.
    CloudClientNetwork* listed = nullptr;
    if (g_CloudClient != nullptr) {
        for (LinkedListNode* n = g_CloudClient->networks.head; n != nullptr; n = n->next)
            if (n->item == client->network) listed = client->network;
    }
    if (listed == nullptr) {
        // Session, hook and encrypted session belong to the network, so all four pointers are
        // forgotten together. Auth_Client_Work then sees a client without a network and builds a
        // new one.
        client->network = nullptr;
        client->session = nullptr;
        client->hook = nullptr;
        client->encryptedSession = nullptr;
    }
    return listed;
}

const char* ServerKeyPath() { return ComPublicKey_GetPath(AUTH_CLIENT_SERVER_ID); }

void ServerKeyDownloaded(void* user, int event, SimpleHTTPClient* http) {
    // The download is still running at this point. The record must outlive progress events,
    // because a later event uses the same pointer and frees it.
    if (event == SimpleHTTPClient_Event_Progress) return;
    auto* download = static_cast<Auth_ServerKeyDownload*>(user);
    int rc = -1;
    if (event == SimpleHTTPClient_Event_Success) {
        rc = Auth_Client_InstallServerKey(Auth_Client_ServerKeyDownloadPath());
        if (rc == 0) wrintf("Auth_Client: server public key installed: %s\r\n", ServerKeyPath());
    } else {
        wrintf("Auth_Client: server public key download failed: %i\r\n", http != nullptr ? http->code : -1);
        // A body the HTTP client kept (it should not) must not linger either.
        File_Remove(Auth_Client_ServerKeyDownloadPath());
    }
    if (download == nullptr) return;
    // The key has been installed or refused by now even if the client is gone; the client is
    // needed only for the retry state. Its pointer is copied out before the record that holds it
    // is freed.
    Auth_Client* client = download->client;
    WAllocator_Free(download);
    if (client == nullptr) return;
    client->download = nullptr;
    if (rc == 0) {
        client->serverKeyWanted = 0;
    } else {
        // A refused key waits just as long as a failed transfer, so a server offering a bad file
        // is not asked again on every turn.
        client->nextDownload = SystemMonotonicMS() + AUTH_CLIENT_SERVER_KEY_RETRY_MS;
    }
}

// One download at a time, into a file beside the key that is checked before it
// takes the key's name.
void StartServerKeyDownload(Auth_Client* client, u64 nowMS) {
    if (client->serverKeyWanted == 0 || client->download != nullptr || nowMS < client->nextDownload) return;
    // The key file may have appeared since it was last looked for. The check then also clears
    // serverKeyWanted, which ends further attempts.
    if (Auth_Client_CheckServerKey(client) == 1) return;
    auto* download = static_cast<Auth_ServerKeyDownload*>(WAllocator_Calloc(sizeof(Auth_ServerKeyDownload)));
    if (download == nullptr) return;
    download->client = client;
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof(config));
    snprintf(config.url, sizeof(config.url), "%s/certs/%s.public", s_keyServer, AUTH_CLIENT_SERVER_ID);
    snprintf(config.file_path, sizeof(config.file_path), "%s", Auth_Client_ServerKeyDownloadPath());
    config.timeout_ms = AUTH_CLIENT_SERVER_KEY_TIMEOUT_MS;
    config.callback = ServerKeyDownloaded;
    config.user = download;
    // Set before the request starts, so a callback that arrives early clears a field already
    // filled. Set afterwards, it could be left pointing at a record the callback has freed.
    client->download = download;
    const int rc = SimpleHTTPClient_DOWNLOAD(&config);
    if (rc != 0) {
        wrintf("SimpleHTTPClient_DOWNLOAD: %i\r\n", rc);
        // When the start fails, the record is released here and the same retry delay applies as
        // after a failed download.
        client->download = nullptr;
        WAllocator_Free(download);
        client->nextDownload = nowMS + AUTH_CLIENT_SERVER_KEY_RETRY_MS;
    }
}

// Expects a live network and no session, as Auth_Client_Work ensures. If opening fails the session
// stays null, and the next step of Auth_Client_Work tries again.
void OpenSession(Auth_Client* client) {
    static const char kChannel[] = "STRING(Auth)";
    ComValue function;
    ComValue channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    ComValue_Parse("STRING(Core)", &function);
    const int parsed = ComValue_Parse(kChannel, &channel);
    if (parsed <= 0) {
        wrintf("ComValue_QuickParse: Failed to parse string: \"%s\" error: %i\r\n", kChannel, parsed);
    }
    if (CloudClientNetwork_OpenSession(client->network, &function, parsed > 0 ? &channel : nullptr, &client->serverID,
                                       &client->session) != 0) {
        client->session = nullptr;
        return;
    }
    wComSession* session = client->session->session;
    // The hook must be in place before encryption is requested: the Encrypted event is what fills
    // encryptedSession, and no entry can send until it has been seen.
    client->hook = EventHooks_Hook(&session->hooks, client, Auth_Client_SessionEvent);
    const int rc = wComSession_Encrypt(session);
    if (rc != 0) wrintf("wComSession_Encrypt: %i", rc);
}

bool BothValid(const Auth_ClientKey* entry) {
    return ComPrivateKey_IsValid(entry->privateKey) == 1 && ComPublicKey_IsValid(entry->publicKey) == 1;
}

// Only a private record locked under the wrap key ever leaves the device.
bool Uploadable(const Auth_ClientKey* entry) {
    return entry->noUpload == 0 && BothValid(entry) && entry->privateKey->lock_type == COMPRIVATEKEY_LOCK_AES_256_CBC;
}

// Appends version, private record and public record: 0, or the failing step.
int AddRecords(Auth_ClientKey* entry, Buffer* body, u8 version) {
    if (Buffer_AddUInt8(body, version) != 0) return -1;
    int rc = ComPrivateKey_ToBuffer(entry->privateKey, body, nullptr);
    if (rc != 0) {
        wrintf("ComPrivateKey_ToBuffer: %i", rc);
        return -2;
    }
    rc = ComPublicKey_ToBuffer(entry->publicKey, body, nullptr);
    if (rc != 0) {
        wrintf("ComPublicKey_ToBuffer: %i", rc);
        return -3;
    }
    return 0;
}

void SendOwnPublicKey(Auth_Client* client) {
    static const char kMissing[] = "Warning! Remote auth server wants this device public key, but we do not have it!";
    CloudClientNetwork* network = LiveNetwork(client);
    if (network == nullptr || network->device == nullptr || client->session == nullptr) {
        wrintf("%s", kMissing);
        return;
    }
    const ComValue* own = &network->device->ownID;
    ValueText ownText(own);
    wrintf("Remote auth server wants this device public key. (%s)", ownText.text);
    if (own->type != ComValue_Type_UUID) return;
    char id[37];
    uuid_ToString(own->value.uuid, id);
    Auth_ClientKey* entry = nullptr;
    // Adding with noUpload 0 makes an entry for this device if there is none; for an existing one
    // it rereads both key files, so keys written since the last look are the ones sent.
    if (Auth_Client_AddKey(id, 0, &entry) != 0 || entry == nullptr) return;
    if (!BothValid(entry)) {
        wrintf("%s", kMissing);
        return;
    }
    // The message carries the private record as well as the public one, so it goes no further
    // unless that record is locked with AES-256-CBC.
    if (entry->privateKey->lock_type != COMPRIVATEKEY_LOCK_AES_256_CBC) {
        wrintf("Auth_Client_SessionEvent: the private record is not locked, not sent\r\n");
        return;
    }
    wrintf("We have a valid public and private key for this device. Sending public key to remote auth server...\r\n");
    ComMessage* message = nullptr;
    if (CloudClientSession_CreateMessage(client->session, ComMessage_Type_Ack, "SetPublicKey", -1, &message) != 0) return;
    // The message belongs to this function until CloudClientSession_SendMessage accepts it; each
    // failure before that has to destroy it.
    if (AddRecords(entry, &message->buffer, kSetPublicKeyVersion) != 0) {
        wComSession_DestroyMessage(client->session->session, message);
        return;
    }
    if (CloudClientSession_SendMessage(client->session, message, AUTH_CLIENT_REQUEST_TIMEOUT_MS, AUTH_CLIENT_REQUEST_TRIES,
                                       Auth_Client_SetPublicKey_Callback, client) != 0) {
        wComSession_DestroyMessage(client->session->session, message);
        return;
    }
    // Postpones only the network and session step of Auth_Client_Work. Entries and the server key
    // download keep their own timing.
    client->nextWork = SystemMonotonicMS() + AUTH_CLIENT_REQUEST_TIMEOUT_MS;
    wrintf("Auth_Client_SessionEvent: Sent public key to remote auth server.");
}

// A received record counts only for the entry it was asked for.
bool SameID(const Auth_ClientKey* entry, const uuid* id, const char* kind) {
    if (uuid_Compare(&entry->ID, id) == 0) return true;
    wrintf("Auth_ClientKet_GetKey_Callback: %s record of %s in the answer for %s, ignored\r\n", kind, id->text,
           entry->ID.text);
    return false;
}

// Code 0: the records that follow, each stored only when it is the entry's own,
// may be stored at all and parses whole.
void StoreRecords(Auth_ClientKey* entry, u8 version, Buffer* body) {
    // Version 1 has no presence bytes: a private and then a public record follow. Version 2 puts
    // one byte before each record, so 0, 1, record means no private record and then a public one.
    // A presence byte that cannot be read counts as 0.
    u8 present = 1;
    if (version == 2 && Buffer_ReadUInt8(body, &present) != 0) present = 0;
    if (present != 0) {
        wrintf("Response has private key data!\r\n");
        ComPrivateKey received;
        ComPrivateKey_Initialize(&received, nullptr);
        const int rc = ComPrivateKey_FromBuffer(&received, body);
        // The records lie one behind the other without a separate length to skip by here. After a
        // failed parse the start of the public record is unknown, so the rest of the answer is
        // given up.
        if (rc != 0) {
            wrintf("ComPrivateKey_FromBuffer: %i", rc);
            ComPrivateKey_Dispose(&received);
            return;
        }
        if (!SameID(entry, &received.ID, "private")) {
            ComPrivateKey_Dispose(&received);
            return;
        }
        // The two refusals below do not return. The private record has been read whole, so the
        // body stands at the public part, which may still be stored for this entry.
        if (entry->noUpload != 0) {
            // Another device's secret has no business on this one.
            wrintf("Auth_ClientKet_GetKey_Callback: private record of another device %s, not stored\r\n",
                   entry->ID.text);
        } else if (received.lock_type != COMPRIVATEKEY_LOCK_AES_256_CBC) {
            wrintf("Auth_ClientKet_GetKey_Callback: private record of %s not locked, not stored\r\n", entry->ID.text);
        } else {
            // The record is written to its file first and the entry is then loaded from that file,
            // so memory and disk hold the same key. If saving fails the entry keeps its old record
            // and the public part is not read.
            const int saved = ComPrivateKey_Save(&received);
            if (saved != 0) {
                wrintf("ComPrivateKey_Save: %i", saved);
                ComPrivateKey_Dispose(&received);
                return;
            }
            ComPrivateKey_LoadFromFile(entry->privateKey, nullptr);
            ComPrivateKey_Printf(nullptr, entry->privateKey);
        }
        ComPrivateKey_Dispose(&received);
    }
    if (version == 2 && Buffer_ReadUInt8(body, &present) != 0) present = 0;
    if (version == 2 && present == 0) return;
    wrintf("Response has public key data!\r\n");
    ComPublicKey received;
    ComPublicKey_Initialize(&received, nullptr);
    int rc = ComPublicKey_FromBuffer(&received, body);
    if (rc != 0) {
        wrintf("ComPublicKey_FromBuffer: %i", rc);
    } else if (SameID(entry, &received.ID, "public")) {
        // Same order as for the private record: save, then reload. When saving fails, the public
        // record in memory stays as it was.
        rc = ComPublicKey_Save(&received);
        wrintf("ComPublicKey_Save: %i", rc);
        if (rc == 0) {
            ComPublicKey_LoadFromFile(entry->publicKey, nullptr);
            ComPublicKey_Printf(nullptr, entry->publicKey);
        } else {
            wrintf("ComPublicKey_Save: %i", rc);
        }
    }
    ComPublicKey_Dispose(&received);
}

// Called from within the GetKey callback, while that message still exists. It sends both records,
// so the caller must have checked Uploadable.
void SendSetKey(Auth_ClientKey* entry) {
    wComSession* encrypted = entry->client != nullptr ? entry->client->encryptedSession : nullptr;
    if (encrypted == nullptr) return;
    ComMessage* message = nullptr;
    if (wComSession_CreateMessage(encrypted, nullptr, ComMessage_Type_Request, "SetKey", -1, &message) != 0) return;
    if (AddRecords(entry, &message->buffer, kSetKeyVersion) != 0) {
        wComSession_DestroyMessage(encrypted, message);
        return;
    }
    if (wComSession_SendMessage(encrypted, message, AUTH_CLIENT_REQUEST_TIMEOUT_MS, AUTH_CLIENT_REQUEST_TRIES,
                                Auth_ClientKet_SetKey_Callback, entry) != 0) {
        wComSession_DestroyMessage(encrypted, message);
        return;
    }
    // Changing the state only after a successful send lets the removal of the GetKey message tell
    // the cases apart: it leaves SetKeyPending alone, but resets an entry whose upload was not
    // sent.
    entry->requestState = Auth_ClientKey_SetKeyPending;
}

// The answer must have come decrypted through the encrypted session, from the server.
bool FromServer(const Auth_ClientKey* entry, const ComMessage* answer) {
    const Auth_Client* client = entry->client;
    if (client == nullptr || answer->cryptography.AES_Decrypted != 1 ||
        ComValue_Compare(&answer->src, &client->serverID) != 0) {
        ValueText src(&answer->src);
        wrintf("Auth_ClientKet_GetKey_Callback: answer from %s not through the encrypted session, ignored\r\n",
               src.text);
        return false;
    }
    return true;
}

// A null text goes out as an empty string, so the number of strings in the body does not depend on
// the arguments.
int AddText(Buffer* body, const char* text) { return Buffer_AddString(body, text != nullptr ? text : ""); }

// "SendNotification" and "SendMail": one request on the session, not retried.
int SendTextRequest(Auth_Client* client, const char* method, const u8* data, const char* const* texts, int count,
                    ComMessage_Callback callback) {
    if (client == nullptr || LiveNetwork(client) == nullptr) return -1;
    if (client->session == nullptr) return -2;
    ComMessage* message = nullptr;
    if (CloudClientSession_CreateMessage(client->session, ComMessage_Type_Request, method, -1, &message) != 0) return -3;
    int rc = Buffer_AddUInt8(&message->buffer, kTextVersion);
    if (rc == 0 && data != nullptr) rc = Buffer_AddBuffer(&message->buffer, data, 16);
    for (int i = 0; rc == 0 && i < count; i++) rc = AddText(&message->buffer, texts[i]);
    // The send is tried only when the body was filled completely. In either failure the message is
    // still owned here and is destroyed once.
    if (rc != 0 || CloudClientSession_SendMessage(client->session, message, AUTH_CLIENT_REQUEST_TIMEOUT_MS, 1, callback,
                                                  client) != 0) {
        wComSession_DestroyMessage(client->session->session, message);
        return -4;
    }
    return 0;
}

void TaskWork(StateMachineTask* task, u64 nowMS) { Auth_Client_Work(static_cast<Auth_Client*>(task->context), nowMS); }

}  // namespace

int Auth_Client_SetKeyServer(const char* baseURL) {
    static const char kScheme[] = "https://";
    // Reading stops one character past the limit: a longer text gives limit + 1 and is refused
    // without being scanned to its end. A null URL gives 0 and is refused too, and a refusal
    // leaves the current server in place.
    size_t n = baseURL != nullptr ? strnlen(baseURL, AUTH_CLIENT_KEY_SERVER_MAX + 1) : 0;
    // The TLS check of the server is what vouches for the key: nothing but HTTPS.
    bool ok = n > sizeof(kScheme) - 1 && n <= AUTH_CLIENT_KEY_SERVER_MAX &&
              strncmp(baseURL, kScheme, sizeof(kScheme) - 1) == 0 && baseURL[sizeof(kScheme) - 1] != '/';
    for (size_t i = 0; ok && i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(baseURL[i]);
        // Blanks, control characters and non-ASCII bytes are refused. So are '?' and '#', because
        // the path appended later would otherwise end up in a query or fragment.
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
    // Wipes the whole structure, so it must not be called on a client that still holds entries, a
    // session or a task.
    memset(client, 0, sizeof *client);
    LinkedList_Initialize(&client->keys);
    ComValue_Clear(&client->serverID);
    ComValue_Clear(&client->networkID);
    if (ComPublicKey_SecureFolder() != 0) return -1;
    SetID(&client->serverID, AUTH_CLIENT_SERVER_ID);
    SetID(&client->networkID, AUTH_CLIENT_NETWORK_ID);
    Auth_Client_CheckServerKey(client);
    // Made once the list and ids are ready, since the worker passes the client straight to
    // Auth_Client_Work. With nextWork at 0 the first turn opens the network without waiting.
    client->task = StateMachineWorker_CreateTask(client, TaskWork, "Auth_Client", "");
    client->nextWork = 0;
    return 0;
}

// Returns -1 when there is no memory or no place for the result and -2 when initializing fails.
// The caller's pointer is written only on success, so g_AuthClient stays null after a failure and
// the next call tries again.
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

void Auth_Client_Work(Auth_Client* client, u64 nowMS) {
    if (client == nullptr) return;
    // Only connecting is limited to one attempt per AUTH_CLIENT_STEP_MS. The entries and the key
    // download below run on every turn and check their own times.
    if (nowMS >= client->nextWork) {
        client->nextWork = nowMS + AUTH_CLIENT_STEP_MS;
        if (LiveNetwork(client) == nullptr) {
            const int rc = CloudClient_NewNetwork(nullptr, &client->networkID, &client->network);
            if (rc != 0) {
                wrintf("CloudClient_NewNetwork: %i", rc);
                client->network = nullptr;
            }
        }
        if (client->network != nullptr && client->session == nullptr) OpenSession(client);
    }
    LinkedListNode* next = nullptr;
    for (LinkedListNode* n = client->keys.head; n != nullptr; n = next) {
        // The successor is read before the entry gets its turn, so the walk does not depend on
        // that entry still being linked afterwards.
        next = n->next;
        Auth_ClientKey_Work(static_cast<Auth_ClientKey*>(n->item), nowMS);
    }
    StartServerKeyDownload(client, nowMS);
}

int Auth_Client_SessionEvent(EventHooks* hooks, int event, EventHook* hook, void* data) {
    auto* client = hook != nullptr ? static_cast<Auth_Client*>(hook->context) : nullptr;
    // The event number indexes a name table, so it is checked against both ends first.
    const char* name = event >= 0 && event < wComSession_Event_Count ? wComSession_Event_PRI[event] : "Unknown";
    wrintf("Auth_Client_SessionEvent: %s", name);
    if (client == nullptr) return 0;
    switch (event) {
        case wComSession_Event_Encrypted:
            // The meaning of data depends on the event: here it is the encrypted session that all
            // key requests will use, while for Disposed it is the session being taken down.
            client->encryptedSession = static_cast<wComSession*>(data);
            break;
        case wComSession_Event_EncryptFailed:
        case wComSession_Event_Uncrypted:
            client->encryptedSession = nullptr;
            break;
        case wComSession_Event_Disposed: {
            // The session and its encrypted spawn are on their way out: the wrapper
            // is closed without destroying the session a second time.
            if (client->hook != nullptr) EventHooks_Unhook(hooks, client->hook);
            client->hook = nullptr;
            client->encryptedSession = nullptr;
            CloudClientSession* wrapper = client->session;
            // The fields are cleared before the wrapper is closed, so an event raised by closing
            // finds nothing left to close. The null session also makes a later step of
            // Auth_Client_Work open a new one.
            client->session = nullptr;
            if (wrapper != nullptr && wrapper->session == data) {
                // Must come before the close: the wrapper has to let go of the session, which is
                // already being disposed.
                CloudClientSession_Forget(wrapper);
                CloudClientNetwork_CloseSession(client->network, wrapper);
            }
            break;
        }
        case wComSession_Event_RemoteMissingPublicKey:
            SendOwnPublicKey(client);
            break;
        default:
            break;
    }
    return 0;
}

// Returns 1 when the key file exists and 0 when it does not; the content is not examined. With a
// client given, the result also switches the download on or off for its next turn.
int Auth_Client_CheckServerKey(Auth_Client* client) {
    const char* path = ServerKeyPath();
    if (access(path, F_OK) == 0) {
        wrintf("Public key file already exists: %s\r\n", path);
        if (client != nullptr) client->serverKeyWanted = 0;
        return 1;
    }
    if (client != nullptr) client->serverKeyWanted = 1;
    return 0;
}

const char* Auth_Client_ServerKeyDownloadPath() {
    // Not named after the server's id: File_Remove keeps every such name.
    return COMKEYRECORD_FOLDER "/auth-server-key.download";
}

int Auth_Client_InstallServerKey(const char* downloadPath) {
    if (downloadPath == nullptr) return -1;
    char source[1024];
    snprintf(source, sizeof(source), "%s", Folder_GetFullPath(downloadPath));
    u8 bytes[AUTH_CLIENT_SERVER_KEY_MAX];
    int size = -1;
    FILE* f = nullptr;
    if (File_Open(&f, source, "rb") == 0) {
        size = File_GetSize(f);
        // An empty file, one larger than the buffer and a short read all become -1, so only a
        // completely read file reaches the parser.
        if (size > 0 && size <= AUTH_CLIENT_SERVER_KEY_MAX) size = File_ReadAll(f, bytes, size) == size ? size : -1;
        else size = -1;
        fclose(f);
    }
    int rc = 0;
    ComPublicKey key;
    ComPublicKey_Initialize(&key, nullptr);
    if (size <= 0) {
        rc = -1;
    } else {
        int length = size;
        const int used = ComPublicKey_FromBytes(&key, bytes, &length);
        // The record must fill the file exactly. If the parser uses 300 bytes of a 310-byte file,
        // the 10 left over are enough to refuse it.
        if (used != size) {
            rc = -2;
        } else if (!IsServerID(key.ID.bytes)) {
            rc = -3;
        } else if (key.isSigned != 1 || key.isSelfSigned != 1 || key.isVerified != 1) {
            // Writing comes last, after size, id and signature checks, so a refused download
            // leaves an existing key as it was. The received bytes are stored unchanged, readable
            // and writable by the owner only.
            rc = -4;
        } else if (File_WriteAtomicMode(ServerKeyPath(), bytes, static_cast<size_t>(size), 0600) != 0) {
            rc = -5;
        }
    }
    ComPublicKey_Dispose(&key);
    if (rc != 0) wrintf("Auth_Client_InstallServerKey: downloaded key refused: %i\r\n", rc);
    // The download is removed after success and refusal alike, so the next attempt does not meet
    // an old file.
    File_Remove(source);
    return rc;
}

int Auth_Client_SendNotification(Auth_Client* client, const u8 data[16], const char* text1, const char* text2) {
    // Without data, 16 zero bytes are sent so that the texts keep their place in the body.
    // Auth_Client_SendMail passes null instead, which leaves the field out altogether.
    u8 zero[16] = {0};
    const char* texts[] = {text1, text2};
    return SendTextRequest(client, "SendNotification", data != nullptr ? data : zero, texts, 2,
                           Auth_Client_SendNotification_Callback);
}

int Auth_Client_SendMail(Auth_Client* client, const char* text1, const char* text2, const char* text3) {
    const char* texts[] = {text1, text2, text3};
    return SendTextRequest(client, "SendMail", nullptr, texts, 3, Auth_Client_SendMail_Callback);
}

// These three do nothing because no state waits on their messages. They get the client as user
// pointer, which Auth_Client_Dispose uses to remove them.
int Auth_Client_SetPublicKey_Callback(void*, u32, ComMessage*, ComMessage*, u64) { return 0; }
int Auth_Client_SendNotification_Callback(void*, u32, ComMessage*, ComMessage*, u64) { return 0; }
int Auth_Client_SendMail_Callback(void*, u32, ComMessage*, ComMessage*, u64) { return 0; }

// Returns 0 when found, 1 when the id is unknown or not a UUID, -1 without a client; the result is
// written only for 0. The entry still belongs to the store, and a later Auth_Client_AddKey may
// evict it, so the pointer should not be kept.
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
    Auth_Client_CheckServerKey(g_AuthClient);
    Auth_ClientKey* entry = nullptr;
    // For an existing entry noUpload is ignored: the value given when it was created stays in
    // force.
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
        // Room is made while the new entry is still outside the list, so it cannot be chosen for
        // eviction itself. An unknown entry may displace another unknown one first, which can
        // already bring the list below the overall limit.
        if (Unknown(g_AuthClient, entry)) MakeRoomForUnknown(g_AuthClient);
        if (!MakeRoom(g_AuthClient)) {
            wrintf("Auth_Client_AddKey: %i entries, none to make room, %s refused\r\n", g_AuthClient->keys.count,
                   entry->ID.text);
            // Not yet linked, the entry is still owned here and must be freed before returning.
            Auth_ClientKey_DisposePtr(&entry);
            return -2;
        }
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
        // Having no entry is reported like a failed unlock. The result pointer is optional, as the
        // shorter variant below shows by passing null.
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
    // Deleting the files needs the entry's id, which disposing clears, so the files go first.
    // Unlinking before both keeps the store from holding an entry that is being taken apart.
    Auth_ClientKey_Delete(entry);
    Auth_ClientKey_DisposePtr(&entry);
}

void Auth_Client_Dispose(Auth_Client* client) {
    if (client == nullptr) return;
    CloudClientNetwork* network = LiveNetwork(client);
    // Entries go before the network, because each removes its message callbacks through the
    // network's device. The other way round, messages could still point to freed entries.
    while (client->keys.head != nullptr) {
        auto* entry = static_cast<Auth_ClientKey*>(LinkedList_RemoveFirst(&client->keys));
        Auth_ClientKey_DisposePtr(&entry);
    }
    // The download goes on without the client. With this pointer null, its callback frees the
    // record and leaves the client alone.
    if (client->download != nullptr) client->download->client = nullptr;
    client->download = nullptr;
    if (network != nullptr) {
        // Covers the messages that carry the client itself, such as notifications, mail and
        // SetPublicKey; those of the entries were removed with them above.
        if (network->device != nullptr) wComDevice_RemoveCallbacks(network->device, client);
        if (client->session != nullptr) {
            // Unhooked before the session is closed, so closing cannot send a Disposed event back
            // into Auth_Client_SessionEvent and close the wrapper twice.
            if (client->hook != nullptr && client->session->session != nullptr)
                EventHooks_Unhook(&client->session->session->hooks, client->hook);
            client->hook = nullptr;
            CloudClientNetwork_CloseSession(network, client->session);
            client->session = nullptr;
        }
        client->encryptedSession = nullptr;
        CloudClient_RemoveNetwork(nullptr, &client->network);
        client->network = nullptr;
    }
    // The task holds the client as its context and would call Auth_Client_Work on freed memory if
    // it outlived it.
    if (client->task != nullptr) StateMachineWorker_DeleteTask(client->task);
    client->task = nullptr;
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
    // The first request is due once nowMS reaches the poll interval, so on a clock already past
    // that an entry asks as soon as there is an encrypted session.
    entry->lastRequest = 0;
    // The files are looked up by the parsed id text rather than the caller's, so blanks around an
    // id do not reach a file name.
    const int prc = ComPrivateKey_InitializePtr(entry->ID.text, &entry->privateKey);
    wrintf("ComPrivateKey_InitializePtr: %i", prc);
    // Only a negative code is a failure. Any other result leaves a record, possibly without a
    // valid key, which an answer to GetKey can fill later.
    if (prc < 0) {
        wrintf("Auth_ClientKey_Initialize: ComPrivateKey_InitializePtr: %i\r\n", prc);
        return -1;
    }
    const int urc = ComPublicKey_InitializePtr(entry->ID.text, &entry->publicKey);
    wrintf("ComPublicKey_InitializePtr: %i", urc);
    if (urc < 0) {
        // The caller frees just the entry's own memory after a failure, so the private record made
        // above has to be released here.
        ComPrivateKey_DisposePtr(&entry->privateKey);
        wrintf("Auth_ClientKey_Initialize: ComPublicKey_InitializePtr: %i\r\n", urc);
        return -2;
    }
    ComPrivateKey_Printf(nullptr, entry->privateKey);
    ComPublicKey_Printf(nullptr, entry->publicKey);
    entry->noUpload = noUpload;
    entry->requestState = Auth_ClientKey_Idle;
    return 0;
}

void Auth_ClientKey_Work(Auth_ClientKey* entry, u64 nowMS) {
    if (entry == nullptr || entry->client == nullptr) return;
    if (entry->requestState != Auth_ClientKey_Idle) return;
    // With a last request at 10000 and an interval of 5000, the entry is due again from 15000. The
    // time is counted from the end of the last exchange, as the callbacks update lastRequest too.
    if (nowMS < entry->lastRequest + entry->pollInterval) return;
    wComSession* encrypted = entry->client->encryptedSession;
    if (encrypted == nullptr) return;
    // Set before anything can fail, so an entry whose message cannot be made or sent waits a full
    // interval instead of trying on every turn.
    entry->lastRequest = nowMS;
    ComMessage* message = nullptr;
    if (wComSession_CreateMessage(encrypted, nullptr, ComMessage_Type_Request, "GetKey", -1, &message) != 0) return;
    Buffer* body = &message->buffer;
    const bool valid = BothValid(entry);
    int rc = Buffer_AddUInt8(body, kGetKeyVersion);
    if (rc == 0) rc = Buffer_AddBuffer(body, entry->ID.bytes, sizeof(entry->ID.bytes));
    // This flag tells the server whether signature flags and hashes follow. Having only one valid
    // record counts as having none, and the request then ends here.
    if (rc == 0) rc = Buffer_AddUInt8(body, valid ? 1 : 0);
    if (rc == 0 && valid) {
        u8 privateHash[16];
        u8 publicHash[16];
        ComPrivateKey_GetHash(entry->privateKey, privateHash);
        ComPublicKey_GetHash(entry->publicKey, publicHash);
        // The order is signed, self-signed, private hash, public hash. The hashes describe the
        // keys held here without sending them.
        rc = Buffer_AddUInt8(body, entry->publicKey->isSigned != 0 ? 1 : 0);
        if (rc == 0) rc = Buffer_AddUInt8(body, entry->publicKey->isSelfSigned != 0 ? 1 : 0);
        if (rc == 0) rc = Buffer_AddBuffer(body, privateHash, sizeof(privateHash));
        if (rc == 0) rc = Buffer_AddBuffer(body, publicHash, sizeof(publicHash));
    }
    if (!valid) {
        wrintf(">>>>>>>>>>>>>>>>>>>>>>>>>No valid key! Requesting key from server!<<<<<<<<<<<<<<<<<<<<<\r\n");
    }
    if (rc != 0 || wComSession_SendMessage(encrypted, message, AUTH_CLIENT_REQUEST_TIMEOUT_MS, AUTH_CLIENT_REQUEST_TRIES,
                                           Auth_ClientKet_GetKey_Callback, entry) != 0) {
        wComSession_DestroyMessage(encrypted, message);
        return;
    }
    // Blocks further polls of this entry until the REMOVED event resets it. A failed send returns
    // before this, leaving the entry idle.
    entry->requestState = Auth_ClientKey_GetKeyPending;
}

int Auth_ClientKet_GetKey_Callback(void* user, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS) {
    (void)request;
    auto* entry = static_cast<Auth_ClientKey*>(user);
    if (entry == nullptr) return 0;
    // Ends the exchange whether or not an answer came, and starts the next interval from here. If
    // the answer led to SetKey, that message now owns the state and its own removal will reset it.
    if (event == ComMessage_Event_REMOVED) {
        entry->lastRequest = nowMS;
        if (entry->requestState != Auth_ClientKey_SetKeyPending) entry->requestState = Auth_ClientKey_Idle;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr) return 0;
    wrintf("Received response for GetKey request!\r\n");
    // Nothing in the body is read before the origin has been checked, so an answer from elsewhere
    // changes neither files nor entry.
    if (!FromServer(entry, answer)) return 0;
    Buffer* body = &answer->buffer;
    u8 version = 0;
    if (Buffer_ReadUInt8(body, &version) != 0) return 0;
    wrintf("Response version: %u\r\n", version);
    if (version != 1 && version != 2) {
        wrintf("Received unknown response version! > %u", version);
        return 0;
    }
    // Code 1 means the keys match, 0 that records follow, and any other code received asks for
    // this device's records. The value -1 stands in when none could be read, and hasCode keeps
    // that apart from a real -1.
    i8 code = -1;
    const bool hasCode = Buffer_ReadInt8(body, &code) == 0;
    if (!hasCode) code = -1;
    wrintf("Response code: %i\r\n", code);
    if (code == 1) {
        wrintf("Client key is up to date! No need to update!\r\n");
    } else if (code == 0) {
        StoreRecords(entry, version, body);
    } else {
        wrintf("Auth_ClientKet_GetKey_Callback: server response code = %i", code);
        // Only a code the server sent asks for the records, not a cut-off answer.
        if (!hasCode) {
            // Without this branch a cut-off answer would look like a request for the records and
            // start an upload.
            wrintf("Auth_ClientKet_GetKey_Callback: answer without a code, nothing sent\r\n");
        } else if (Uploadable(entry)) {
            SendSetKey(entry);
        }
    }
    return 1;
}

int Auth_ClientKet_SetKey_Callback(void* user, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS) {
    (void)request;
    (void)answer;
    auto* entry = static_cast<Auth_ClientKey*>(user);
    // The answer itself is not examined. The next GetKey, one interval after this removal, sends
    // the hashes again and so brings the server's current view.
    if (entry == nullptr || event != ComMessage_Event_REMOVED) return 0;
    entry->lastRequest = nowMS;
    // The mirror of the check in the GetKey callback: the removal of one message must not reset
    // the state while the other kind is pending.
    if (entry->requestState != Auth_ClientKey_GetKeyPending) entry->requestState = Auth_ClientKey_Idle;
    return 0;
}

int Auth_ClientKey_Delete(Auth_ClientKey* entry) {
    if (entry == nullptr) return -2;
    char path[1024];
    snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(entry->ID.text));
    // Both removals are attempted even when the first fails. The private file decides first: if
    // both fail the result is -2, if only the public one fails it is -1.
    const int pub = File_Remove(path);
    snprintf(path, sizeof path, "%s", ComPrivateKey_GetPath(entry->ID.text));
    const int priv = File_Remove(path);
    if (priv != 0) return -2;
    if (pub != 0) return -1;
    return 0;
}

void Auth_ClientKey_Dispose(Auth_ClientKey* entry) {
    if (entry == nullptr) return;
    // Every message of the client lives on the one bus transport: removing the
    // callbacks through the network's device reaches the encrypted session's too.
    Auth_Client* client = entry->client;
    CloudClientNetwork* network = client != nullptr ? LiveNetwork(client) : nullptr;
    // LiveNetwork also clears encryptedSession when it finds the network gone, so the second
    // branch then has nothing to follow. Callbacks are removed before the records are freed,
    // because a late answer would write into them.
    if (network != nullptr && network->device != nullptr) {
        wComDevice_RemoveCallbacks(network->device, entry);
    } else if (client != nullptr && client->encryptedSession != nullptr) {
        wComSession_RemoveCallbacks(client->encryptedSession, entry);
    }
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
