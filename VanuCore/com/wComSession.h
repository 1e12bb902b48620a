// wComSession: one conversation of a device on one function and channel,
// optionally bound to one remote device. Stamps its function, channel and
// remote into what it sends, filters what it receives by its remote, checks
// signatures and decrypts, keeps the line alive with "CF", hands messages to
// child sessions by channel and answers JSON requests with {"code","data"}.
//
// Security (wComSession_Security.cpp): signed bodies, remote validation
// ("Sign"), and encrypted sessions ("Encrypt" / "EncryptRelease" with AES
// bodies). A message counts as coming from a validated peer only through
// wComSession_IsFromValidatedPeer: decryption alone proves nothing.
#pragma once
#include "VanuCore/Libs/Encryption/TQX_AESEncryption.h"
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/EventHooks.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/values/ComValue.h"

struct json_t;
struct wComDevice;
struct ComPrivateKey;

enum wComSession_Event : int {
    wComSession_Event_NewEncryptSpawn = 0,
    wComSession_Event_EncryptUnSpawned = 1,
    wComSession_Event_Encrypted = 2,
    wComSession_Event_EncryptFailed = 3,
    wComSession_Event_Uncrypted = 4,
    wComSession_Event_RemoteMissingPublicKey = 5,
    wComSession_Event_RemoteValidated = 6,
    wComSession_Event_Reconfigured = 7,
    wComSession_Event_Disposed = 8,
    wComSession_Event_Signed = 9,
};
constexpr int wComSession_Event_Count = 10;

enum wComSession_EncryptionState : u32 {
    wComSession_EncryptionState_None = 0,
    wComSession_EncryptionState_NotEncrypted = 1,
    wComSession_EncryptionState_Requesting = 2,
    wComSession_EncryptionState_Established = 3,
    wComSession_EncryptionState_Encrypted = 4,
    wComSession_EncryptionState_Error = 5,
};
constexpr int wComSession_EncryptionState_Count = 6;

enum wComSession_RemoteValidationState : u32 {
    wComSession_RemoteValidationState_None = 0,
    wComSession_RemoteValidationState_Validating = 1,
    wComSession_RemoteValidationState_Validated = 2,
    wComSession_RemoteValidationState_Failed = 3,
    wComSession_RemoteValidationState_Error = 4,
};
constexpr int wComSession_RemoteValidationState_Count = 5;

// Indexed by value; each table ends with a null entry.
extern const char* const wComSession_Event_PRI[wComSession_Event_Count + 1];
extern const char* const wComSession_EncryptionState_PRI[wComSession_EncryptionState_Count + 1];
extern const char* const wComSession_RemoteValidationState_PRI[wComSession_RemoteValidationState_Count + 1];

constexpr u64 wComSession_KeepAliveFastMS = 1000;       // during the first 10 s
constexpr u64 wComSession_KeepAliveFastPeriodMS = 10000;
constexpr u64 wComSession_KeepAliveEncryptedMS = 2000;  // a session holding an AES key
constexpr u64 wComSession_KeepAliveMS = 10000;
constexpr u64 wComSession_KeepAliveRetryMS = 100;
constexpr u64 wComSession_KeepAliveTimeoutMS = 1000;
constexpr u64 wComSession_SpawnTimeoutMS = 10000;       // renewed by every "CF" received
constexpr u64 wComSession_JSONAnswerTimeoutMS = 2000;
constexpr u64 wComSession_EncryptAnswerTimeoutMS = 1000;
constexpr u64 wComSession_EncryptTimeoutMS = 8000;
constexpr u64 wComSession_EncryptRetryMS = 8000;
constexpr u64 wComSession_EncryptWaitKeyMS = 5000;
constexpr u64 wComSession_EncryptRetryAfterTimeoutMS = 1000;
// A remote holds at most this many granted spawns of one session; the oldest goes first.
constexpr int wComSession_MaxGrantedSpawnsPerRemote = 4;
// A device holds at most this many granted spawns over all its sessions: the src of
// an unsigned "Encrypt" is the peer's word, so the bound per remote alone is none.
constexpr int wComSession_MaxGrantedSpawnsPerDevice = 32;
// Returned by the decrypting callback after it delivered the decrypted answer, so
// that the transport's walk stops there; the transport treats it as it treats 0.
constexpr int wComSession_DecryptedDelivered = 4;

