/*
 * Routes a device's traffic in both directions and keeps the lists this needs. Incoming messages
 * pass through wComDevice_MessageReceived: first the service requests answered here, then segment
 * steps, then the sessions, then the layer above. Outgoing messages are pulled by
 * wComDevice_NextMessage, which takes turns between that layer and the sessions, or pushed by
 * wComDevice_SendMessage, which hands large bodies to a segment sender. wComDevice_Work drives
 * sessions and transfers by the caller's clock and frees finished transfers. Initialize comes
 * first and Cleanup last; nothing here takes a lock, so calls on one device must not overlap.
 */
#include "VanuCore/com/wComDevice.h"

#include <cstring>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/wComSegmentReceiver.h"
#include "VanuCore/com/wComSegmentSender.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"

namespace {

int Equal(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

// The type is tested before the text because value.string can be read as text only when the method
// holds a STRING.
int IsMethod(const ComMessage* message, const char* name) {
    return message->method.type == ComValue_Type_STRING && strcmp(message->method.value.string, name) == 0;
}

// Used after routing: a service message that no session took ends in the device and is not offered
// to the layer above.
int IsServiceType(u32 type) {
    return type == ComMessage_Type_Service || type == ComMessage_Type_ServiceRequest ||
           type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_ConfirmServiceResponse;
}

// Overwrites whatever src and network the producer put in, so a session or the layer above cannot
// send under another identity through wComDevice_NextMessage.
void Stamp(wComDevice* device, ComMessage* message) {
    message->src = device->ownID;
    message->network = device->networkID;
}

// The answer is a version byte (1), 16 ID bytes, the name, the area, and then a UUID, function and
// channel per listed session. No session count is written, so a reader has to go on to the end of
// the body. The request's body is not read, which is why the caller need not restore its read
// position.
void AnswerDiscover(wComDevice* device, ComMessage* request) {
    ComMessage* answer = nullptr;
    if (wComDevice_CreateResponseMessage(device, -1, request, &answer) != 0) return;
    // Stays zero when the own ID is not a UUID, so the fields behind it keep their offsets.
    u8 id[16] = {0};
    if (device->ownID.type == ComValue_Type_UUID) memcpy(id, device->ownID.value.uuid, sizeof(id));
    Buffer* body = &answer->buffer;
    int rc = Buffer_AddUInt8(body, 1);
    if (rc == 0) rc = Buffer_AddBuffer(body, id, sizeof(id));
    if (rc == 0) rc = Buffer_AddString(body, jansson_readString(g_VanuCore.config, "name"));
    if (rc == 0) rc = Buffer_AddString(body, jansson_readString(g_VanuCore.config, "area"));
    for (LinkedListNode* node = device->sessions.head; node != nullptr && rc == 0; node = node->next) {
        auto* session = static_cast<wComSession*>(node->item);
        // A session bound to a remote is shown to that remote alone; an unbound one is shown to
        // whoever asks.
        if (session->remoteID.type != ComValue_Type_NONE && !Equal(&session->remoteID, &request->src)) continue;
        rc = Buffer_AddBuffer(body, session->sessionUUID.bytes, sizeof(session->sessionUUID.bytes));
        if (rc == 0) rc = Buffer_AddComValue(body, &session->function);
        if (rc == 0) rc = Buffer_AddComValue(body, &session->channel);
    }
    // Ownership passes on only when sending returns 0. After a failed append or a refused send the
    // answer still belongs to this function and has to be destroyed here.
    if (rc != 0 || wComDevice_SendMessage(device, answer, wComDevice_AnswerTimeoutMS, 1) != 0)
        wComDevice_DestroyMessage(device, answer);
}

// 0 answered or skipped (go on routing); 1 a version this device does not speak (stop).
int AnswerSign(wComDevice* device, ComMessage* request, u64 nowMS) {
    // The request body is a version byte, a length byte and that many challenge bytes. Reading
    // moves the buffer's read position; the caller puts it back afterwards.
    Buffer* body = &request->buffer;
    u8 version = 0;
    if (Buffer_ReadUInt8(body, &version) != 0 || version != 1) return 1;
    u8 n = 0;
    // The announced length is compared with what is really left, because the signing call below
    // reads n bytes straight from the read pointer.
    if (Buffer_ReadUInt8(body, &n) != 0 || body->unread < n) return 0;
    // Signing whatever a peer sends would make this device an oracle for any
    // text; only fixed-size random challenges are signed.
    if (n != wComDevice_SignChallengeSize) {
        wrintf("wComDevice_MessageReceived: Sign refused for a %u-byte challenge\r\n", n);
        return 0;
    }
    if (device->ownID.type != ComValue_Type_UUID) return 0;
    // Asked after the cheap checks, so a malformed request uses up no budget, and before the key
    // is unlocked, so a refused one costs no key work. An operation that fails further down stays
    // counted.
    if (wComDevice_TakeKeyOperation(device, &request->src, nowMS) == 0) return 0;
    // The text form of a UUID is 36 characters plus the terminator.
    char idText[37];
    uuid_ToString(device->ownID.value.uuid, idText);
    ComKey* key = Auth_Client_AddAndUnlockKey(idText, 0);
    if (key == nullptr) return 0;
    ComMessage* answer = nullptr;
    if (wComDevice_CreateResponseMessage(device, -1, request, &answer) != 0) return 0;
    u8 signature[wComDevice_SignatureBuffer];
    // Goes in as the capacity of the buffer and is read back as the size of the signature.
    int length = static_cast<int>(sizeof(signature));
    const int rc = ComKey_CreateSignature(key, Buffer_GetReadPtr(body), n, signature, &length);
    wrintf("ComKey_CreateSignature(%i): size = %i\r\n", rc, length);
    int added = 0;
    if (rc != 0) {
        // The first body byte is a status: 0 is followed by a length byte and the signature, while
        // -3 (signing failed) and -4 (length does not fit) stand alone.
        added = Buffer_AddInt8(&answer->buffer, -3);
    } else if (length > 255 || length < 0) {
        // The length travels in one byte, so 255 is the largest signature that can be answered;
        // 256 would be cut to 0 by the cast below and is reported as -4 instead.
        added = Buffer_AddInt8(&answer->buffer, -4);
    } else {
        added = Buffer_AddInt8(&answer->buffer, 0);
        if (added == 0) added = Buffer_AddUInt8(&answer->buffer, static_cast<u8>(length));
        if (added == 0) added = Buffer_AddBuffer(&answer->buffer, signature, static_cast<u32>(length));
    }
    memset(signature, 0, sizeof(signature));
    if (added != 0 || wComDevice_SendMessage(device, answer, wComDevice_AnswerTimeoutMS, 1) != 0)
        wComDevice_DestroyMessage(device, answer);
    return 0;
}

// Finished receivers (only the transfer's key, kept to answer a repeated Confirm) are bounded
// apart: the oldest makes room when a new transfer opens.
constexpr int kMaxFinishedReceivers = 32;

// Frees at most one item per call, so three disposed items need three calls of wComDevice_Work.
// The item is unlinked before it is freed, which keeps the list from pointing at released memory,
// and the walk ends there.
template <typename T, typename Fn>
void FreeFirstDisposed(LinkedList* list, u32 disposeState, Fn free) {
    for (LinkedListNode* node = list->head; node != nullptr;) {
        LinkedListNode* next = node->next;
        auto* item = static_cast<T*>(node->item);
        if (item->state == disposeState) {
            LinkedList_Remove(list, item);
            free(item);
            return;
        }
        node = next;
    }
}

}  // namespace

// Clears the whole structure without freeing anything, so it must not run on a device whose lists
// are in use. The zeroed state is meaningful: a null sessionCursor gives the layer above the first
// turn, and a zero nextSessionWork and key window count as already expired.
int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* ownID,
                          const ComValue* networkID) {
    if (device == nullptr) return -1;
    memset(device, 0, sizeof(*device));
    device->transport = transport;
    if (ownID != nullptr && ownID->type != ComValue_Type_NONE) {
        device->ownID = *ownID;
    } else {
        uuid u;
        uuid_Generate(&u);
        device->ownID.type = ComValue_Type_UUID;
        device->ownID.size = 16;
        memcpy(device->ownID.value.uuid, u.bytes, 16);
    }
    if (networkID != nullptr) device->networkID = *networkID;
    LinkedList_Initialize(&device->sessions);
    LinkedList_Initialize(&device->receivers);
    LinkedList_Initialize(&device->senders);
    return 0;
}

