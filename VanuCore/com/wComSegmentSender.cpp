/*
 * Sends one large message as a chain of small steps: a Request that announces it, Transfers that
 * carry its chunks, and a Confirm that closes it. Work drives the state machine and queues at most
 * one step per call; the step's callback reads the answer and picks the next state. Queued steps
 * hold the sender as callback context, so it must outlive them, which the waiting count tracks. At
 * the end the large message goes back to the transport, to wait for its answer or to be removed.
 */
#include "VanuCore/com/wComSegmentSender.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/wrintf.h"

// The order must follow the state enum, as StateName uses the state as index.
const char* const wComSegmentSender_State_PRI[wComSegmentSender_State_Count] = {
    "Initiated", "Request", "Requesting", "Transfer", "Transfering", "Confirm",
    "Confirming", "Done", "Timeout", "Error", "Remove", "Dispose"};

const char* const wComSegmentSender_DeniedReason_PRI[wComSegmentSender_DeniedReason_Count] = {
    "NoReason", "OutOfMemory", "TooLarge", "UnSupported"};

namespace {

constexpr u64 kShortPauseMS = 100;
constexpr u64 kLongPauseMS = 1000;

const char* StateName(u32 state) {
    return state < static_cast<u32>(wComSegmentSender_State_Count) ? wComSegmentSender_State_PRI[state] : "Unknown";
}

u64 LargeTimeout(const wComSegmentSender* sender) { return sender->large != nullptr ? sender->large->timeout : 0; }

// Allows two time-outs of the large message on top of the base: a timeout of 3000 gives the base
// plus 6000 ms from now. It is set again after an accepted Request and after each accepted chunk,
// so a long transfer does not run out while it makes progress.
u64 Deadline(const wComSegmentSender* sender, u64 nowMS) {
    return nowMS + wComSegment_DeadlineBaseMS + 2 * LargeTimeout(sender);
}

wComTransport* TransportOf(wComSegmentSender* sender) {
    return sender->device != nullptr ? sender->device->transport : nullptr;
}

// Past the transfer's end a late answer changes nothing.
int Finished(const wComSegmentSender* sender) { return sender->state >= wComSegmentSender_State_Done; }

void Pause(wComSegmentSender* sender, u64 nowMS, u64 ms) { sender->pauseUntil = nowMS + ms; }

// The test keeps the count at zero when a step is released that was never counted, since QueueStep
// counts only after the transport took the step.
void StepReleased(wComSegmentSender* sender) {
    if (sender->waiting > 0) sender->waiting--;
}

// A step message carrying the large message's header, or null (pause set).
ComMessage* CreateStep(wComSegmentSender* sender, int bodySize, u64 nowMS) {
    // Without a device or transport no step is made, so code that runs after a successful
    // CreateStep can use TransportOf without a test.
    wComTransport* transport = TransportOf(sender);
    ComMessage* step = nullptr;
    if (transport == nullptr ||
        wComTransport_CreateMessage(transport, ComMessage_Type_SegmentRequest, bodySize, &step) != 0) {
        Pause(sender, nowMS, kShortPauseMS);
        return nullptr;
    }
    const ComMessage* large = sender->large;
    step->highSpeed = large->highSpeed;
    step->proto = large->proto;
    step->content = large->content;
    step->sequence = large->sequence;
    step->network = large->network;
    step->dst = large->dst;
    step->function = large->function;
    step->channel = large->channel;
    step->method = large->method;
    step->hops = large->hops;
    step->retry = large->retry;
    step->cryptography = large->cryptography;
    memcpy(step->signer, large->signer, sizeof(step->signer));
    // Source and segment id are the receiver's key for the transfer, so both must stay the same
    // from Request to Confirm.
    step->src = sender->device->ownID;
    step->segment.id = sender->segmentID;
    return step;
}

// A step that could not be built or queued goes back, logged, and the sender pauses.
void GiveBack(wComSegmentSender* sender, ComMessage* step, u64 nowMS) {
    // The state is left as it was, so the first Work after the pause builds the same step again.
    wrintf("wComSegmentSender error! State: %s", StateName(sender->state));
    wComTransport_DestroyMessage(TransportOf(sender), step);
    Pause(sender, nowMS, kLongPauseMS);
}

// 0 queued (waiting counted), else the step went back and a pause is set.
int QueueStep(wComSegmentSender* sender, ComMessage* step, ComMessage_Callback callback, u64 nowMS) {
    if (ComMessage_SetCallback(step, callback, sender) != 0 ||
        wComTransport_SendMessage(TransportOf(sender), step, sender->large->timeout, sender->large->tries) != 0) {
        GiveBack(sender, step, nowMS);
        return -1;
    }
    // Counted only once queued; the REMOVED event takes it off again. Work does not leave Remove
    // while the count is above zero, because the step still points to this sender.
    sender->waiting++;
    return 0;
}

void SendRequest(wComSegmentSender* sender, u64 nowMS) {
    ComMessage* step = CreateStep(sender, wComSegment_RequestBody, nowMS);
    if (step == nullptr) return;
    ComMessage* large = sender->large;
    // Address 0 with a size marks a Request for the receiver; the other two kinds use addresses
    // from 1.
    step->segment.address = 0;
    step->segment.size = large->buffer.length;
    // Tells the receiver how long to wait between steps: a timeout of 3000 gives 8000 ms, longer
    // than one time-out of a step here. The receiver caps the value at 60000.
    const u32 receiverTimeout = static_cast<u32>((large->timeout + 1000) * 2);
    if (Buffer_AddUInt8(&step->buffer, wComSegment_Version) != 0 ||
        Buffer_AddUInt8(&step->buffer, static_cast<u8>(large->type)) != 0 ||
        Buffer_AddComValue(&step->buffer, &large->id) != 0 ||
        Buffer_AddUInt32(&step->buffer, receiverTimeout) != 0) {
        GiveBack(sender, step, nowMS);
        return;
    }
    if (QueueStep(sender, step, wComSegmentSender_RequestCallback, nowMS) != 0) return;
    sender->state = wComSegmentSender_State_Requesting;
    ComMessage_EventCallback(large, ComMessage_Event_REQUESTING, step, nowMS);
}

void SendTransfer(wComSegmentSender* sender, u64 nowMS) {
    ComMessage* large = sender->large;
    // The read position marks what the receiver has confirmed, so with nothing unread only the
    // Confirm is left. It goes out on the next Work, not in this call.
    if (large->buffer.unread == 0) {
        sender->state = wComSegmentSender_State_Confirm;
        return;
    }
    ComMessage* step = CreateStep(sender, -1, nowMS);
    if (step == nullptr) return;
    // The read position is only looked at here; TransferCallback moves it after the answer. A
    // chunk that was lost is therefore sent again from the same place.
    const u32 offset = static_cast<u32>(Buffer_GetReadAddress(&large->buffer));
    step->segment.address = offset + 1;
    step->segment.size = 0;
    // One byte of the room goes to the version. With a maximum of 200, a body of 500 goes out as
    // 199, 199 and 102 bytes at addresses 1, 200 and 399.
    const int room = wComTransport_GetMaxSize(TransportOf(sender), step) - 1;
    if (room <= 0 || Buffer_AddUInt8(&step->buffer, wComSegment_Version) != 0) {
        GiveBack(sender, step, nowMS);
        return;
    }
    u32 chunk = large->buffer.unread;
    if (chunk > static_cast<u32>(room)) chunk = static_cast<u32>(room);
    if (Buffer_AddBuffer(&step->buffer, Buffer_GetReadPtr(&large->buffer), chunk) != 0) {
        GiveBack(sender, step, nowMS);
        return;
    }
    if (QueueStep(sender, step, wComSegmentSender_TransferCallback, nowMS) != 0) return;
    sender->chunk = chunk;
    sender->state = wComSegmentSender_State_Transfering;
    ComMessage_EventCallback(large, ComMessage_Event_TRANSFERING, step, nowMS);
}

void SendConfirm(wComSegmentSender* sender, u64 nowMS) {
    ComMessage* step = CreateStep(sender, 1, nowMS);
    if (step == nullptr) return;
    // Address and size both above zero mark the Confirm. The address is only a marker here, while
    // the receiver compares the size with the announced one.
    step->segment.address = 1;
    step->segment.size = sender->large->buffer.length;
    if (Buffer_AddUInt8(&step->buffer, wComSegment_Version) != 0) {
        GiveBack(sender, step, nowMS);
        return;
    }
    if (QueueStep(sender, step, wComSegmentSender_ConfirmCallback, nowMS) != 0) return;
    sender->state = wComSegmentSender_State_Confirming;
    ComMessage_EventCallback(sender->large, ComMessage_Event_TRANSFERING, step, nowMS);
}

// What a step callback does when its step failed or timed out: log, go back to
// the state that sends the step again, and pause.
struct StepFailure {
    const char* errorLine;
    const char* timeoutLine;
    u32 retryState;
    u64 pauseMS;
};

// The start every step callback shares: true when answer is a response to read;
// false when the event is handled here (released, finished, failed) or ignored.
bool StepAnswered(wComSegmentSender* sender, u32 event, const ComMessage* answer, const StepFailure& failure,
                  u64 nowMS) {
    // REMOVED has to be handled before the Finished test. In Remove the sender waits for exactly
    // these events; if they were dropped there, the count would not reach zero and the large
    // message would not be handed back.
    if (event == ComMessage_Event_REMOVED) {
        StepReleased(sender);
        return false;
    }
    if (Finished(sender)) return false;
    // A failed step does not end the transfer. It is sent again from retryState until the
    // deadline, which a failure does not renew.
    if (event == ComMessage_Event_ERROR || event == ComMessage_Event_TIMEOUT) {
        wrintf("%s", event == ComMessage_Event_ERROR ? failure.errorLine : failure.timeoutLine);
        sender->state = failure.retryState;
        Pause(sender, nowMS, failure.pauseMS);
        return false;
    }
    return event == ComMessage_Event_RESPONSE && answer != nullptr;
}

// Back to the transport: a message that expects an answer waits for it, counted
// from now; anything else, and every failed transfer, is removed.
void HandBack(wComSegmentSender* sender, u64 nowMS) {
    ComMessage* large = sender->large;
    if (large == nullptr) return;
    const u32 type = large->type;
    // confirmed is set only in Work's Done state, so a timed-out or failed transfer is removed
    // whatever its type.
    if (sender->confirmed && !sender->answered && (type == ComMessage_Type_ServiceRequest || type == ComMessage_Type_Ack ||
                              type == ComMessage_Type_Request)) {
        large->state = ComMessage_State_WAITING;
        large->time = nowMS;
        large->nextRetry = 0;  // never resent whole: it does not fit a frame
    } else {
        large->state = ComMessage_State_REMOVE;
    }
    sender->large = nullptr;
}

}  // namespace

