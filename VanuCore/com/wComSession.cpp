/*
 * Runs one session on top of a device: it builds and sends messages, filters and decrypts what
 * arrives, and hands it to a child session or to the owner's handlers. Incoming messages pass the
 * signature check, the sender check and decryption before Deliver picks a taker. While
 * encryptedSpawn is set, creating and sending messages moves to that session, except that a "CF"
 * service message still leaves through the outer one. wComSession_Work drives keep-alives, spawn
 * deadlines and encryption retries, so it must be called repeatedly with the monotonic clock that
 * also sets creationTime. Teardown ends in wComSession_Dispose, which unlinks the record from
 * parent, children and device before freeing it.
 */
#include "VanuCore/com/wComSession.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/Encryption/TQX_RSA.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

// The array has room for the event count plus a closing null. One text too many fails to compile,
// but a missing one only leaves another null slot, so a new event needs its text added here at the
// matching position.
const char* const wComSession_Event_PRI[wComSession_Event_Count + 1] = {
    "NewEncryptSpawn", "EncryptUnSpawned", "Encrypted",  "EncryptFailed", "Uncrypted", "RemoteMissingPublicKey",
    "RemoteValidated", "Reconfigured",     "Disposed",   "Signed",        nullptr,
};
const char* const wComSession_EncryptionState_PRI[wComSession_EncryptionState_Count + 1] = {
    "None", "NotEncrypted", "Requesting", "Established", "Encrypted", "Error", nullptr,
};
const char* const wComSession_RemoteValidationState_PRI[wComSession_RemoteValidationState_Count + 1] = {
    "None", "Validating", "Validated", "Failed", "Error", nullptr,
};

