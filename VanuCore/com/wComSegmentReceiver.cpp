/*
 * Takes the steps of one incoming segmented transfer, sorts them into Request, Transfer and
 * Confirm by address and size, and sends answer codes back. A Request is checked against limits
 * and budgets and creates the reassembly, Transfers fill it in order, and a complete Confirm hands
 * it to the transport. Budgets and slots are counted by walking the receivers listed on the
 * device. Work has to be called repeatedly, since it turns a passed deadline or an error into
 * Remove and then Dispose.
 */
#include "VanuCore/com/wComSegmentReceiver.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSegmentSender.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/wrintf.h"

// Indexed by the state value, so the order must follow the enum: state 3 gives "Done".
const char* const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_Count] = {
    "Initiated", "Requested", "Receiving", "Done", "Timeout", "Error", "Remove", "Dispose"};

namespace {

// The message type does not tell the steps apart, since the sender creates each one as a
// SegmentRequest.
enum StepKind { Step_Ignored, Step_Request, Step_Transfer, Step_Confirm };

// Address carries the chunk offset plus one, which keeps address 0 free to mark a Request. For a
// 500 byte body, address 0 with size 500 is the Request, address 1 with size 0 the first chunk,
// and address 1 with size 500 the Confirm. Both zero, as an empty body would give, is ignored.
StepKind Classify(const ComMessage* step) {
    const u32 address = step->segment.address;
    const u32 size = step->segment.size;
    if (address == 0 && size > 0) return Step_Request;
    if (address > 0 && size == 0) return Step_Transfer;
    if (address > 0 && size > 0) return Step_Confirm;
    return Step_Ignored;
}

// A reassembled segment kind would be a step of the very transfer that carried it.
int IsSegmentKind(u32 type) {
    return type == ComMessage_Type_SegmentRequest || type == ComMessage_Type_SegmentResponse ||
           type == ComMessage_Type_ConfirmSegmentResponse;
}

const char* StateName(u32 state) {
    return state < static_cast<u32>(wComSegmentReceiver_State_Count) ? wComSegmentReceiver_State_PRI[state]
                                                                     : "Unknown";
}

struct AnswerTexts {
    const char* createFailed;
    const char* queueFailed;
};

const AnswerTexts kRequestTexts = {
    "Failed to initialize wComSegment. Failed to create response message!\r\n",
    "Failed to initialize wComSegment. Failed to add response message to queue!\r\n"};
const AnswerTexts kTransferTexts = {
    "Failed to initialize wComSegment. Failed to create SegmentTransfer response message!\r\n",
    "Failed to initialize wComSegment. Failed to add SegmentTransfer response message to queue!\r\n"};
const AnswerTexts kConfirmTexts = {
    "Failed to initialize wComSegment. Failed to create confirm message!\r\n",
    "Failed to initialize wComSegment. Failed to add confirm message to queue!\r\n"};

// Sends the answer bytes: 1 queued, -2 not created, -3 not queued.
int Answer(wComSegmentReceiver* receiver, const ComMessage* step, const u8* bytes, u32 n, const AnswerTexts& texts) {
    ComMessage* answer = nullptr;
    if (wComDevice_CreateResponseMessage(receiver->device, static_cast<int>(n), step, &answer) != 0) {
        wrintf("%s", texts.createFailed);
        return -2;
    }
    // Until the queue takes the message it is still ours, so a failed append or send destroys it
    // here. The short circuit also keeps a half-filled answer from being sent.
    if (Buffer_AddBuffer(&answer->buffer, bytes, n) != 0 ||
        wComTransport_SendMessage(receiver->device->transport, answer, wComDevice_AnswerTimeoutMS, 1) != 0) {
        wComDevice_DestroyMessage(receiver->device, answer);
        wrintf("%s", texts.queueFailed);
        return -3;
    }
    // The older answer goes only once the new one is queued, so a failure above leaves it in
    // place.
    if (receiver->lastAnswer != nullptr) wComDevice_DestroyMessage(receiver->device, receiver->lastAnswer);
    receiver->lastAnswer = answer;
    return 1;
}

// Starts the wait for the next step afresh. With touchPending the request that a segmented
// Response answers gets a new time as well, so that it does not age while its answer is still
// arriving.
void Renew(wComSegmentReceiver* receiver, u64 nowMS, int touchPending) {
    receiver->deadline = nowMS + receiver->timeout;
    if (touchPending && receiver->pendingRequest != nullptr) receiver->pendingRequest->time = nowMS;
}

// Undoes an accepted Request whose pending request was not found. With reassembly null again,
// wComSegmentReceiver_Accepted returns 0 and the announced bytes no longer count against the
// budgets.
void Refuse(wComSegmentReceiver* receiver) {
    ComMessage_DisposePtr(&receiver->reassembly);
    receiver->pendingRequest = nullptr;
}

// Bytes the open transfers on the device hold against the budgets, of one source or of all.
u64 HeldBytes(const wComDevice* device, const ComValue* source) {
    u64 total = 0;
    for (LinkedListNode* node = device->receivers.head; node != nullptr; node = node->next) {
        auto* r = static_cast<const wComSegmentReceiver*>(node->item);
        if (source == nullptr || ComValue_Compare(&r->source, source) == 0) total += wComSegmentReceiver_AccountedBytes(r);
    }
    return total;
}

// 0 when a transfer of this size fits, else the reason it is denied.
u8 DenialReason(const wComSegmentReceiver* receiver, u32 size) {
    if (size > wComSegmentReceiver_MaxSize) {
        wrintf("wComSegmentReceiver: announced size %u above %u refused\r\n", size, wComSegmentReceiver_MaxSize);
        return wComSegmentSender_DeniedReason_TooLarge;
    }
    // This receiver has no reassembly yet and adds nothing to either sum. Announced sizes are
    // counted, not the bytes allocated so far, because an accepted transfer may still grow to its
    // full size.
    const u64 device = HeldBytes(receiver->device, nullptr);
    const u64 source = HeldBytes(receiver->device, &receiver->source);
    // With 6 MiB held on the device, a Request for 3 MiB gives 9 against 8 and is denied. A source
    // holding 3 MiB is denied 2 MiB more, since 5 is above its 4. An exact fit passes.
    if (device + size > wComSegmentReceiver_DeviceBudget || source + size > wComSegmentReceiver_SourceBudget) {
        wrintf("wComSegmentReceiver: %u bytes do not fit the segment budget (%llu held, %llu by this source)\r\n",
               size, static_cast<unsigned long long>(device), static_cast<unsigned long long>(source));
        return wComSegmentSender_DeniedReason_OutOfMemory;
    }
    return 0;
}

// A reassembly with room for the first chunks; its body grows as chunks arrive.
int CreateReassembly(wComSegmentReceiver* receiver, u8 type, u32 size) {
    constexpr u32 kFirstBody = 512;
    if (ComMessage_InitializePtr(type, 0, &receiver->reassembly) != 0) {
        receiver->reassembly = nullptr;
        return -1;
    }
    Buffer* body = &receiver->reassembly->buffer;
    if (Buffer_Allocate(body, size < kFirstBody ? size : kFirstBody, 1) != 0) {
        ComMessage_DisposePtr(&receiver->reassembly);
        return -1;
    }
    Buffer_SetExandSize(body, 1);  // the receiver chooses each size, never past the announced one
    return 0;
}

// Room for a chunk ending at end: doubles the body, never past the announced size. 0, -1.
int MakeRoom(wComSegmentReceiver* receiver, u64 end) {
    // With 2000 bytes announced and a capacity of 512, a chunk ending at 600 grows the body to
    // 1024; one ending at 1100 asks for 2048 and gets 2000. OnTransfer has already refused an end
    // past the announced size, so the cap cannot fall below end.
    Buffer* body = &receiver->reassembly->buffer;
    if (end <= body->capacity) return 0;
    u64 target = 2 * static_cast<u64>(body->capacity);
    if (target < end) target = end;
    if (target > receiver->announced) target = receiver->announced;
    return Buffer_ExpandTo(body, static_cast<u32>(target)) == 0 ? 0 : -1;
}

// Copies the step header into the reassembly, as a step copies the large message.
void CopyHeader(ComMessage* reassembly, const ComMessage* step) {
    const u32 type = reassembly->type;
    ComMessage_Set(reassembly, step);
    reassembly->type = type;
}

int OnRequest(wComSegmentReceiver* receiver, ComMessage* step, u64 nowMS) {
    u8 version = 0;
    u8 type = 0;
    ComValue largeID;
    ComValue_Clear(&largeID);
    u32 timeout = 0;
    Buffer* body = &step->buffer;
    // Each read runs only if the one before it succeeded, so hasTimeout alone proves that the
    // whole body was there.
    const int hasVersion = Buffer_ReadUInt8(body, &version) == 0;
    const int hasType = hasVersion && Buffer_ReadUInt8(body, &type) == 0;
    const int hasID = hasType && Buffer_ReadComValue(body, &largeID) == 0;
    const int hasTimeout = hasID && Buffer_ReadUInt32(body, &timeout) == 0;

    if (receiver->delivered) {
        // A finished transfer only lingers to answer a repeated Confirm; a Request
        // under its id (a peer that started counting again) opens a new one, if
        // there is a slot for it.
        if (wComSegmentReceiver_SlotFree(receiver->device, &receiver->source) != 0) return 1;
        // A Request without a free slot has returned above, unanswered. The reassembly is already
        // null here, because OnConfirm takes it out before it sets delivered, so the code below
        // treats this as a first Request.
        receiver->delivered = 0;
        receiver->received = 0;
        receiver->announced = 0;
        receiver->state = wComSegmentReceiver_State_Initiated;
    }
    if (receiver->reassembly != nullptr) {
        // The answer to the first Request may have been lost: the same Request
        // again is answered again; anything else under this segment id is refused.
        const int same = hasTimeout && version == wComSegment_Version && type == receiver->requestType &&
                         ComValue_Compare(&largeID, &receiver->requestID) == 0 &&
                         step->segment.size == receiver->announced;
        // The sender reads 0, 0 as accepted and moves on to Transfer, while AlreadyOpen sends it
        // back to Request after a pause. The bytes received so far are untouched in both cases.
        const u8 again[2] = {wComSegmentReceiver_Request_Accepted, 0};
        const u8 open[1] = {wComSegmentReceiver_Request_AlreadyOpen};
        const int rc = same ? Answer(receiver, step, again, 2, kRequestTexts)
                            : Answer(receiver, step, open, 1, kRequestTexts);
        if (rc == 1) Renew(receiver, nowMS, 1);
        return rc;
    }

    // The first test that fails decides the code. A body cut short after a valid type is reported
    // as NoVersion too, the same code as an empty one.
    u8 code = wComSegmentReceiver_Request_Accepted;
    if (!hasVersion) code = wComSegmentReceiver_Request_NoVersion;
    else if (version != wComSegment_Version) code = wComSegmentReceiver_Request_BadVersion;
    else if (!hasType || type >= ComMessage_Type_Count || IsSegmentKind(type))
        code = wComSegmentReceiver_Request_BadType;
    else if (!hasTimeout) code = wComSegmentReceiver_Request_NoVersion;

    const u8 reason = code == 0 ? DenialReason(receiver, step->segment.size) : 0;
    if (reason != 0) {
        // A denial is not an error code: the sender reads 0 as understood, 1 as not allowed, and
        // then the reason.
        const u8 denied[3] = {0, 1, reason};
        const int rc = Answer(receiver, step, denied, 3, kRequestTexts);
        if (rc == 1) Renew(receiver, nowMS, 0);
        return rc;
    }
    if (code == 0 && CreateReassembly(receiver, type, step->segment.size) != 0)
        code = wComSegmentReceiver_Request_NoMemory;
    if (code == 0) {
        ComMessage* r = receiver->reassembly;
        // The id is set after the header copy, so that the reassembly ends up with the id of the
        // large message.
        CopyHeader(r, step);
        r->id = largeID;
        // The peer's time-out would hold the slot and its budget for up to 49 days.
        receiver->timeout = timeout < wComSegmentReceiver_MaxStepTimeoutMS ? timeout
                                                                           : wComSegmentReceiver_MaxStepTimeoutMS;
        receiver->announced = step->segment.size;
        receiver->received = 0;
        receiver->requestType = type;
        receiver->requestID = largeID;
        receiver->state = wComSegmentReceiver_State_Requested;
        // Only a segmented Response has a request waiting for it. If the transport does not find
        // that request, the transfer is refused at once instead of taking in chunks that nothing
        // waits for.
        if (type == ComMessage_Type_Response) {
            ComMessage* request = nullptr;
            if (wComTransport_GetRequestMessage(receiver->device->transport, r, &request) != 0) {
                Refuse(receiver);
                code = wComSegmentReceiver_Request_NotPending;
            } else {
                receiver->pendingRequest = request;
                ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, r, nowMS);
            }
        }
    }
    const u8 accepted[2] = {0, 0};
    const int rc = code == 0 ? Answer(receiver, step, accepted, 2, kRequestTexts)
                             : Answer(receiver, step, &code, 1, kRequestTexts);
    if (rc == 1) Renew(receiver, nowMS, 1);
    return rc;
}

