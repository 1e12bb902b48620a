// Auth_Client: the authentication client. Its key store holds, for every device
// identity met, the pair of key records loaded from certs/, looked up by the
// identity's UUID text. Its synchronisation keeps them in step with the
// authentication service over an encrypted session with the service's server:
// every entry asks "GetKey" once a minute, stores the records the server sends,
// uploads the device's own records ("SetKey") when the server lacks them and
// sends its public key when asked ("SetPublicKey"). The server's own public key
// is fetched over HTTPS when certs/ lacks it.
//
// Records are taken only from answers that came through the encrypted session
// from the server's ID, only for the entry they name; another device's private
// record is never stored, and a private record is stored and sent only locked.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/values/ComValue.h"

struct ComKey;
struct ComPrivateKey;
struct ComPublicKey;
struct CloudClientNetwork;
struct CloudClientSession;
struct EventHook;
struct EventHooks;
struct StateMachineTask;
struct wComSession;
struct Auth_ServerKeyDownload;

#define AUTH_CLIENT_NETWORK_ID "d1a199ae-22d0-47fa-bcff-130f29a76cd4"
#define AUTH_CLIENT_SERVER_ID "53455256-0000-0000-0000-ff2a05746b16"
#define AUTH_CLIENTKEY_POLL_MS 60000
#define AUTH_CLIENT_DEFAULT_KEY_SERVER "https://auth.vanu.io"
#define AUTH_CLIENT_KEY_SERVER_MAX 512
// Entries of other devices with no key on disk, made on a peer's word (a signer or
// remote id); beyond this the oldest of them makes room for a new one.
#define AUTH_CLIENT_MAX_UNKNOWN_KEYS 64
// All entries: beyond this an idle entry of another device makes room (one without
// key files first, the oldest first); the device's own entries are never taken out.
#define AUTH_CLIENT_MAX_KEYS 128
#define AUTH_CLIENT_STEP_MS 1000
#define AUTH_CLIENT_REQUEST_TIMEOUT_MS 4000
#define AUTH_CLIENT_REQUEST_TRIES 4
#define AUTH_CLIENT_SERVER_KEY_TIMEOUT_MS 5000
// A failed server key download is not started again before this.
#define AUTH_CLIENT_SERVER_KEY_RETRY_MS 30000
#define AUTH_CLIENT_SERVER_KEY_MAX 4096

enum Auth_ClientKey_RequestState : int {
    Auth_ClientKey_Idle = 0,
    Auth_ClientKey_GetKeyPending = 1,
    Auth_ClientKey_SetKeyPending = 2,
};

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
    u8 serverKeyWanted;               // the server's public key file was missing at the last check
    Auth_ServerKeyDownload* download; // the one download in flight, null when none
    u64 nextDownload;                 // monotonic ms; no download starts before
};

struct Auth_ClientKey {
    Auth_Client* client;              // the holder
    uuid ID;                          // its text names the key files
    ComPrivateKey* privateKey;        // from certs/<ID>.private; empty when there is none
    ComPublicKey* publicKey;          // from certs/<ID>.public; empty when there is none
    int noUpload;                     // 1: never sent to the service (other devices' keys)
    int requestState;                 // Auth_ClientKey_RequestState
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
// One turn of the task: the one-second step (network, session), the entries' work
// and the server key download.
void Auth_Client_Work(Auth_Client* client, u64 nowMS);
// The hook on the session's events (context: the client): 0.
int  Auth_Client_SessionEvent(EventHooks* hooks, int event, EventHook* hook, void* data);
// 1 when certs/ holds the server's public key; else 0, and the download is wanted.
int  Auth_Client_CheckServerKey(Auth_Client* client);
// Checks a downloaded server key (its whole file one self-signed public record of
// the server's ID) and writes it as certs/<server>.public. The downloaded file goes
// either way. 0; -1 unreadable or too large, -2 does not parse, -3 another ID,
// -4 not signed by itself, -5 the key file could not be written.
int  Auth_Client_InstallServerKey(const char* downloadPath);
// Path of the download before it is checked: certs/auth-server-key.download.
const char* Auth_Client_ServerKeyDownloadPath();
int  Auth_Client_SendNotification(Auth_Client* client, const u8 data[16], const char* text1, const char* text2);
int  Auth_Client_SendMail(Auth_Client* client, const char* text1, const char* text2, const char* text3);
int  Auth_Client_SetPublicKey_Callback(void* user, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);
int  Auth_Client_SendNotification_Callback(void* user, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);
int  Auth_Client_SendMail_Callback(void* user, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);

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
// One entry's synchronisation step: a "GetKey" when it is idle, due and encrypted.
void Auth_ClientKey_Work(Auth_ClientKey* entry, u64 nowMS);
int  Auth_ClientKet_GetKey_Callback(void* entry, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);
int  Auth_ClientKet_SetKey_Callback(void* entry, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);
// Removes the entry's pending callbacks first, so no answer reaches a freed entry.
void Auth_ClientKey_Dispose(Auth_ClientKey* entry);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry);