// The JSON word: body is released by the session after the call; *outData is null
// on entry and, when set to a new reference, owned by the session afterwards.
typedef int (*wComSession_JSONFunction)(void* context, ComMessage* request, json_t* body, json_t** outData,
                                        u64 nowMS);

// wComFuncOut with a typed fifth word. The creator fills it after creating the session.
struct wComSessionFuncOut {
    void* reserved;
    void* context;
    wComFuncOut_NextMessage NextMessage;          // 1 produced
    wComFuncOut_MessageReceived MessageReceived;  // raw messages
    wComSession_JSONFunction json;
};

struct wComSession {
    u8 heap;                 // made by wComSession_InitializePtr: Dispose frees it
    u8 dispose;              // dispose at the next work
    u8 remoteSigned;         // granted spawn: its "Encrypt" request was signed and validated
    wComDevice* device;      // null after the device's clean-up
    wComSession* parent;
    uuid sessionUUID;        // all zero when none was given
    ComValue function;
    ComValue channel;
    ComValue remoteID;       // NONE: any sender, no default destination
    wComSessionFuncOut funcOut;
    u64 creationTime;        // monotonic ms
    u64 keepAliveTime;       // next "CF"; 0 at the next work
    u64 spawnDeadline;       // 0 none
    u64 encryptionRetryTime;
    u32 encryptionState;     // wComSession_EncryptionState
    TQX_AESKey proposedKey;  // offered in the own "Encrypt" request
    u8 keyPresent;
    TQX_AESKey sessionKey;   // key of an encrypted session, IV of the last message
    LinkedList grantedSpawns;    // wComSession*, made on request of remotes, oldest first
    wComSession* encryptedSpawn; // the own encrypted spawn; messages go through it
    u8 validationChallenge[16];
    u32 validationState;     // wComSession_RemoteValidationState
    u8 tag[16];
    u8 tagValid;
    EventHooks hooks;        // owner: the session
    LinkedList children;     // wComSession*, spawn order; they live on the device
    u8 remoteSigner[16];     // granted spawn with remoteSigned: the signer of its "Encrypt"
};

// Creation and structure.
int  wComSession_Initialize(wComSession* session, wComDevice* device, const char* uuidText, const ComValue* function,
                            const ComValue* channel, const ComValue* remote);  // 0
int  wComSession_InitializePtr(wComDevice* device, const char* uuidText, const ComValue* function,
                               const ComValue* channel, const ComValue* remote, wComSession** out);  // 0, -1, -2
// 0; -1 not created; -2 the parent has no device; -3 a channel of type NONE was given.
int  wComSession_Spawn(wComSession* parent, const char* uuidText, const ComValue* function, const ComValue* channel,
                       const ComValue* remote, wComSession** out);
void wComSession_Unspawn(wComSession* parent, wComSession* child);
// A service session answers through json alone: context set, the raw words cleared.
void wComSession_SetJSONFunction(wComSession* session, void* context, wComSession_JSONFunction json);
// Ends a service session that owner opened: its callbacks for owner and its JSON
// function are dropped, then it goes back through unspawn, or when that is null, off
// its parent or its device. Null allowed.
void wComSession_CloseService(wComSession* session, void* owner, void (*unspawn)(wComSession* session));
void wComSession_Set(wComSession* session, const ComValue* function, const ComValue* channel);
int  wComSession_SetRemoteID(wComSession* session, const ComValue* remote);  // 1 unchanged, 0 changed
int  wComSession_NestedMessage();

// Messages: every created message waits in the transport's queue in state INIT;
// one that is not sent goes back with wComSession_DestroyMessage.
// 0; -1 the device could not create it; -2 no device; -3 the method is too long.
int  wComSession_CreateMessage(wComSession* session, const ComValue* dst, u32 type, const char* method, int bodySize,
                               ComMessage** out);