int OnTransfer(wComSegmentReceiver* receiver, ComMessage* step, u64 nowMS) {
    if (!wComSegmentReceiver_Accepted(receiver)) {
        receiver->state = wComSegmentReceiver_State_Error;
        return 1;
    }
    // After delivery the receiver still counts as accepted, but its body is gone. A late chunk
    // ends here, logged and unanswered, before the reassembly is used.
    if (receiver->state != wComSegmentReceiver_State_Requested &&
        receiver->state != wComSegmentReceiver_State_Receiving) {
        wrintf("Warning! SegmentReceiver received transfer segment when Segment is in state: %s!\r\n",
               StateName(receiver->state));
        return 1;
    }
    receiver->state = wComSegmentReceiver_State_Receiving;
    u8 version = 0;
    u8 code = wComSegmentReceiver_Transfer_Written;
    u32 written = 0;
    if (Buffer_ReadUInt8(&step->buffer, &version) != 0) {
        code = wComSegmentReceiver_Transfer_NoVersion;
    } else if (version != wComSegment_Version) {
        code = wComSegmentReceiver_Transfer_BadVersion;
    } else {
        Buffer* body = &receiver->reassembly->buffer;
        // Address 401 means offset 400. With 400 of 1000 bytes received, a chunk of 300 there is
        // accepted and ends at 700, while address 501 would leave a gap and is refused. The sums
        // are 64 bit, so a large address cannot wrap around the checks.
        const u64 offset = static_cast<u64>(step->segment.address) - 1;
        const u64 n = step->buffer.unread;
        int rc = 0;
        // Chunks come in order (stop and wait); a repeated one rewrites what is there.
        if (offset > receiver->received || offset + n > receiver->announced || n == 0) {
            rc = -1;
        } else if (MakeRoom(receiver, offset + n) != 0) {
            rc = -2;
        } else {
            rc = Buffer_WriteBuffer(body, static_cast<u32>(offset), Buffer_GetReadPtr(&step->buffer),
                                    static_cast<u32>(n));
        }
        if (rc <= 0) {
            wrintf("Failed to write received segment into buffer! Errorocode: %i\r\n", rc);
            code = wComSegmentReceiver_Transfer_NotWritten;
        } else {
            written = static_cast<u32>(rc);
            const u64 end = offset + written;
            // A repeated chunk may end below what is already there, so received only grows:
            // rewriting the first 400 bytes when 700 have arrived leaves it at 700.
            if (end > receiver->received) receiver->received = static_cast<u32>(end);
            if (end > body->length) Buffer_ForwardWrite(body, static_cast<u32>(end - body->length));
        }
    }
    int rc = 0;
    if (code == 0) {
        u8 bytes[5] = {0, static_cast<u8>(written >> 24), static_cast<u8>(written >> 16), static_cast<u8>(written >> 8),
                       static_cast<u8>(written)};
        rc = Answer(receiver, step, bytes, 5, kTransferTexts);
    } else {
        rc = Answer(receiver, step, &code, 1, kTransferTexts);
    }
    // If the answer was not queued, the chunk is still in place and the deadline stays as it was.
    // The sender's repeat of that chunk is accepted, because its offset is not above received.
    if (rc == 1) {
        Renew(receiver, nowMS, 1);
        if (receiver->pendingRequest != nullptr)
            ComMessage_EventCallback(receiver->pendingRequest, ComMessage_Event_SEGMENTEDRESPONSE,
                                     receiver->reassembly, nowMS);
    }
    return rc;
}