int wComSegmentSender_Initialize(wComSegmentSender* sender, wComDevice* device, const ComValue* segmentID,
                                 ComMessage* large) {
    // A null large message is accepted: Work then goes straight to Remove and on to Dispose.
    if (sender == nullptr || segmentID == nullptr) return -1;
    memset(sender, 0, sizeof(*sender));
    sender->device = device;
    sender->segmentID = *segmentID;
    sender->large = large;
    if (large != nullptr) large->state = ComMessage_State_SEGMENTED;
    sender->state = wComSegmentSender_State_Initiated;
    return 0;
}

int wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentID, ComMessage* large,
                                    wComSegmentSender** out) {
    if (out == nullptr) return -1;
    auto* sender = static_cast<wComSegmentSender*>(WAllocator_Alloc(sizeof(wComSegmentSender)));
    if (sender == nullptr) return -1;
    if (wComSegmentSender_Initialize(sender, device, segmentID, large) != 0) {
        WAllocator_Free(sender);
        return -2;
    }
    *out = sender;
    return 0;
}

void wComSegmentSender_Work(wComSegmentSender* sender, u64 nowMS) {
    if (sender == nullptr || sender->state == wComSegmentSender_State_Dispose) return;
    // Done is exempt from the time-out because the receiver has already confirmed the message, and
    // Remove because it may have to wait for queued steps.
    if (sender->deadline == 0) {
        sender->deadline = Deadline(sender, nowMS);
    } else if (nowMS >= sender->deadline && sender->state != wComSegmentSender_State_Remove &&
               sender->state != wComSegmentSender_State_Done) {
        sender->state = wComSegmentSender_State_Timeout;
    }
    // A pause must not hold back the clean-up or a time-out. It does hold back the other states,
    // Error and Done among them.
    if (sender->state != wComSegmentSender_State_Remove && sender->state != wComSegmentSender_State_Timeout &&
        sender->pauseUntil != 0) {
        if (nowMS < sender->pauseUntil) return;
        sender->pauseUntil = 0;
    }
    if (sender->state == wComSegmentSender_State_Remove) {
        if (sender->waiting) return;
        HandBack(sender, nowMS);
        sender->state = wComSegmentSender_State_Dispose;
        return;
    }
    if (sender->large == nullptr) {
        sender->state = wComSegmentSender_State_Remove;
        return;
    }
    switch (sender->state) {
        case wComSegmentSender_State_Initiated:
            sender->deadline = Deadline(sender, nowMS);
            // The read position is the transfer's progress, so it has to start at offset 0
            // whatever was read from the buffer before.
            Buffer_ResetRead(&sender->large->buffer);
            ComMessage_EventCallback(sender->large, ComMessage_Event_SEGMENTED, nullptr, nowMS);
            sender->state = wComSegmentSender_State_Request;
            break;
        case wComSegmentSender_State_Request: SendRequest(sender, nowMS); break;
        case wComSegmentSender_State_Transfer: SendTransfer(sender, nowMS); break;
        case wComSegmentSender_State_Confirm: SendConfirm(sender, nowMS); break;
        case wComSegmentSender_State_Done:
            // Has to be set before Remove is worked on, where HandBack uses it to let the message
            // wait for its answer. That happens in a later call, after the event below.
            sender->confirmed = 1;
            ComMessage_EventCallback(sender->large, ComMessage_Event_CONFIRMED, nullptr, nowMS);
            sender->state = wComSegmentSender_State_Remove;
            break;
        case wComSegmentSender_State_Timeout:
            ComMessage_EventCallback(sender->large, ComMessage_Event_TIMEOUT, nullptr, nowMS);
            sender->state = wComSegmentSender_State_Remove;
            break;
        case wComSegmentSender_State_Error:
            ComMessage_EventCallback(sender->large, ComMessage_Event_ERROR, nullptr, nowMS);
            sender->state = wComSegmentSender_State_Remove;
            break;
        default:
            break;  // Requesting, Transfering, Confirming: the step's callback moves on
    }
}