// 0; -4 no device; else the transport's result (-2 not a request, 1 queue full, -1, -3).
int  wComSession_CreateResponseMessage(wComSession* session, int bodySize, const ComMessage* request,
                                       ComMessage** out);
// 0; -1 as CreateMessage; -2 the JSON could not be written (the message is destroyed).
int  wComSession_CreateJSONMessage(wComSession* session, const ComValue* dst, u32 type, const char* method,
                                   json_t* object, ComMessage** out);
int  wComSession_CreateReponseJSONMessage(wComSession* session, json_t* object, const ComMessage* request,
                                          ComMessage** out);
// 0; -1 through the spawn failed or no memory; -2 no device; -6 encryption failed;
// -7 the device refused (the message stays INIT: destroy it).
int  wComSession_SendMessage(wComSession* session, ComMessage* message, u64 timeoutMS, int tries,
                             ComMessage_Callback callback, void* userData);
void wComSession_DestroyMessage(wComSession* session, ComMessage* message);

// Work and delivery.
int  wComSession_NextMessage(wComSession* session, ComMessage* out, u64 nowMS);
int  wComSession_MessageReceived(void* session, ComMessage* message, u64 nowMS);
void wComSession_Work(wComSession* session, u64 nowMS);
void wComSession_RemoveCallbacks(wComSession* session, void* userData);
void wComSession_Dispose(wComSession* session);

// Security.
// 0; -1 no signer; -2 the key cannot be unlocked; -3 signing failed; -4 no room; -5 the send failed.
int  wComSession_SendSignedMessage(wComSession* session, ComPrivateKey* signer, ComMessage* message, u64 timeoutMS,
                                   int tries, ComMessage_Callback callback, void* userData);
int  wComSession_Encrypt(wComSession* session);  // 0; 1 not in state None; -3 remote is not a UUID
int  wComSession_SetEncryptionKey(wComSession* session, const u8 key[32]);  // 0; -1 not in state None
// 0 decrypted (the caller owns *copy); 1 nothing to decrypt; -1 no memory; -2 no private
// key; -3 RSA failed; -4 no session key; -5 no IV; -6 AES failed; -7 an RSA body outside
// an "Encrypt" request; -8 the device's bound of private-key operations is spent.
int  wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** copy);
int  wComSession_EncryptedMessageCallback(void* session, u32 event, ComMessage* request, ComMessage* answer,
                                          u64 nowMS);
int  wComSession_Encrypt_Callback(void* session, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);
u32  wComSession_ValidateRemote(wComSession* session, int revalidate, u64 timeoutMS);
int  wComSession_ValidateRemote_Callback(void* session, u32 event, ComMessage* request, ComMessage* answer,
                                         u64 nowMS);
// 1 when the message's signature was verified against the key store by a signer whose
// id is the message's src, or it was decrypted through a granted spawn whose "Encrypt"
// request was so signed (the spawn carries RSA_Validated and signer onto it). Methods
// that change the system accept only such messages.
int  wComSession_IsFromValidatedPeer(const ComMessage* message);

// Shared by wComSession.cpp and wComSession_Security.cpp; not for other modules.
// Signature block of a received message: 0 handled on (RSA_Validated set when it
// verifies over a payload that is not of a "Sign" challenge's length), -1 malformed
// (drop the message).
int  wComSession_CheckSignature(wComSession* session, ComMessage* message);
int  wComSession_EncryptBody(wComSession* session, ComMessage* message);  // 0, -1, -6, -7
int  wComSession_HandleEncryptRequest(wComSession* session, ComMessage* message, u64 nowMS);
void wComSession_HandleEncryptRelease(wComSession* session, ComMessage* message, u64 nowMS);
void wComSession_WorkEncryption(wComSession* session, u64 nowMS);
void wComSession_SendEncryptRelease(wComSession* session);
// Marks a granted spawn for disposal, takes it off the list, raises EncryptUnSpawned.
void wComSession_ReleaseSpawn(wComSession* session, wComSession* spawn);
// 1 when the message's method is the STRING name.
int  wComSession_MethodIs(const ComMessage* message, const char* name);
// ComMessage_Print of the header alone: bodies may be decrypted ones.
void wComSession_PrintHeader(const char* title, const ComMessage* message);