namespace {

// Messages of these four types end in the service branch of Deliver: they reach neither child
// sessions nor the owner's handlers.
bool IsServiceType(u32 type) {
    return type == ComMessage_Type_Service || type == ComMessage_Type_ServiceRequest ||
           type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_ConfirmServiceResponse;
}

// ComValue_ToString writes into a shared buffer: keep our own copy.
struct ValueText {
    // snprintf cuts a longer text and still ends it with a zero, so the copy can be printed
    // whatever its length.
    char text[ComValue_StringMax + 32];
    explicit ValueText(const ComValue* v) { snprintf(text, sizeof(text), "%s", ComValue_ToString(v)); }
};

// Takes over outData on every path, so the caller must not release it afterwards. The answer is an
// object with "code" and, only when there is data, "data": code 5 without data gives {"code":5}.
void AnswerJSON(wComSession* session, ComMessage* request, int code, json_t* outData) {
    json_t* answer = json_object();
    if (answer == nullptr) {
        if (outData != nullptr) json_decref(outData);
        return;
    }
    json_object_set_new(answer, "code", json_integer(code));
    // json_object_set_new takes the reference, so the one json_decref of answer at the end lets go
    // of outData as well.
    if (outData != nullptr) json_object_set_new(answer, "data", outData);
    ComMessage* response = nullptr;
    int rc = wComSession_CreateReponseJSONMessage(session, answer, request, &response);
    if (rc != 0) {
        wrintf("Failed to create JSON response message! Errorcode: %i", rc);
    } else {
        // Sent with one try and no callback: nobody waits for the outcome. When sending fails the
        // message is still ours, hence the destroy below.
        rc = wComSession_SendMessage(session, response, wComSession_JSONAnswerTimeoutMS, 1, nullptr, nullptr);
        if (rc != 0) {
            wrintf("Failed to send response message! Errorcode: %i", rc);
            wComSession_DestroyMessage(session, response);
        }
    }
    json_decref(answer);
}

// Steps 5 to 9 of the receive path, on the message as decrypted.
int Deliver(wComSession* session, ComMessage* m, bool trace, u64 nowMS) {
    if (IsServiceType(m->type)) {
        // A service message whose method is not a string cannot be matched to a name, so it is
        // dropped as not handled.
        if (m->method.type != ComValue_Type_STRING) return 0;
        if (wComSession_MethodIs(m, "CF")) {
            // A "CF" pushes the timeout of a spawn further out. Zero means that no timeout runs,
            // and the test keeps it that way: otherwise a plain "CF" would start a deadline on a
            // session that never had one.
            if (session->spawnDeadline != 0) session->spawnDeadline = nowMS + wComSession_SpawnTimeoutMS;
            return 0;
        }
        if (wComSession_MethodIs(m, "Encrypt")) return wComSession_HandleEncryptRequest(session, m, nowMS);
        if (wComSession_MethodIs(m, "EncryptRelease")) {
            wComSession_HandleEncryptRelease(session, m, nowMS);
            return 0;
        }
        return 0;
    }
    // Children are found by channel alone, so a message without a channel skips them and goes to
    // this session's own handlers.
    if (m->channel.type != ComValue_Type_NONE) {
        LinkedListNode* next = nullptr;
        for (LinkedListNode* n = session->children.head; n != nullptr; n = next) {
            next = n->next;
            auto* child = static_cast<wComSession*>(n->item);
            if (ComValue_Compare(&child->channel, &m->channel) != 0) continue;
            if (trace) {
                printf("Message is for spawned session %s\r\n", ComValue_ToString(&child->function));
                fflush(stdout);
            }
            // The child runs the full receive path again, with its own sender check, on the
            // message as already decrypted here. The result is 1 even if the child refuses it, so
            // a message for a child's channel does not fall back to the parent's handlers.
            wComSession_MessageReceived(child, m, nowMS);
            return 1;
        }
    }
    if (m->content == ComMessage_Content_JSON) {
        if (session->funcOut.json != nullptr) {
            json_t* body = ComMessage_ReadJSON(m);
            // An unreadable body is only logged; the message then goes on to the plain handler at
            // the end.
            if (body == nullptr) {
                wrintf("Failed to read JSON from message!\r\n");
            } else {
                json_t* outData = nullptr;
                int r = session->funcOut.json(session->funcOut.context, m, body, &outData, nowMS);
                json_decref(body);
                // Code 0 without data means that the handler did not take the message: no answer
                // is sent and the plain handler is not tried. Code 0 with data, or any other code,
                // counts as taken.
                if (r == 0 && outData == nullptr) return 0;
                // Only a Request gets an answer. For other types the data is released here,
                // because AnswerJSON, which would take it over, is not called.
                if (m->type != ComMessage_Type_Request) {
                    if (outData != nullptr) json_decref(outData);
                    return 1;
                }
                AnswerJSON(session, m, r, outData);
                return 1;
            }
        } else if (session->channel.type != ComValue_Type_NONE) {
            // Both texts go into one log line, so each needs its own copy. Logging does not end
            // the delivery: the plain handler below still gets its chance.
            ValueText function(&session->function);
            ValueText channel(&session->channel);
            wrintf("No JSON function set for session %s/%s\r\n", function.text, channel.text);
        }
    }
    if (session->funcOut.MessageReceived == nullptr) return 0;
    return session->funcOut.MessageReceived(session->funcOut.context, m, nowMS);
}

// A spawn (own or granted) forgets its holder, and the holder forgets it.
void Detach(wComSession* session) {
    wComSession* parent = session->parent;
    if (parent == nullptr) return;
    // The session does not record whether it is a child or a granted spawn, so both lists are
    // tried; this relies on LinkedList_Remove accepting an item that is not in the list.
    LinkedList_Remove(&parent->children, session);
    LinkedList_Remove(&parent->grantedSpawns, session);
    if (parent->encryptedSpawn == session) parent->encryptedSpawn = nullptr;
    session->parent = nullptr;
}

// A decrypted copy may hold a session key ("Encrypt") or a private body: its bytes
// are cleared before the block goes back to the allocator.
void DisposeDecrypted(ComMessage** copy) {
    if (*copy == nullptr) return;
    Buffer* body = &(*copy)->buffer;
    if (body->storage != nullptr && body->capacity > 0) {
        // Writes through a volatile pointer must be carried out; plain ones could be optimised
        // away because the block is freed right after. The whole capacity is cleared, not just the
        // bytes in use.
        volatile u8* p = body->storage;
        for (u32 i = 0; i < body->capacity; i++) p[i] = 0;
    }
    ComMessage_DisposePtr(copy);
}

// Goes through the device when there is one, else disposes the record directly. A heap record is
// freed on the way, so callers unlink the pointer first and do not use it afterwards.
void Destroy(wComSession* session) {
    if (session->device != nullptr) {
        wComDevice_DestroySession(session->device, session);
    } else {
        wComSession_Dispose(session);
    }
}

}  // namespace