// The caller owns the result and gives it back through wComDevice_DisposePtr. The pointer behind
// out is written on success alone, so after an error it keeps its old value.
int wComDevice_InitializePtr(wComTransport* transport, const ComValue* ownID, const ComValue* networkID,
                             wComDevice** out) {
    if (out == nullptr) return -1;
    auto* device = static_cast<wComDevice*>(WAllocator_Alloc(sizeof(wComDevice)));
    if (device == nullptr) return -1;
    if (wComDevice_Initialize(device, transport, ownID, networkID) != 0) {
        WAllocator_Free(device);
        return -2;
    }
    *out = device;
    return 0;
}

// Messages created earlier keep the network they were stamped with; wComDevice_SendMessage renews
// src but not network. The sessions' keepAliveTime is set back to zero along with the change.
void wComDevice_SetNetworkID(wComDevice* device, const ComValue* networkID) {
    if (device == nullptr || networkID == nullptr) return;
    device->networkID = *networkID;
    for (LinkedListNode* node = device->sessions.head; node != nullptr; node = node->next)
        static_cast<wComSession*>(node->item)->keepAliveTime = 0;
}

// One round is the layer above followed by the sessions in list order, continued over several
// calls. With sessions A and B that all have something to send, the calls yield above, A, B, above
// again. Sessions with nothing are skipped within a call, so one busy session cannot keep the
// others from their turn.
int wComDevice_NextMessage(wComDevice* device, ComMessage* out, u64 nowMS) {
    if (device == nullptr || out == nullptr) return 0;
    if (device->sessionCursor == nullptr) {
        // The cursor is set before the layer above is asked, so the next call goes on with the
        // first session whether or not that layer had a message. When it had none this call
        // returns 0, even if a session is waiting.
        device->sessionCursor = device->sessions.head;
        if (device->funcOut.NextMessage != nullptr &&
            device->funcOut.NextMessage(device->funcOut.context, out, nowMS) == 1) {
            Stamp(device, out);
            return 1;
        }
        return 0;
    }
    while (device->sessionCursor != nullptr) {
        auto* session = static_cast<wComSession*>(device->sessionCursor->item);
        // Moved on before the session runs: a message returned below ends the call, and the next
        // one must start at the following session. If the session gets removed while it runs,
        // wComDevice_RemoveSession nulls the cursor and the loop ends.
        device->sessionCursor = device->sessionCursor->next;
        if (wComSession_NextMessage(session, out, nowMS) == 1) {
            Stamp(device, out);
            return 1;
        }
    }
    return 0;
}