int OnConfirm(wComSegmentReceiver* receiver, ComMessage* step, u64 nowMS) {
    if (!wComSegmentReceiver_Accepted(receiver)) {
        receiver->state = wComSegmentReceiver_State_Error;
        return 1;
    }
    u8 version = 0;
    u8 code = wComSegmentReceiver_Confirm_Delivered;
    if (Buffer_ReadUInt8(&step->buffer, &version) != 0) {
        code = wComSegmentReceiver_Confirm_NoVersion;
    } else if (version != wComSegment_Version) {
        code = wComSegmentReceiver_Confirm_BadVersion;
    } else if (receiver->delivered) {
        // Our answer was lost and the Confirm came again: answer, deliver nothing.
    } else if (receiver->received != receiver->announced || step->segment.size != receiver->announced ||
               (receiver->state != wComSegmentReceiver_State_Requested &&
                receiver->state != wComSegmentReceiver_State_Receiving)) {
        wrintf("wComSegmentReceiver: confirm with %u of %u bytes received\r\n", receiver->received,
               receiver->announced);
        code = wComSegmentReceiver_Confirm_Incomplete;
    } else {
        // The message leaves the receiver before it is handed on: whatever its
        // delivery does to this receiver, it cannot take the message away.
        ComMessage* whole = receiver->reassembly;
        receiver->reassembly = nullptr;
        Buffer_ResetRead(&whole->buffer);
        whole->state = ComMessage_State_RECEIVED;
        whole->time = nowMS;
        whole->reassembled = 1;
        // The flag, the state and the cleared pointers are set before the hand-over, so a Confirm
        // that reached this receiver during delivery would be answered and not delivered a second
        // time.
        receiver->delivered = 1;
        receiver->state = wComSegmentReceiver_State_Done;
        receiver->pendingRequest = nullptr;  // answered now, or left to its own time-out
        if (receiver->timeout > wComSegmentReceiver_DoneKeepMS) receiver->timeout = wComSegmentReceiver_DoneKeepMS;
        wComTransport_MessageReceived(receiver->device->transport, whole, nowMS);
        // The hand-over does not pass ownership: the message is disposed as soon as the
        // transport's receive path returns.
        ComMessage_DisposePtr(&whole);
    }
    const int rc = Answer(receiver, step, &code, 1, kConfirmTexts);
    // Only a delivered body renews the wait, which is now the time a repeated Confirm can still be
    // answered. Other codes let the old deadline run.
    if (rc == 1 && code == 0) Renew(receiver, nowMS, 0);
    return rc;
}

}  // namespace