// The type is tested before the string is read, so a method of any other type gives 0. The
// comparison is exact, including case.
int wComSession_MethodIs(const ComMessage* message, const char* name) {
    return message->method.type == ComValue_Type_STRING && strcmp(message->method.value.string, name) == 0 ? 1 : 0;
}

void wComSession_PrintHeader(const char* title, const ComMessage* message) {
    // Header only: a body may be a decrypted one.
    ComMessage header;
    ComMessage_Clear(&header);
    ComMessage_Set(&header, message);
    header.time = message->time;
    ComMessage_Print(title, &header);
}

// Does not free the spawn. It marks it, and the spawn's own next wComSession_Work disposes it;
// until then wComSession_MessageReceived refuses its messages. The parent link is cut so that the
// later Dispose does not reach back to a holder that may be gone. Listeners get the spawn while
// its record is still valid.
void wComSession_ReleaseSpawn(wComSession* session, wComSession* spawn) {
    spawn->dispose = 1;
    spawn->parent = nullptr;
    LinkedList_Remove(&session->grantedSpawns, spawn);
    EventHooks_NewEvent(&session->hooks, wComSession_Event_EncryptUnSpawned, spawn);
}

// Wipes the whole record, so it must not be run on a session in use: lists, hooks and keys would
// be lost without release. A malformed UUID text is no error; it is logged and the UUID stays
// cleared. The wiped keepAliveTime of 0 makes the first wComSession_Work send a "CF" at once.
int wComSession_Initialize(wComSession* session, wComDevice* device, const char* uuidText, const ComValue* function,
                           const ComValue* channel, const ComValue* remote) {
    if (session == nullptr) return -1;
    wrintf("wComSession_Initialize: %p\r\n", static_cast<void*>(session));
    memset(session, 0, sizeof(*session));
    session->device = device;
    uuid_Clear(&session->sessionUUID);
    if (uuidText != nullptr && uuid_Parse(&session->sessionUUID, uuidText) != 0) {
        wrintf("wComSession_Initialize: session UUID \"%s\" not well formed\r\n", uuidText);
        uuid_Clear(&session->sessionUUID);
    }
    if (function != nullptr) session->function = *function;
    if (channel != nullptr) session->channel = *channel;
    if (remote != nullptr) session->remoteID = *remote;
    session->creationTime = SystemMonotonicMS();
    session->encryptionState = wComSession_EncryptionState_None;
    session->validationState = wComSession_RemoteValidationState_None;
    LinkedList_Initialize(&session->grantedSpawns);
    LinkedList_Initialize(&session->children);
    s_read_TQX_ChosenRandomFunc(session->tag, sizeof(session->tag));
    session->tagValid = 1;
    EventHooks_Initialize(&session->hooks, session);
    return 0;
}