// Sessions are worked at most once per wComDevice_SessionWorkMS, transfers on each call. Sessions
// go first, so a transfer they start is already worked in the same call.
void wComDevice_Work(wComDevice* device, u64 nowMS) {
    if (device == nullptr) return;
    if (nowMS >= device->nextSessionWork) {
        device->nextSessionWork = nowMS + wComDevice_SessionWorkMS;
        for (LinkedListNode* node = device->sessions.head; node != nullptr;) {
            LinkedListNode* next = node->next;
            auto* session = static_cast<wComSession*>(node->item);
            // Sessions marked for disposal are left to the second loop, because their removal
            // could free the next node saved here.
            if (session->dispose == 0) wComSession_Work(session, nowMS);
            node = next;
        }
        // A disposal takes the session's own spawns out of this list too, so
        // no saved next node survives it: start again after each one.
        for (LinkedListNode* node = device->sessions.head; node != nullptr;) {
            auto* session = static_cast<wComSession*>(node->item);
            if (session->dispose == 0) {
                node = node->next;
                continue;
            }
            // This call has to take the session out of the list. The loop starts again from the
            // head and ends only when no listed session is marked, so one that stayed would be
            // worked endlessly.
            wComSession_Work(session, nowMS);
            node = device->sessions.head;
        }
    }
    for (LinkedListNode* node = device->receivers.head; node != nullptr;) {
        LinkedListNode* next = node->next;
        wComSegmentReceiver_Work(static_cast<wComSegmentReceiver*>(node->item), nowMS);
        node = next;
    }
    // Done after the walk, so no node is released while the loop still uses it. The lambda gets
    // its own copy of the pointer, and it is this copy that the dispose function can null.
    FreeFirstDisposed<wComSegmentReceiver>(&device->receivers, wComSegmentReceiver_State_Dispose,
                                           [](wComSegmentReceiver* r) { wComSegmentReceiver_DisposePtr(&r); });
    for (LinkedListNode* node = device->senders.head; node != nullptr;) {
        LinkedListNode* next = node->next;
        wComSegmentSender_Work(static_cast<wComSegmentSender*>(node->item), nowMS);
        node = next;
    }
    FreeFirstDisposed<wComSegmentSender>(&device->senders, wComSegmentSender_State_Dispose,
                                         [](wComSegmentSender* s) { wComSegmentSender_DisposePtr(&s); });
}