// Accepts only a Request step, since without an announced size there is nothing to check chunks
// against. The step is not processed here; wComSegmentReceiver_MessageReceived must still get it
// to create the reassembly.
int wComSegmentReceiver_Initialize(wComSegmentReceiver* receiver, wComDevice* device, const ComMessage* first) {
    if (receiver == nullptr || first == nullptr || Classify(first) != Step_Request) return -1;
    memset(receiver, 0, sizeof(*receiver));
    receiver->device = device;
    receiver->source = first->src;
    receiver->segmentID = first->segment.id;
    receiver->timeout = wComSegmentReceiver_DefaultTimeoutMS;
    receiver->state = wComSegmentReceiver_State_Initiated;
    return 0;
}

int wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* first, wComSegmentReceiver** out) {
    if (out == nullptr) return -1;
    auto* receiver = static_cast<wComSegmentReceiver*>(WAllocator_Alloc(sizeof(wComSegmentReceiver)));
    if (receiver == nullptr) return -1;
    if (wComSegmentReceiver_Initialize(receiver, device, first) != 0) {
        WAllocator_Free(receiver);
        return -2;
    }
    *out = receiver;
    return 0;
}

int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* receiver, ComMessage* step, u64 nowMS) {
    if (receiver == nullptr || step == nullptr || receiver->device == nullptr ||
        receiver->device->transport == nullptr)
        return -2;
    switch (Classify(step)) {
        case Step_Request: return OnRequest(receiver, step, nowMS);
        case Step_Transfer: return OnTransfer(receiver, step, nowMS);
        case Step_Confirm: return OnConfirm(receiver, step, nowMS);
        default:
            if (!wComSegmentReceiver_Accepted(receiver)) receiver->state = wComSegmentReceiver_State_Error;
            return 1;
    }
}

