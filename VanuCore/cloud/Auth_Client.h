// Auth_Client: the authentication client. Here its key store: for every device
// identity met, the pair of key records loaded from certs/, looked up by the
// identity's UUID text. The synchronisation with the authentication service
// works on these entries through the same record.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/values/ComValue.h"

struct ComKey;
struct ComPrivateKey;
struct ComPublicKey;
struct CloudClientNetwork;
struct CloudClientSession;
struct EventHook;
struct StateMachineTask;
struct wComSession;

#define AUTH_CLIENT_NETWORK_ID "d1a199ae-22d0-47fa-bcff-130f29a76cd4"
#define AUTH_CLIENT_SERVER_ID "53455256-0000-0000-0000-ff2a05746b16"
#define AUTH_CLIENTKEY_POLL_MS 60000
#define AUTH_CLIENT_DEFAULT_KEY_SERVER "https://auth.vanu.io"
#define AUTH_CLIENT_KEY_SERVER_MAX 512
// Entries of other devices with no key on disk, made on a peer's word (a signer or
// remote id); beyond this the oldest of them makes room for a new one.
#define AUTH_CLIENT_MAX_UNKNOWN_KEYS 64

struct Auth_Client {
    CloudClientNetwork* network;      // null until the cloud client exists
    CloudClientSession* session;      // null until opened
    EventHook* hook;                  // the client's hook on the session, null when not hooked
    wComSession* encryptedSession;    // the session's encrypted spawn while established
    LinkedList keys;                  // Auth_ClientKey*, in the order added; one entry per ID
    StateMachineTask* task;
    u64 nextWork;                     // monotonic ms
    ComValue networkID;               // UUID(AUTH_CLIENT_NETWORK_ID)
    ComValue serverID;                // UUID(AUTH_CLIENT_SERVER_ID)
};

struct Auth_ClientKey {
    Auth_Client* client;              // the holder
    uuid ID;                          // its text names the key files
    ComPrivateKey* privateKey;        // from certs/<ID>.private; empty when there is none
    ComPublicKey* publicKey;          // from certs/<ID>.public; empty when there is none
    int noUpload;                     // 1: never sent to the service (other devices' keys)
    int requestState;                 // 0 idle
    u64 pollInterval;                 // ms
    u64 lastRequest;                  // monotonic ms, 0 at first
};

extern Auth_Client* g_AuthClient;

// The key server, the base of the server key's URL ("/certs/<id>.public" follows):
// an "https://" URL of at most 512 characters without blanks. 0; -1 refused.
int Auth_Client_SetKeyServer(const char* baseURL);
const char* Auth_Client_GetKeyServer();

// 0; -1 certs/ cannot be created.
int Auth_Client_Initialize(Auth_Client* client);
int Auth_Client_InitializePtr(Auth_Client** out);  // 0; -1 memory, -2 initializer
// 0 when g_AuthClient exists or was made, else the constructor's negative code.
int Auth_Client_InitializeGlobal();

// IDs are UUID texts in either case, surrounding blanks ignored; an entry is found
// by the identifier's bytes, so one ID never gets two entries.
// 0 with the entry (in *out when out is not null); 1 none or not a UUID text; -1 no holder.
int Auth_Client_GetKey(const char* id, Auth_ClientKey** out);
// The entry of id, made or with its files reloaded. 0; -1 no holder, -2 no entry made.
// A new entry of another device (noUpload) without key files may take out the oldest
// such entry, so that peers naming ids cannot grow the store without bound.
int Auth_Client_AddKey(const char* id, int noUpload, Auth_ClientKey** out);
// Auth_Client_AddKey, then the soft unlock of its private record; null on failure.
// The key belongs to the record: valid until it is reloaded, locked or disposed.
ComKey* Auth_Client_AddAndUnlockKey(const char* id, unsigned noUpload);
// The same, with the reason of a null result in *result: a ComPrivateKey_UnlockResult,
// or ComPrivateKey_Unlock_Failed when the entry could not be made.
ComKey* Auth_Client_AddAndUnlockKeyEx(const char* id, unsigned noUpload, int* result);
// Takes the entry out, deletes its key files and disposes it.
void Auth_Client_RemoveKey(const char* id);

void Auth_Client_Dispose(Auth_Client* client);
void Auth_Client_DisposePtr(Auth_Client** client);
void Auth_Client_DisposeGlobal();

// 0; -1 memory, -2 initializer.
int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, int noUpload, Auth_ClientKey** out);
// 0; -1 the ID does not parse or the private record cannot be made, -2 the public record.
int Auth_ClientKey_Initialize(Auth_ClientKey* entry, Auth_Client* client, const char* id, int noUpload);
// Removes both key files: 0; -2 the private removal failed, else -1 the public one.
int Auth_ClientKey_Delete(Auth_ClientKey* entry);
void Auth_ClientKey_Dispose(Auth_ClientKey* entry);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry);