// The transport allocates the message; protocol, source and network are filled in here. Errors of
// the transport are passed on unchanged and leave out untouched.
int wComDevice_CreateMessage(wComDevice* device, u32 type, int bodySize, ComMessage** out) {
    if (device == nullptr || device->transport == nullptr) return -2;
    ComMessage* message = nullptr;
    const int rc = wComTransport_CreateMessage(device->transport, type, bodySize, &message);
    if (rc != 0) return rc;
    message->proto = ComMessage_ProtoType_WCOM;
    Stamp(device, message);
    if (out != nullptr) *out = message;
    return 0;
}

// Nothing is stamped here; wComDevice_SendMessage sets src when the response goes out.
int wComDevice_CreateResponseMessage(wComDevice* device, int bodySize, const ComMessage* request, ComMessage** out) {
    if (device == nullptr || device->transport == nullptr) return -2;
    return wComTransport_CreateReponseMessage(device->transport, bodySize, request, out);
}

void wComDevice_DestroyMessage(wComDevice* device, ComMessage* message) {
    if (device == nullptr || device->transport == nullptr) return;
    wComTransport_DestroyMessage(device->transport, message);
}

// Bodies up to the transport's maximum less the margin go whole. With a maximum of 1000, 988 bytes
// are sent in one piece and 989 in segments. On the whole path the transport takes over timeout
// and tries; on the segmented path they are written into the message here.
int wComDevice_SendMessage(wComDevice* device, ComMessage* message, u64 timeoutMS, int tries) {
    if (device == nullptr || device->transport == nullptr) return -2;
    if (message == nullptr || message->state != ComMessage_State_INIT) return 1;
    // Set again although wComDevice_CreateMessage stamps it, because responses reach this point
    // without having been stamped.
    message->src = device->ownID;
    const int maximum = wComTransport_GetMaxSize(device->transport, message) - wComDevice_SegmentMargin;
    // A maximum of zero or less leaves no room for segments, so the transport gets the whole body
    // and decides. This test must stay first: cast to u32, a maximum of -2 would become a huge
    // limit.
    if (maximum <= 0 || message->buffer.length <= static_cast<u32>(maximum)) {
        const int rc = wComTransport_SendMessage(device->transport, message, timeoutMS, tries);
        if (rc != 0) {
            wrintf("wComTransport_SendMessage: %i\r\n", rc);
            return -3;
        }
        return 0;
    }
    // The receiving side tells transfers apart by segment ID and source, so a transfer without a
    // source could not be matched.
    if (device->ownID.type == ComValue_Type_NONE) return 2;
    if (message->dst.type == ComValue_Type_NONE) {
        wrintf("No segmented broadcast!\r\n");
        return 3;
    }
    if (message->type == ComMessage_Type_UnAck) message->type = ComMessage_Type_Ack;
    if (timeoutMS < wComTransport_MinTimeoutMS) timeoutMS = wComTransport_MinTimeoutMS;
    if (tries < 2) tries = 0;
    // wComTransport_SendMessage is not called for the large message, so its timing and retry
    // fields are started here, before the sender gets to see it.
    message->time = SystemMonotonicMS();
    message->timeout = timeoutMS;
    message->tries = tries;
    message->retry = 0;
    if (wComDevice_CreateSenderSegment(device, nullptr, message, nullptr) != 0) return -1;
    return 0;
}