// Returns -1 when out is null or memory runs out, -2 when initializing fails; out is written only
// on success.
int wComSession_InitializePtr(wComDevice* device, const char* uuidText, const ComValue* function,
                              const ComValue* channel, const ComValue* remote, wComSession** out) {
    if (out == nullptr) return -1;
    auto* session = static_cast<wComSession*>(WAllocator_Alloc(sizeof(wComSession)));
    if (session == nullptr) return -1;
    if (wComSession_Initialize(session, device, uuidText, function, channel, remote) != 0) {
        WAllocator_Free(session);
        return -2;
    }
    // Must come after wComSession_Initialize, whose memset would wipe it. Dispose frees the record
    // only when this is set.
    session->heap = 1;
    *out = session;
    return 0;
}

// UUID, function and remote ID are taken from the parent where the caller passes null; the channel
// is not. A channel of type NONE is refused with -3, since Deliver finds children by channel.
// Returns -2 when the parent has no device, and -1 for a null parent or when creating or linking
// the child fails.
int wComSession_Spawn(wComSession* parent, const char* uuidText, const ComValue* function, const ComValue* channel,
                      const ComValue* remote, wComSession** out) {
    if (parent == nullptr) return -1;
    if (parent->device == nullptr) return -2;
    if (channel != nullptr && channel->type == ComValue_Type_NONE) return -3;
    char parentText[37];
    memcpy(parentText, parent->sessionUUID.text, sizeof(parentText));
    // A UUID text has 36 characters; the 37th byte is set by hand so that the copy ends even if
    // the source did not.
    parentText[36] = '\0';
    wComSession* child = nullptr;
    if (wComDevice_CreateSession(parent->device, uuidText != nullptr ? uuidText : parentText,
                                 function != nullptr ? function : &parent->function, channel,
                                 remote != nullptr ? remote : &parent->remoteID, &child) != 0 ||
        child == nullptr) {
        return -1;
    }
    // The parent link is set only after this succeeds, so on failure the child is destroyed
    // without touching the parent.
    if (LinkedList_AddLast(&parent->children, child) != 0) {
        Destroy(child);
        return -1;
    }
    child->parent = parent;
    if (out != nullptr) *out = child;
    return 0;
}

// The child leaves the list before it is destroyed, so the parent cannot route a message to a
// freed record. The parent may be null; the child pointer is invalid afterwards.
void wComSession_Unspawn(wComSession* parent, wComSession* child) {
    if (child == nullptr) return;
    if (parent != nullptr) LinkedList_Remove(&parent->children, child);
    Destroy(child);
}

// All handlers share one context. The other two are cleared because they would otherwise be called
// with a context that belongs to the JSON function.
void wComSession_SetJSONFunction(wComSession* session, void* context, wComSession_JSONFunction json) {
    if (session == nullptr) return;
    session->funcOut.context = context;
    session->funcOut.NextMessage = nullptr;
    session->funcOut.MessageReceived = nullptr;
    session->funcOut.json = json;
}

// Cuts the owner off first, its pending callbacks and then the JSON handler with its context, so
// the teardown that follows cannot call into it. A given unspawn function replaces the built-in
// teardown; without one the session goes through its parent, or else its device.
void wComSession_CloseService(wComSession* session, void* owner, void (*unspawn)(wComSession* session)) {
    if (session == nullptr) return;
    wComSession_RemoveCallbacks(session, owner);
    session->funcOut.context = nullptr;
    session->funcOut.json = nullptr;
    if (unspawn != nullptr) {
        unspawn(session);
    } else if (session->parent != nullptr) {
        wComSession_Unspawn(session->parent, session);
    } else if (session->device != nullptr) {
        wComDevice_DestroySession(session->device, session);
    }
}

void wComSession_Set(wComSession* session, const ComValue* function, const ComValue* channel) {
    if (session == nullptr) return;
    bool changed = false;
    if (function != nullptr && ComValue_Compare(&session->function, function) != 0) {
        session->function = *function;
        changed = true;
    }
    if (channel != nullptr && ComValue_Compare(&session->channel, channel) != 0) {
        session->channel = *channel;
        changed = true;
    }
    if (!changed) return;
    // A time of 0 is already due, so the next wComSession_Work sends a "CF" with the new function
    // and channel instead of waiting out the interval.
    session->keepAliveTime = 0;
    EventHooks_NewEvent(&session->hooks, wComSession_Event_Reconfigured, session);
}