// Moves the receiver on by one stage. A passed deadline sets Timeout, which the switch turns into
// Remove in the same call; the next call sets Dispose. Nothing is freed here, Dispose only marks
// the receiver.
void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, u64 nowMS) {
    if (receiver == nullptr) return;
    // The deadline test includes Done, which is how a finished receiver leaves. Remove and Dispose
    // are exempt, otherwise they would be set back to Timeout on each call.
    if (receiver->deadline == 0) {
        receiver->deadline = nowMS + receiver->timeout;
    } else if (nowMS >= receiver->deadline && receiver->state != wComSegmentReceiver_State_Remove &&
               receiver->state != wComSegmentReceiver_State_Dispose) {
        receiver->state = wComSegmentReceiver_State_Timeout;
    }
    receiver->previousState = receiver->state;
    switch (receiver->state) {
        case wComSegmentReceiver_State_Done:
            // Stays until its deadline so that a repeated Confirm is answered, not delivered again.
            break;
        case wComSegmentReceiver_State_Timeout:
        case wComSegmentReceiver_State_Error:
            receiver->state = wComSegmentReceiver_State_Remove;
            break;
        case wComSegmentReceiver_State_Remove:
            receiver->state = wComSegmentReceiver_State_Dispose;
            break;
        default:
            break;
    }
}