// The order matters. Service requests are answered first and still go on to the sessions, segment
// steps never reach a session, and the first matching session ends the search. The layer above
// sees what is left, except service messages.
int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, u64 nowMS) {
    if (device == nullptr || message == nullptr) return 0;
    if (message->type == ComMessage_Type_ServiceRequest) {
        if (IsMethod(message, "Discover")) {
            AnswerDiscover(device, message);
        } else if (IsMethod(message, "Sign")) {
            // AnswerSign consumes the body. Without putting the position back, a session that also
            // handles this request would start reading behind the challenge.
            const u32 readAddress = static_cast<u32>(Buffer_GetReadAddress(&message->buffer));
            const int stop = AnswerSign(device, message, nowMS);
            Buffer_SetReadAddress(&message->buffer, readAddress);
            if (stop) return 0;
        }
    }
    // A reassembled message is delivered by a receiver: it is never a step itself.
    if (message->type == ComMessage_Type_SegmentRequest && !message->reassembled) {
        // An open transfer is looked up before a new one is created, so a repeated or later step
        // joins its transfer and does not start a second one.
        wComSegmentReceiver* receiver = nullptr;
        if (wComDevice_GetReceiverSegment(device, message, &receiver) == 0 ||
            wComDevice_CreateReceiverSegment(device, message, &receiver) == 0)
            return wComSegmentReceiver_MessageReceived(receiver, message, nowMS);
        // A step of no open transfer, or one refused: it is no message for the sessions.
        wrintf("wComDevice_MessageReceived: segment step without a transfer dropped\r\n");
        // Reported as taken although it was dropped, so the caller does not treat the step as an
        // unrouted message.
        return 1;
    }
    // An encrypted message also fits a session that has no channel of its own, as long as the
    // function matches. Unencrypted messages need an equal channel.
    const int encrypted = message->cryptography.AES_Encrypted != 0;
    for (LinkedListNode* node = device->sessions.head; node != nullptr; node = node->next) {
        auto* session = static_cast<wComSession*>(node->item);
        if (!Equal(&session->function, &message->function)) continue;
        if (Equal(&session->channel, &message->channel) ||
            (encrypted && session->channel.type == ComValue_Type_NONE)) {
            wComSession_MessageReceived(session, message, nowMS);
            // Returning at once gives the message to a single session and leaves the node alone
            // after the session ran, when the list may have changed.
            return 1;
        }
    }
    if (IsServiceType(message->type)) return 0;
    if (device->funcOut.MessageReceived == nullptr) return 0;
    return device->funcOut.MessageReceived(device->funcOut.context, message, nowMS);
}

// Sessions are appended, so when two have the same function and channel the older one gets the
// messages. The list keeps a plain pointer; the creator ends the session with
// wComDevice_DestroySession.
int wComDevice_CreateSession(wComDevice* device, const char* sessionUUIDText, const ComValue* function,
                             const ComValue* channel, const ComValue* remote, wComSession** out) {
    if (device == nullptr) return -1;
    wComSession* session = nullptr;
    if (wComSession_InitializePtr(device, sessionUUIDText, function, channel, remote, &session) != 0) return -1;
    if (LinkedList_AddLast(&device->sessions, session) != 0) {
        wComSession_Dispose(session);
        return -2;
    }
    if (out != nullptr) *out = session;
    return 0;
}