int wComSegmentSender_RequestCallback(void* context, u32 event, ComMessage* step, ComMessage* answer, u64 nowMS) {
    (void)step;
    auto* sender = static_cast<wComSegmentSender*>(context);
    const StepFailure failure = {"wComSegmentSender_RequestCallback: ComMessage_Event_ERROR",
                                 "wComSegmentSender_RequestCallback: ComMessage_Event_TIMEOUT",
                                 wComSegmentSender_State_Request, kLongPauseMS};
    if (!StepAnswered(sender, event, answer, failure, nowMS)) return 0;
    // Set first, so that an early return below asks again after its pause. Only acceptance renews
    // the deadline, so a receiver that keeps refusing ends in a time-out.
    sender->state = wComSegmentSender_State_Request;
    Buffer* body = &answer->buffer;
    u8 code = 0;
    if (Buffer_ReadUInt8(body, &code) != 0) {
        wrintf("wComSegment_RequestCallback: Buffer_Read success error!\r\n");
        Pause(sender, nowMS, kLongPauseMS);
        return 0;
    }
    if (code != 0) {
        wrintf("wComSegment_RequestCallback: success = %i\r\n", code);
        Pause(sender, nowMS, kLongPauseMS);
        return 0;
    }
    // After code 0 comes allow, where 0 means go on and 1 means denied with a reason following.
    // Zero is the good value in both bytes.
    u8 allow = 0;
    if (Buffer_ReadUInt8(body, &allow) != 0) {
        wrintf("wComSegment_RequestCallback: Buffer_Read allow error!\r\n");
        Pause(sender, nowMS, kLongPauseMS);
        return 0;
    }
    sender->allow = allow;
    if (allow == 0) {
        sender->state = wComSegmentSender_State_Transfer;
        sender->deadline = Deadline(sender, nowMS);
        sender->pauseUntil = 0;
        return 1;
    }
    if (allow > 1) {
        wrintf("wComSegment_RequestCallback: allow = %u\r\n", allow);
        Pause(sender, nowMS, kLongPauseMS);
        return 0;
    }
    u8 reason = 0;
    if (Buffer_ReadUInt8(body, &reason) != 0) {
        wrintf("wComSegment_RequestCallback: Buffer_Read reason error!\r\n");
    } else if (reason > wComSegmentSender_DeniedReason_UnSupported) {
        wrintf("wComSegment_RequestCallback: reason = %u\r\n", reason);
    } else if (sender->large != nullptr) {
        // The denial is reported as an error, yet the state stays Request: after the pause the
        // Request goes out again, as a full budget at the receiver may have room by then.
        ComMessage_EventCallback(sender->large, ComMessage_Event_ERROR, nullptr, nowMS);
    }
    Pause(sender, nowMS, kLongPauseMS);
    return 0;
}