// Returns 0 only when the ID changed, 1 when it is the same or an argument is null. A change makes
// the next keep-alive due at once but raises no event, unlike wComSession_Set.
int wComSession_SetRemoteID(wComSession* session, const ComValue* remote) {
    if (session == nullptr || remote == nullptr) return 1;
    if (ComValue_Compare(&session->remoteID, remote) == 0) return 1;
    session->remoteID = *remote;
    session->keepAliveTime = 0;
    return 0;
}

int wComSession_NestedMessage() { return 0; }

int wComSession_CreateMessage(wComSession* session, const ComValue* dst, u32 type, const char* method, int bodySize,
                              ComMessage** out) {
    if (session == nullptr || out == nullptr) return -1;
    // The spawn builds the message itself, so it carries the spawn's function and channel and,
    // without dst, the spawn's remote ID.
    if (session->encryptedSpawn != nullptr) {
        return wComSession_CreateMessage(session->encryptedSpawn, dst, type, method, bodySize, out);
    }
    if (session->device == nullptr) return -2;
    ComMessage* m = nullptr;
    if (wComDevice_CreateMessage(session->device, type, bodySize, &m) != 0 || m == nullptr) return -1;
    if (dst != nullptr) {
        m->dst = *dst;
    } else if (session->remoteID.type != ComValue_Type_NONE) {
        m->dst = session->remoteID;
    } else {
        ComValue_Clear(&m->dst);
    }
    m->function = session->function;
    m->channel = session->channel;
    if (method != nullptr && ComMessage_SetMethodString(m, method) != 0) {
        wComDevice_DestroyMessage(session->device, m);
        return -3;
    }
    *out = m;
    return 0;
}

// Function, channel and destination are not set here; the device call gets the request to build
// the response from. Returns -4 without session or device, -2 without request, else the device's
// result.
int wComSession_CreateResponseMessage(wComSession* session, int bodySize, const ComMessage* request,
                                      ComMessage** out) {
    if (session == nullptr) return -4;
    wComDevice* device = session->encryptedSpawn != nullptr ? session->encryptedSpawn->device : session->device;
    if (device == nullptr) return -4;
    if (request == nullptr) return -2;
    return wComDevice_CreateResponseMessage(device, bodySize, request, out);
}

int wComSession_CreateJSONMessage(wComSession* session, const ComValue* dst, u32 type, const char* method,
                                  json_t* object, ComMessage** out) {
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(session, dst, type, method, -1, &m) != 0) return -1;
    int rc = ComMessage_SetJSON(m, object);
    if (rc != 0) {
        wrintf("ComMessage_SetJSON: %i", rc);
        wComSession_DestroyMessage(session, m);
        return -2;
    }
    *out = m;
    return 0;
}

// The caller keeps its own reference to object: AnswerJSON still releases its answer after this
// call. out is written only on success.
int wComSession_CreateReponseJSONMessage(wComSession* session, json_t* object, const ComMessage* request,
                                         ComMessage** out) {
    ComMessage* m = nullptr;
    if (wComSession_CreateResponseMessage(session, -1, request, &m) != 0 || m == nullptr) return -1;
    int rc = ComMessage_SetJSON(m, object);
    if (rc != 0) {
        wrintf("ComMessage_SetJSON: %i", rc);
        wComSession_DestroyMessage(session, m);
        return -2;
    }
    *out = m;
    return 0;
}