// A null UUID text matches any session, but a null function, channel or remote does not: it asks
// for a session where that value is NONE. Text that is no valid UUID gives 1, the same as not
// found.
int wComDevice_GetSession(wComDevice* device, const char* sessionUUIDText, const ComValue* function,
                          const ComValue* channel, const ComValue* remote, wComSession** out) {
    if (device == nullptr) return 1;
    ComValue none;
    ComValue_Clear(&none);
    uuid wanted;
    if (sessionUUIDText != nullptr && uuid_Parse(&wanted, sessionUUIDText) != 0) return 1;
    for (LinkedListNode* node = device->sessions.head; node != nullptr; node = node->next) {
        auto* session = static_cast<wComSession*>(node->item);
        if (sessionUUIDText != nullptr && memcmp(session->sessionUUID.bytes, wanted.bytes, 16) != 0) continue;
        if (!Equal(&session->function, function != nullptr ? function : &none)) continue;
        if (!Equal(&session->channel, channel != nullptr ? channel : &none)) continue;
        if (!Equal(&session->remoteID, remote != nullptr ? remote : &none)) continue;
        if (out != nullptr) *out = session;
        return 0;
    }
    return 1;
}

// Unlinks the session without disposing of it.
void wComDevice_RemoveSession(wComDevice* device, wComSession* session) {
    wrintf("wComDevice_RemoveSession(%p)\r\n", static_cast<void*>(session));
    if (device == nullptr) return;
    LinkedList_Remove(&device->sessions, session);
    // The cursor may stand on the node just removed. Dropping it ends the current round early, and
    // the next wComDevice_NextMessage begins with the layer above.
    device->sessionCursor = nullptr;
}

// Unlinked before it is disposed of, so routing cannot find a half-destroyed session. With a null
// device the session is still disposed of.
void wComDevice_DestroySession(wComDevice* device, wComSession* session) {
    wrintf("wComDevice_DestroySession(%p)\r\n", static_cast<void*>(session));
    wComDevice_RemoveSession(device, session);
    if (session != nullptr) wComSession_Dispose(session);
}

int wComDevice_CreateReceiverSegment(wComDevice* device, const ComMessage* first, wComSegmentReceiver** out) {
    if (device == nullptr || first == nullptr) return -1;
    // Asked before the list is trimmed, so a source that gets no slot cannot push out finished
    // transfers of others.
    if (wComSegmentReceiver_SlotFree(device, &first->src) != 0) return -1;
    // Receivers are appended, so the first finished one found is the oldest. With 32 finished, one
    // pass frees it, the next counts 31 and leaves the loop, and the new transfer can be added.
    // Transfers in other states are neither counted nor freed.
    for (;;) {
        int finished = 0;
        wComSegmentReceiver* oldest = nullptr;
        for (LinkedListNode* node = device->receivers.head; node != nullptr; node = node->next) {
            auto* r = static_cast<wComSegmentReceiver*>(node->item);
            if (r->state != wComSegmentReceiver_State_Done) continue;
            if (oldest == nullptr) oldest = r;
            finished++;
        }
        if (finished < kMaxFinishedReceivers || oldest == nullptr) break;
        LinkedList_Remove(&device->receivers, oldest);
        wComSegmentReceiver_DisposePtr(&oldest);
    }
    wComSegmentReceiver* receiver = nullptr;
    if (wComSegmentReceiver_InitializePtr(device, first, &receiver) != 0) return -1;
    if (LinkedList_AddLast(&device->receivers, receiver) != 0) {
        wComSegmentReceiver_DisposePtr(&receiver);
        return -2;
    }
    if (out != nullptr) *out = receiver;
    return 0;
}

// Both the ID and the source must match, because two peers may pick the same segment ID
// independently. Receivers that wComSegmentReceiver_Accepted rejects are passed over, even when
// both values fit.
int wComDevice_GetReceiverSegment(wComDevice* device, const ComMessage* message, wComSegmentReceiver** out) {
    if (device == nullptr || message == nullptr) return 1;
    for (LinkedListNode* node = device->receivers.head; node != nullptr; node = node->next) {
        auto* receiver = static_cast<wComSegmentReceiver*>(node->item);
        if (!wComSegmentReceiver_Accepted(receiver)) continue;
        if (Equal(&receiver->segmentID, &message->segment.id) && Equal(&receiver->source, &message->src)) {
            if (out != nullptr) *out = receiver;
            return 0;
        }
    }
    return 1;
}