// A delivered receiver counts although its reassembly is gone, so that a repeated Confirm is
// answered in OnConfirm instead of setting Error.
int wComSegmentReceiver_Accepted(const wComSegmentReceiver* receiver) {
    return receiver != nullptr && (receiver->reassembly != nullptr || receiver->delivered) ? 1 : 0;
}

// Finished receivers are skipped, which also lets OnRequest reopen a Done receiver without
// counting it against itself. With 4 transfers open from one source its fifth is refused, while
// another source can still open one until the device holds 32.
int wComSegmentReceiver_SlotFree(const wComDevice* device, const ComValue* source) {
    if (device == nullptr || source == nullptr) return -1;
    int open = 0;
    int bySource = 0;
    for (LinkedListNode* node = device->receivers.head; node != nullptr; node = node->next) {
        auto* r = static_cast<const wComSegmentReceiver*>(node->item);
        if (r->state == wComSegmentReceiver_State_Done) continue;
        open++;
        if (ComValue_Compare(&r->source, source) == 0) bySource++;
    }
    if (open >= wComSegmentReceiver_MaxOpen) {
        wrintf("wComSegmentReceiver_SlotFree: %i transfers open, refused\r\n", open);
        return -1;
    }
    if (bySource >= wComSegmentReceiver_MaxOpenPerSource) {
        wrintf("wComSegmentReceiver_SlotFree: %i transfers open from %s, refused\r\n", bySource,
               ComValue_ToString(source));
        return -1;
    }
    return 0;
}

u32 wComSegmentReceiver_AccountedBytes(const wComSegmentReceiver* receiver) {
    return receiver != nullptr && receiver->reassembly != nullptr ? receiver->announced : 0;
}

void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* receiver, void* userData) {
    if (receiver != nullptr && receiver->pendingRequest != nullptr)
        ComMessage_RemoveCallback(receiver->pendingRequest, userData);
}

// pendingRequest is cleared and not disposed, because the receiver only borrows it.
void wComSegmentReceiver_Dispose(wComSegmentReceiver* receiver) {
    if (receiver == nullptr) return;
    ComMessage_DisposePtr(&receiver->reassembly);
    receiver->pendingRequest = nullptr;
}

void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver) {
    if (receiver == nullptr || *receiver == nullptr) return;
    wComSegmentReceiver_Dispose(*receiver);
    WAllocator_Free(*receiver);
    *receiver = nullptr;
}