// On any result but 0 the message still belongs to the caller, who has to destroy it, as
// AnswerJSON and wComSession_Work do.
int wComSession_SendMessage(wComSession* session, ComMessage* message, u64 timeoutMS, int tries,
                            ComMessage_Callback callback, void* userData) {
    if (session == nullptr || message == nullptr) return -1;
    // Tested before the spawn and the encryption state, so a "CF" goes straight to the device
    // without wComSession_EncryptBody. The callback is not attached on this route.
    if (message->type == ComMessage_Type_Service && wComSession_MethodIs(message, "CF")) {
        if (session->device == nullptr) return -2;
        return wComDevice_SendMessage(session->device, message, timeoutMS, tries);
    }
    if (session->encryptedSpawn != nullptr) {
        int rc = wComSession_SendMessage(session->encryptedSpawn, message, timeoutMS, tries, callback, userData);
        if (rc != 0) {
            wrintf("EncryptedSession > wComSession_SendMessage: %i\r\n", rc);
            return -1;
        }
        return 0;
    }
    // A caller whose callback finds no slot would never hear of its message.
    if (callback != nullptr && ComMessage_SetCallback(message, callback, userData) != 0) {
        wrintf("wComSession_SendMessage: no free callback slot\r\n");
        return -1;
    }
    if (session->device == nullptr) return -2;
    // Reached only without an encrypted spawn, so this is a session that encrypts for itself. A
    // failure ends the send, which keeps the body from leaving unencrypted.
    if (session->encryptionState == wComSession_EncryptionState_Encrypted) {
        int rc = wComSession_EncryptBody(session, message);
        if (rc != 0) return rc;
    }
    int rc = wComDevice_SendMessage(session->device, message, timeoutMS, tries);
    if (rc != 0) {
        wrintf("wComDevice_SendMessage: %i\r\n", rc);
        return -7;
    }
    return 0;
}

void wComSession_DestroyMessage(wComSession* session, ComMessage* message) {
    if (session == nullptr || message == nullptr) return;
    wComDevice* device = session->encryptedSpawn != nullptr ? session->encryptedSpawn->device : session->device;
    if (device != nullptr) wComDevice_DestroyMessage(device, message);
}

int wComSession_NextMessage(wComSession* session, ComMessage* out, u64 nowMS) {
    if (session == nullptr || out == nullptr || session->funcOut.NextMessage == nullptr) return 0;
    int rc = session->funcOut.NextMessage(session->funcOut.context, out, nowMS);
    // Only a result of 1 means that the handler filled out. Function, channel and destination are
    // then overwritten with the session's own, whatever the handler put there.
    if (rc == 1) {
        out->function = session->function;
        out->channel = session->channel;
        out->dst = session->remoteID;
    }
    return rc;
}

int wComSession_MessageReceived(void* context, ComMessage* message, u64 nowMS) {
    auto* session = static_cast<wComSession*>(context);
    if (session == nullptr || message == nullptr) return 0;
    // A spawn on its way out takes nothing: its holder may already be gone.
    if (session->dispose != 0) return 0;
    const bool trace = wComSession_MethodIs(message, "req_id");
    if (trace) {
        wrintf("Session/function: %s\r\n", ComValue_ToString(&session->function));
        wrintf("Session/channel: %s\r\n", ComValue_ToString(&session->channel));
        wrintf("Session/remote: %s\r\n", ComValue_ToString(&session->remoteID));
        wComSession_PrintHeader("wComSession_MessageReceived", message);
    }
    // Only a signed message not yet validated is checked, and a failed check drops it. Unsigned
    // messages pass on.
    if (message->cryptography.RSA_Signed == 1 && message->cryptography.RSA_Validated == 0) {
        if (wComSession_CheckSignature(session, message) != 0) return 0;
    }
    // Without a remote ID the session takes messages from any sender; with one, only from that
    // sender.
    if (session->remoteID.type != ComValue_Type_NONE && ComValue_Compare(&message->src, &session->remoteID) != 0) {
        return 0;
    }
    if (trace) wrintf("WE RECEIVED A MESSAGE FROM %s\r\n", ComValue_ToString(&message->src));
    ComMessage* copy = nullptr;
    int rc = wComSession_DecryptMessage(session, message, &copy);
    // Negative drops the message, 0 means that copy holds the decrypted message, and a positive
    // result passes the original on unchanged.
    if (rc < 0) return 0;
    ComMessage* m = message;
    if (rc == 0) {
        m = copy;
        // What a granted spawn learnt from its signed "Encrypt" holds for all it decrypts.
        if (session->remoteSigned == 1 && m->cryptography.AES_Decrypted == 1) {
            m->cryptography.RSA_Validated = 1;
            memcpy(m->signer, session->remoteSigner, sizeof(m->signer));
        }
        if (trace) {
            wrintf("Message decrypted successfully!\r\n");
            wComSession_PrintHeader("wComSession_MessageReceived (Decrypted)", m);
        }
    }
    int result = Deliver(session, m, trace, nowMS);
    // The copy lives only as long as Deliver runs, so a handler that wants to keep part of the
    // message must copy it.
    if (copy != nullptr) DisposeDecrypted(&copy);
    return result;
}