// A null segmentID takes the next one from the transport. The device owns the sender and frees it
// in wComDevice_Work or wComDevice_Cleanup; the large message is only pointed at.
int wComDevice_CreateSenderSegment(wComDevice* device, const ComValue* segmentID, ComMessage* large,
                                   wComSegmentSender** out) {
    if (device == nullptr || device->transport == nullptr) return -2;
    ComValue id;
    if (segmentID != nullptr) id = *segmentID;
    else wComTransport_GetNextSegmentID(device->transport, &id);
    // Remembered because setting up the sender changes the state of the large message, and a
    // caller may destroy or resend it only if it is back in its old state after a failure.
    const u32 previousState = large != nullptr ? large->state : 0;
    wComSegmentSender* sender = nullptr;
    if (wComSegmentSender_InitializePtr(device, &id, large, &sender) != 0) return -1;
    if (LinkedList_AddLast(&device->senders, sender) != 0) {
        if (large != nullptr) large->state = previousState;  // not left SEGMENTED without a sender
        wComSegmentSender_DisposePtr(&sender);
        return -2;
    }
    if (out != nullptr) *out = sender;
    return 0;
}

// The ID alone is enough here, since the listed senders all belong to this device.
int wComDevice_GetSenderSegment(wComDevice* device, const ComValue* segmentID, wComSegmentSender** out) {
    if (device == nullptr || segmentID == nullptr) return 1;
    for (LinkedListNode* node = device->senders.head; node != nullptr; node = node->next) {
        auto* sender = static_cast<wComSegmentSender*>(node->item);
        if (Equal(&sender->segmentID, segmentID)) {
            if (out != nullptr) *out = sender;
            return 0;
        }
    }
    return 1;
}

// Counts in fixed windows that open with the first request after the previous one ended. With one
// operation per source and two per device: at 5000 A gets 1 and the window runs to 6000, at 5200 A
// gets 0, at 5300 B gets 1, at 5400 C gets 0 because the device's two are spent. At 6000 counting
// starts anew.
int wComDevice_TakeKeyOperation(wComDevice* device, const ComValue* src, u64 nowMS) {
    if (device == nullptr || src == nullptr) return 0;
    wComDevice_KeyBudget* b = &device->keyBudget;
    if (nowMS >= b->windowEnd) {
        b->windowEnd = nowMS + wComDevice_KeyOpsWindowMS;
        b->total = 0;
        b->sources = 0;
        b->refusalLogged = 0;
    }
    // Ends equal to sources when this src has no entry in the current window yet.
    int index = 0;
    while (index < b->sources && !Equal(&b->source[index], src)) index++;
    // Every operation of this second has an entry, so the table cannot run out
    // before the device's bound does.
    if (b->total >= wComDevice_KeyOpsPerDevice ||
        (index < b->sources && b->count[index] >= wComDevice_KeyOpsPerSource)) {
        // One line per window, so a flood of refused requests does not become a flood of log
        // output.
        if (b->refusalLogged == 0) {
            wrintf("wComDevice_TakeKeyOperation: private-key operations over their bound, refused for %s\r\n",
                   ComValue_ToString(src));
            b->refusalLogged = 1;
        }
        return 0;
    }
    if (index == b->sources) {
        b->source[index] = *src;
        // Opening a window resets only the number of entries, so the slot may still hold a count
        // from an earlier window.
        b->count[index] = 0;
        b->sources++;
    }
    b->count[index]++;
    b->total++;
    b->operations++;
    return 1;
}

// A callback with this userData can be held in three places: a sender, a receiver or the
// transport's queue. All three are cleared, so the owner can release userData afterwards.
void wComDevice_RemoveCallbacks(wComDevice* device, void* userData) {
    if (device == nullptr) return;
    for (LinkedListNode* node = device->senders.head; node != nullptr; node = node->next)
        wComSegmentSender_RemoveCallbacks(static_cast<wComSegmentSender*>(node->item), userData);
    for (LinkedListNode* node = device->receivers.head; node != nullptr; node = node->next)
        wComSegmentReceiver_RemoveCallbacks(static_cast<wComSegmentReceiver*>(node->item), userData);
    if (device->transport != nullptr) wComTransport_RemoveCallbacks(device->transport, userData);
}