int wComSegmentSender_TransferCallback(void* context, u32 event, ComMessage* step, ComMessage* answer, u64 nowMS) {
    (void)step;
    auto* sender = static_cast<wComSegmentSender*>(context);
    const StepFailure failure = {"wComSegmentSender_TransferCallback: ComMessage_Event_ERROR",
                                 "wComSegmentSender_TransferCallback: ComMessage_Event_TIMEOUT",
                                 wComSegmentSender_State_Transfer, kShortPauseMS};
    if (!StepAnswered(sender, event, answer, failure, nowMS)) return 0;
    // A step that failed or timed out is sent again, but an answer that reports an error or cannot
    // be used falls through to Error and ends the transfer.
    Buffer* body = &answer->buffer;
    u8 code = 0;
    u32 written = 0;
    if (Buffer_ReadUInt8(body, &code) != 0) {
        wrintf("wComSegmentSender_TransferCallback: Buffer_Read success error!\r\n");
    } else if (code != 0) {
        wrintf("wComSegmentSender_TransferCallback: success = %i\r\n", code);
    } else if (Buffer_ReadUInt32(body, &written) != 0) {
        wrintf("wComSegmentSender_TransferCallback: Buffer_Read bytesWritten error!\r\n");
    } else if (written == 0 || written > sender->chunk) {
        // More than the chunk sent would move the read position past what the receiver has.
        wrintf("wComSegmentSender_TransferCallback: bytesWritten = %u\r\n", written);
    } else if (sender->large == nullptr) {
        wrintf("wComSegmentSender_TransferCallback: _Segment->m_Message == NULL!!\r\n");
    } else if (Buffer_ForwardRead(&sender->large->buffer, written) != 0) {
        wrintf("wComSegmentSender_TransferCallback: bytesWritten = %u\r\n", written);
    } else {
        // The receiver may take less than the chunk: if 150 of the first 199 bytes were written,
        // the read position moves by 150 and the next chunk starts at address 151.
        sender->chunk = 0;
        sender->state = wComSegmentSender_State_Transfer;
        sender->deadline = Deadline(sender, nowMS);
        return 1;
    }
    sender->state = wComSegmentSender_State_Error;
    Pause(sender, nowMS, kShortPauseMS);
    return 0;
}