void wComSession_Work(wComSession* session, u64 nowMS) {
    if (session == nullptr) return;
    if (session->dispose != 0) {
        // Frees a heap session, so the caller must not touch the pointer after a Work call on a
        // session marked for disposal.
        wComSession_Dispose(session);
        return;
    }
    if (nowMS >= session->keepAliveTime) {
        // Set before anything can fail: if creating or sending fails, the next attempt waits for
        // the retry interval instead of coming with each Work call.
        session->keepAliveTime = nowMS + wComSession_KeepAliveRetryMS;
        ComMessage* cf = nullptr;
        // With an encrypted spawn in place, the "CF" carries the spawn's function and channel,
        // though it is sent through this session's device.
        if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_Service, "CF", -1, &cf) != 0) return;
        if (wComSession_SendMessage(session, cf, wComSession_KeepAliveTimeoutMS, 1, nullptr, nullptr) != 0) {
            wComSession_DestroyMessage(session, cf);
            return;
        }
        // Age is tested first, so a young session keeps the fast rhythm even when it is already
        // encrypted. The return below leaves deadlines and encryption to the next call.
        if (nowMS < session->creationTime + wComSession_KeepAliveFastPeriodMS) {
            session->keepAliveTime = nowMS + wComSession_KeepAliveFastMS;
        } else if (session->encryptionState == wComSession_EncryptionState_Encrypted) {
            session->keepAliveTime = nowMS + wComSession_KeepAliveEncryptedMS;
        } else {
            session->keepAliveTime = nowMS + wComSession_KeepAliveMS;
        }
        return;
    }
    LinkedListNode* next = nullptr;
    for (LinkedListNode* n = session->grantedSpawns.head; n != nullptr; n = next) {
        // wComSession_ReleaseSpawn unlinks the node, so its successor is read beforehand.
        next = n->next;
        auto* spawn = static_cast<wComSession*>(n->item);
        if (spawn->spawnDeadline == 0 || nowMS < spawn->spawnDeadline) continue;
        wrintf("%p Spawed session (%p) %s timeout\r\n", static_cast<void*>(session), static_cast<void*>(spawn),
               ComValue_ToString(&spawn->function));
        wComSession_ReleaseSpawn(session, spawn);
    }
    wComSession* own = session->encryptedSpawn;
    if (own != nullptr && own->spawnDeadline != 0 && nowMS >= own->spawnDeadline) {
        wrintf("EncryptedSession %s timeout\r\n", ComValue_ToString(&own->function));
        // As with a granted spawn, the record is only marked and its own Work disposes it.
        // encryptedSpawn is cleared before the event, so messages that a listener sends go out
        // through this session and not through the dying spawn.
        own->dispose = 1;
        own->parent = nullptr;
        session->encryptedSpawn = nullptr;
        session->encryptionState = wComSession_EncryptionState_NotEncrypted;
        session->keyPresent = 0;
        TQX_AESKey_Clear(&session->proposedKey);
        // The state is NotEncrypted again, so the check below would start a new attempt in this
        // same call; the later retry time holds it back.
        session->encryptionRetryTime = nowMS + wComSession_EncryptRetryAfterTimeoutMS;
        EventHooks_NewEvent(&session->hooks, wComSession_Event_Uncrypted, session);
    }
    if (session->encryptionState == wComSession_EncryptionState_NotEncrypted &&
        nowMS >= session->encryptionRetryTime) {
        wComSession_WorkEncryption(session, nowMS);
    }
}