// The walks do not stop at the first hit, so no second pointer to the released message is left
// behind. Code that uses these fields has to expect null, as wComDevice_Cleanup does.
void wComDevice_MessageReleased(wComDevice* device, const ComMessage* message) {
    if (device == nullptr || message == nullptr) return;
    for (LinkedListNode* node = device->senders.head; node != nullptr; node = node->next) {
        auto* sender = static_cast<wComSegmentSender*>(node->item);
        if (sender->large == message) sender->large = nullptr;
    }
    for (LinkedListNode* node = device->receivers.head; node != nullptr; node = node->next) {
        auto* receiver = static_cast<wComSegmentReceiver*>(node->item);
        if (receiver->pendingRequest == message) receiver->pendingRequest = nullptr;
        if (receiver->lastAnswer == message) receiver->lastAnswer = nullptr;
    }
}

// Sets a flag and changes nothing else; the sender stays listed until wComDevice_Work finds it in
// the Dispose state.
void wComDevice_SegmentedAnswered(wComDevice* device, const ComMessage* message) {
    if (device == nullptr || message == nullptr) return;
    for (LinkedListNode* node = device->senders.head; node != nullptr; node = node->next) {
        auto* sender = static_cast<wComSegmentSender*>(node->item);
        if (sender->large == message) sender->answered = 1;
    }
}

// Frees nothing, so it may be called while one of the device's lists is being walked.
void wComDevice_Dispose(wComDevice* device) {
    if (device != nullptr) device->removeFlag = 1;
}

void wComDevice_Cleanup(wComDevice* device) {
    if (device == nullptr) return;
    wrintf("wComDevice_Dispose(%p): %s\r\n", static_cast<void*>(device), ComValue_ToString(&device->ownID));
    // Sessions outlive the device because it does not own them. With a null device their later
    // calls into these functions return early and do not reach freed memory. This has to happen
    // while the list nodes still exist.
    for (LinkedListNode* node = device->sessions.head; node != nullptr; node = node->next)
        static_cast<wComSession*>(node->item)->device = nullptr;
    LinkedList_Dispose(&device->sessions);
    device->sessionCursor = nullptr;
    while (device->receivers.count > 0) {
        auto* receiver = static_cast<wComSegmentReceiver*>(LinkedList_RemoveFirst(&device->receivers));
        // Ends the loop should the count and the nodes ever disagree.
        if (receiver == nullptr) break;
        wComSegmentReceiver_DisposePtr(&receiver);
    }
    while (device->senders.count > 0) {
        auto* sender = static_cast<wComSegmentSender*>(LinkedList_RemoveFirst(&device->senders));
        if (sender == nullptr) break;
        // Its steps stay queued a little longer: they must not call back into freed memory,
        // and its large message must not wait SEGMENTED for a sender that is gone.
        if (device->transport != nullptr) wComTransport_RemoveCallbacks(device->transport, sender);
        if (sender->large != nullptr && sender->large->state == ComMessage_State_SEGMENTED)
            sender->large->state = ComMessage_State_REMOVE;
        wComSegmentSender_DisposePtr(&sender);
    }
    LinkedList_Dispose(&device->receivers);
    LinkedList_Dispose(&device->senders);
    // The request for removal has been carried out. The structure itself stays allocated, since it
    // may be embedded elsewhere; wComDevice_DisposePtr frees it.
    device->removeFlag = 0;
}

// Nulls the caller's pointer, so a second call does nothing. Other copies of the pointer become
// invalid.
void wComDevice_DisposePtr(wComDevice** device) {
    if (device == nullptr || *device == nullptr) return;
    wComDevice_Cleanup(*device);
    WAllocator_Free(*device);
    *device = nullptr;
}