int wComSegmentSender_ConfirmCallback(void* context, u32 event, ComMessage* step, ComMessage* answer, u64 nowMS) {
    (void)step;
    auto* sender = static_cast<wComSegmentSender*>(context);
    // Both failures log the same line here.
    const StepFailure failure = {"wComSegmentSender_ConfirmCallback: ComMessage_Event_TIMEOUT",
                                 "wComSegmentSender_ConfirmCallback: ComMessage_Event_TIMEOUT",
                                 wComSegmentSender_State_Confirm, kShortPauseMS};
    if (!StepAnswered(sender, event, answer, failure, nowMS)) return 0;
    u8 code = 0;
    if (Buffer_ReadUInt8(&answer->buffer, &code) != 0) {
        wrintf("wComSegmentSender_ConfirmCallback: Buffer_Read success error!\r\n");
        // A repeated Confirm does not deliver the message twice, since a receiver that has
        // delivered only answers it.
        sender->state = wComSegmentSender_State_Confirm;
        Pause(sender, nowMS, kShortPauseMS);
        return 0;
    }
    if (code == 0) {
        sender->state = wComSegmentSender_State_Done;
        // Work would hold back Done as well while a pause is set.
        sender->pauseUntil = 0;
        return 1;
    }
    wrintf("wComSegmentSender_ConfirmCallback: success = %i\r\n", code);
    // Start over as a new transfer: from offset 0, under a new segment id, so
    // that the receiver cannot mistake it for the one it still holds.
    if (sender->large != nullptr) Buffer_ResetRead(&sender->large->buffer);
    wComTransport* transport = TransportOf(sender);
    if (transport != nullptr) wComTransport_GetNextSegmentID(transport, &sender->segmentID);
    sender->state = wComSegmentSender_State_Request;
    Pause(sender, nowMS, kShortPauseMS);
    return 1;
}

void wComSegmentSender_RemoveCallbacks(wComSegmentSender* sender, void* userData) {
    if (sender != nullptr && sender->large != nullptr) ComMessage_RemoveCallback(sender->large, userData);
}

// Only marks the sender, after which Work returns at once. The large message is not handed back on
// this path.
void wComSegmentSender_Dispose(wComSegmentSender* sender) {
    if (sender != nullptr) sender->state = wComSegmentSender_State_Dispose;
}

// Frees without looking at waiting. Queued steps keep this pointer as callback context, so call it
// only when the count is zero, as it is when Work sets Dispose.
void wComSegmentSender_DisposePtr(wComSegmentSender** sender) {
    if (sender == nullptr || *sender == nullptr) return;
    (*sender)->state = wComSegmentSender_State_Dispose;
    WAllocator_Free(*sender);
    *sender = nullptr;
}