// Drops the callbacks registered under userData on this session's device, in the encrypted spawn
// with all it holds, and on the devices of the granted spawns. An owner calls this before its
// memory goes, or a late answer would reach a dead pointer.
void wComSession_RemoveCallbacks(wComSession* session, void* userData) {
    if (session == nullptr) return;
    if (session->device != nullptr) wComDevice_RemoveCallbacks(session->device, userData);
    if (session->encryptedSpawn != nullptr) wComSession_RemoveCallbacks(session->encryptedSpawn, userData);
    for (LinkedListNode* n = session->grantedSpawns.head; n != nullptr; n = n->next) {
        auto* spawn = static_cast<wComSession*>(n->item);
        if (spawn->device != nullptr) wComDevice_RemoveCallbacks(spawn->device, userData);
    }
}

void wComSession_Dispose(wComSession* session) {
    if (session == nullptr) return;
    wrintf("wComSession_Dispose(%p): %s\r\n", static_cast<void*>(session), ComValue_ToString(&session->function));
    // Raised first, while links, keys and device are all still in place for the listeners.
    EventHooks_NewEvent(&session->hooks, wComSession_Event_Disposed, session);
    if (session->encryptedSpawn != nullptr && session->device != nullptr &&
        session->remoteID.type == ComValue_Type_UUID) {
        // Must be sent before the spawn is destroyed and the device pointer is cleared below; it
        // goes only to a remote known by UUID.
        wComSession_SendEncryptRelease(session);
    }
    for (;;) {
        // Each spawn is taken off the list and loses its parent link before it is destroyed, so
        // its own Detach returns at once and leaves the list alone while it is drained.
        auto* spawn = static_cast<wComSession*>(LinkedList_RemoveFirst(&session->grantedSpawns));
        if (spawn == nullptr) break;
        spawn->parent = nullptr;
        Destroy(spawn);
    }
    if (session->encryptedSpawn != nullptr) {
        wComSession* own = session->encryptedSpawn;
        session->encryptedSpawn = nullptr;
        own->parent = nullptr;
        Destroy(own);
    }
    // Answers still on their way must not reach this record's callbacks.
    if (session->device != nullptr) wComDevice_RemoveCallbacks(session->device, session);
    EventHooks_Dispose(&session->hooks);
    // Children are not destroyed with their parent. They only lose the link, so their later Detach
    // does not reach into freed memory.
    for (LinkedListNode* n = session->children.head; n != nullptr; n = n->next) {
        static_cast<wComSession*>(n->item)->parent = nullptr;
    }
    LinkedList_Dispose(&session->children);
    LinkedList_Dispose(&session->grantedSpawns);
    Detach(session);
    if (session->device != nullptr) wComDevice_RemoveSession(session->device, session);
    session->device = nullptr;
    // The keys are cleared before the record is freed, so they do not stay behind in the
    // allocator's memory.
    TQX_AESKey_Clear(&session->proposedKey);
    TQX_AESKey_Clear(&session->sessionKey);
    // Last step, since everything above still reads the record. A session in the caller's own
    // storage is left there without a device.
    if (session->heap != 0) WAllocator_Free(session);
}
