/*
 * Queues outgoing messages, pairs incoming answers with the requests that await them, and passes
 * other traffic to devices. Senders create a message in the transport's queue, fill it and hand it
 * over with a timeout and a number of tries; the link below pulls it through NextMessage and
 * pushes received ones into MessageReceived. Work must run repeatedly, because it alone drives
 * timeouts and resendings and releases finished messages and devices while the transport lives.
 * Elsewhere an ending is only marked in the message's state, so queue nodes stay valid during
 * callbacks and list walks.
 */
#include "VanuCore/com/wComTransport.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

namespace {

// Separates the types that are matched against a queued message from those that are delivered to
// devices. Confirmations count as answers too.
int IsAnswer(u32 type) {
    switch (type) {
        case ComMessage_Type_ServiceResponse:
        case ComMessage_Type_ConfirmServiceResponse:
        case ComMessage_Type_ConfirmAck:
        case ComMessage_Type_Response:
        case ComMessage_Type_ConfirmResponse:
        case ComMessage_Type_SegmentResponse:
        case ComMessage_Type_ConfirmSegmentResponse:
            return 1;
        default:
            return 0;
    }
}

// A confirmation ends an exchange and is never confirmed in turn, otherwise both sides would go on
// answering each other.
int IsConfirmation(u32 type) {
    return type == ComMessage_Type_ConfirmServiceResponse || type == ComMessage_Type_ConfirmAck ||
           type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_ConfirmSegmentResponse;
}

int Equal(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

// A full queue refuses the new message: the queued ones are in flight and their
// owners wait for their ends. The queue is listed once each time it fills up, so
// that a refusal on every pass does not flood the log.
int QueueFull(wComTransport* transport) {
    // The flag is cleared only when a later attempt finds room, which arms the listing for the
    // next time the queue fills up.
    if (transport->queue.count < transport->queueLimit) {
        transport->queueFull = 0;
        return 0;
    }
    if (transport->queueFull) return 1;
    transport->queueFull = 1;
    wrintf("Transport queue is full!");
    for (LinkedListNode* node = transport->queue.head; node != nullptr; node = node->next) {
        auto* m = static_cast<ComMessage*>(node->item);
        wrintf("function: %s, ", ComValue_ToString(&m->function));
        wrintf("channel: %s, ", ComValue_ToString(&m->channel));
        wrintf("method: %s\r\n", ComValue_ToString(&m->method));
    }
    return 1;
}

// Unlinks and frees a queued message, after telling the devices so that no
// segment sender or receiver keeps pointing at it.
void ReleaseMessage(wComTransport* transport, ComMessage* message) {
    for (LinkedListNode* node = transport->devices.head; node != nullptr; node = node->next)
        wComDevice_MessageReleased(static_cast<wComDevice*>(node->item), message);
    LinkedList_Remove(&transport->queue, message);
    ComMessage_DisposePtr(&message);
}

// The request would be removed now, but its segment sender still owns it.
void EndSegmented(wComTransport* transport, ComMessage* request) {
    for (LinkedListNode* node = transport->devices.head; node != nullptr; node = node->next)
        wComDevice_SegmentedAnswered(static_cast<wComDevice*>(node->item), request);
}

// Confirmation of a received answer or Ack: no body, addresses swapped.
int SendConfirmation(wComTransport* transport, const ComMessage* received, u32 type, int tries, int copySegment) {
    ComMessage* confirm = nullptr;
    // A full queue also ends here as -1, since CreateMessage returns 1 for it.
    if (wComTransport_CreateMessage(transport, type, 0, &confirm) != 0) return -1;
    // Made by the transport itself: proto stays NONE.
    confirm->id = received->id;
    // The number drawn by CreateMessage is replaced by the received id, because the other side
    // looks up its waiting message by that id.
    confirm->sequence = received->sequence;
    confirm->network = received->network;
    confirm->function = received->function;
    confirm->channel = received->channel;
    // Segment answers are matched by segment id as well, so their confirmation has to carry the
    // segment back. An Ack is matched without it.
    if (copySegment) confirm->segment = received->segment;
    confirm->src = received->dst;
    confirm->dst = received->src;
    // The message is already queued and would stay in INIT, which Work skips, so a refused
    // hand-over must mark it for release.
    if (wComTransport_SendMessage(transport, confirm, wComTransport_ConfirmTimeoutMS, tries) != 0)
        confirm->state = ComMessage_State_REMOVE;
    return 0;
}

// Returns 1 when a queued message took the answer and 0 when none did. The callback's result r
// decides whether the request ends, keeps resending or only keeps waiting. Work later releases a
// request that was put into REMOVE.
int ReceiveAnswer(wComTransport* transport, ComMessage* answer, u64 nowMS) {
    ComMessage* request = nullptr;
    if (wComTransport_GetRequestMessage(transport, answer, &request) != 0) return 0;
    // A repeated answer can arrive before Work has released the finished request. It is ignored
    // here, without a second callback.
    if (request->state == ComMessage_State_REMOVE) return 0;
    const int confirmation = IsConfirmation(answer->type);
    const int r = ComMessage_EventCallback(request, confirmation ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE,
                                           answer, nowMS);
    if (confirmation) {
        // A SEGMENTED request is still owned by a segment sender, so the devices are told instead
        // of changing its state.
        if (request->state != ComMessage_State_SEGMENTED) request->state = ComMessage_State_REMOVE;
        else EndSegmented(transport, request);
        return 1;
    }
    // Only answers that came by the WCOM protocol are confirmed. The type is looked up as the next
    // link of the chain, for example Response gives ConfirmResponse.
    if (answer->proto == ComMessage_ProtoType_WCOM) {
        const u32 kind = wComTransport_AwaitedAnswer(answer->type);
        SendConfirmation(transport, answer, kind, 0, 1);
    }
    // A request without a destination can be answered by several receivers, so it stays open for
    // more answers until the callback returns 1 or the timeout ends it.
    if (request->dst.type == ComValue_Type_NONE) {
        if (r == 1) request->state = ComMessage_State_REMOVE;
    } else if (r == 2) {
        // resendings go on
    } else if (r == 3) {
        if (request->state != ComMessage_State_SEGMENTED) request->state = ComMessage_State_WAITING;
        // Zero switches the resend timer off in Work. The request still waits for a further answer
        // until its timeout.
        request->nextRetry = 0;
    } else if (request->state != ComMessage_State_SEGMENTED) {
        request->state = ComMessage_State_REMOVE;
    } else {
        EndSegmented(transport, request);
    }
    return 1;
}

// Takes the server time from a Service message that has no network, source or destination and
// whose method is the string "UTC". The body is a form byte of 1 followed by a double. The stored
// time changes only when both reads succeed, so a short body leaves the earlier value.
void ReadTimeMessage(wComTransport* transport, ComMessage* message) {
    if (message->type != ComMessage_Type_Service || message->network.type != ComValue_Type_NONE ||
        message->src.type != ComValue_Type_NONE || message->dst.type != ComValue_Type_NONE ||
        message->method.type != ComValue_Type_STRING || strcmp(message->method.value.string, "UTC") != 0)
        return;
    u8 form = 0;
    if (Buffer_ReadUInt8(&message->buffer, &form) != 0 || form != 1) return;
    double t = 0;
    if (Buffer_ReadDouble(&message->buffer, &t) != 0) return;
    transport->lastServerTime = t;
    wrintf("wComTransport_MessageReceived: Updated UTC from server to %f\r\n", t);
}

// Offers the message to each matching device and returns 1 if at least one took it. A NONE network
// on either side matches every network, and a NONE destination reaches all devices on a matching
// network except the sender itself.
int DeliverToDevices(wComTransport* transport, ComMessage* message, u64 nowMS) {
    const u32 readAddress = static_cast<u32>(Buffer_GetReadAddress(&message->buffer));
    int taken = 0;
    for (LinkedListNode* node = transport->devices.head; node != nullptr;) {
        LinkedListNode* next = node->next;
        auto* device = static_cast<wComDevice*>(node->item);
        node = next;
        if (device->removeFlag) continue;
        if (device->networkID.type != ComValue_Type_NONE && message->network.type != ComValue_Type_NONE &&
            !Equal(&device->networkID, &message->network))
            continue;
        // A device must not receive its own message when it comes back, for example one sent
        // without a destination.
        if (device->ownID.type != ComValue_Type_NONE && Equal(&device->ownID, &message->src)) continue;
        if (message->dst.type != ComValue_Type_NONE && !Equal(&message->dst, &device->ownID)) continue;
        if (wComDevice_MessageReceived(device, message, nowMS) == 1) taken = 1;
        // A device may read from the body, so the read position is put back for the next device
        // and for the fallback handler after the loop.
        const int rc = Buffer_SetReadAddress(&message->buffer, readAddress);
        if (rc != 0) {
            wrintf("TR. Buffer_SetReadPtr: %i\r\n", rc);
            ComMessage_Print("1. Bridge_MessageReceived", message);
        }
    }
    return taken;
}

// Fills a newly created response from its request.
void FillResponse(ComMessage* response, const ComMessage* request) {
    response->id = request->id;
    response->dst = request->src;
    response->src = request->dst;
    response->sequence = request->sequence;
    response->network = request->network;
    response->function = request->function;
    response->channel = request->channel;
    response->method = request->method;
    response->segment = request->segment;
}

// A new message at the queue's end: 0; 1 the queue is full (nothing created);
// -1 no memory; -2 it could not be queued (logged as "FAILED <which>!").
int AddToQueue(wComTransport* transport, u32 type, int bodySize, int which, ComMessage** out) {
    if (QueueFull(transport)) return 1;
    ComMessage* message = nullptr;
    if (ComMessage_InitializePtr(type, bodySize, &message) != 0) return -1;
    // Until the list accepts the message nobody else refers to it, so it has to be disposed here
    // on failure. Afterwards the queue owns it.
    if (LinkedList_AddLast(&transport->queue, message) != 0) {
        ComMessage_DisposePtr(&message);
        wrintf("FAILED %i!\r\n", which);
        return -2;
    }
    *out = message;
    return 0;
}

}  // namespace

// Defines the chains of an exchange, such as Request, Response, ConfirmResponse. A Response awaits
// an answer itself, so it stays queued after sending until it is confirmed or times out. NONE
// marks the end of a chain or a type without one.
u32 wComTransport_AwaitedAnswer(u32 type) {
    switch (type) {
        case ComMessage_Type_ServiceRequest: return ComMessage_Type_ServiceResponse;
        case ComMessage_Type_ServiceResponse: return ComMessage_Type_ConfirmServiceResponse;
        case ComMessage_Type_Ack: return ComMessage_Type_ConfirmAck;
        case ComMessage_Type_Request: return ComMessage_Type_Response;
        case ComMessage_Type_Response: return ComMessage_Type_ConfirmResponse;
        case ComMessage_Type_SegmentRequest: return ComMessage_Type_SegmentResponse;
        case ComMessage_Type_SegmentResponse: return ComMessage_Type_ConfirmSegmentResponse;
        default: return ComMessage_Type_NONE;
    }
}

int wComTransport_ExpectsAnswer(u32 type) { return wComTransport_AwaitedAnswer(type) != ComMessage_Type_NONE; }

// Clears the whole structure without releasing anything, so it must not run on a transport that
// still holds messages or devices. The lower and funcOut callbacks are cleared too and have to be
// set afterwards.
int wComTransport_Initialize(wComTransport* transport) {
    if (transport == nullptr) return -1;
    wrintf("wComTransport_Initialize: %p\r\n", static_cast<void*>(transport));
    memset(transport, 0, sizeof(*transport));
    transport->queueLimit = wComTransport_QueueLimit;
    LinkedList_Initialize(&transport->queue);
    LinkedList_Initialize(&transport->devices);
    transport->segmentID.type = ComValue_Type_UI16;
    transport->segmentID.size = 2;
    transport->segmentID.value.ui16 = 0;
    return 0;
}

int wComTransport_InitializePtr(wComTransport** out) {
    if (out == nullptr) return -1;
    auto* transport = static_cast<wComTransport*>(WAllocator_Alloc(sizeof(wComTransport)));
    if (transport == nullptr) return -1;
    if (wComTransport_Initialize(transport) != 0) {
        WAllocator_Free(transport);
        return -2;
    }
    *out = transport;
    return 0;
}

// Without a link callback the general maximum applies. Callers treat a negative result as a link
// that can take no body at all.
int wComTransport_GetMaxSize(wComTransport* transport, ComMessage* message) {
    if (transport == nullptr || transport->lower.GetMaxSize == nullptr) return ComMessage_MAX_SIZE;
    return transport->lower.GetMaxSize(transport->lower.context, message);
}

// Draws from the same counter as CreateMessage, so ids from both do not collide until the 16 bits
// wrap from 65535 to 0.
u16 wComTransport_GetNextMessageID(wComTransport* transport) { return transport->messageID++; }

// The counter is raised before it is handed out, unlike the message id, which is handed out first.
void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out) {
    ComValue_Increment(&transport->segmentID, 1);
    if (out != nullptr) *out = transport->segmentID;
}

// The new message belongs to the queue, and the caller only fills it. It stays in INIT, which Work
// leaves alone, so it takes up a queue place until it is passed to SendMessage or DestroyMessage.
// Returns 1 when the queue is full and a negative value for other failures.
int wComTransport_CreateMessage(wComTransport* transport, u32 type, int bodySize, ComMessage** out) {
    if (transport == nullptr || out == nullptr) return -1;
    ComMessage* message = nullptr;
    const int rc = AddToQueue(transport, type, bodySize, 1, &message);
    if (rc != 0) return rc;
    message->id.type = ComValue_Type_UI16;
    message->id.size = 2;
    message->id.value.ui16 = transport->messageID++;
    message->state = ComMessage_State_INIT;
    *out = message;
    return 0;
}

int wComTransport_CreateReponseMessage(wComTransport* transport, int bodySize, const ComMessage* request,
                                       ComMessage** out) {
    if (transport == nullptr || request == nullptr || out == nullptr) return -1;
    u32 type = ComMessage_Type_NONE;
    switch (request->type) {
        case ComMessage_Type_ServiceRequest: type = ComMessage_Type_ServiceResponse; break;
        case ComMessage_Type_Request: type = ComMessage_Type_Response; break;
        case ComMessage_Type_SegmentRequest: type = ComMessage_Type_SegmentResponse; break;
        default: return -2;
    }
    ComMessage* message = nullptr;
    const int rc = AddToQueue(transport, type, bodySize, 2, &message);
    // A queueing failure becomes -3, because -2 already means that the request's type has no
    // response.
    if (rc != 0) return rc == -2 ? -3 : rc;
    // No new message id is drawn: the response carries the request's id and swapped addresses,
    // which is what GetRequestMessage compares on the requesting side.
    FillResponse(message, request);
    message->state = ComMessage_State_INIT;
    *out = message;
    return 0;
}

int wComTransport_CopyMessage(wComTransport* transport, const ComMessage* message, ComMessage** out) {
    if (message == nullptr) return -1;
    const int size = static_cast<int>(message->buffer.length);
    ComMessage* copy = nullptr;
    if (wComTransport_CreateMessage(transport, message->type, size, &copy) != 0) return -1;
    if (ComMessage_Copy(copy, message) != 0) {
        // The copy is already in the queue, so it is marked for Work to release instead of being
        // freed here.
        copy->state = ComMessage_State_REMOVE;
        return -1;
    }
    *out = copy;
    return 0;
}

// Hands a filled message over for sending. Only INIT is accepted, so a second call for the same
// message returns 1 and changes nothing. On -1 the message stays in INIT and the caller still has
// to destroy it.
int wComTransport_SendMessage(wComTransport* transport, ComMessage* message, u64 timeoutMS, int tries) {
    if (message == nullptr || message->state != ComMessage_State_INIT) return 1;
    const int maximum = wComTransport_GetMaxSize(transport, message);
    if (maximum < 0 || message->buffer.length > static_cast<u32>(maximum)) {
        wrintf("wComTransport_SendMessage: body of %u bytes exceeds the link's %i\r\n", message->buffer.length,
               maximum);
        return -1;
    }
    if (timeoutMS < wComTransport_MinTimeoutMS) timeoutMS = wComTransport_MinTimeoutMS;
    // The first sending counts as a try, so a single try needs no resend timer and is treated as
    // 0.
    if (tries < 2) tries = 0;
    message->time = SystemMonotonicMS();
    message->timeout = timeoutMS;
    message->tries = tries;
    message->retry = 0;
    // The tries are spread evenly over the timeout: with 3000 ms and 3 tries, resendings fall due
    // about 1000 and 2000 ms after the hand-over.
    if (tries != 0) message->nextRetry = message->time + timeoutMS / static_cast<u64>(tries);
    message->state = ComMessage_State_ENQUEUED;
    return 0;
}

// Only marks the message. The next Work raises the REMOVED event and frees it, so pointers held
// during the current call stay valid.
void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message) {
    (void)transport;
    if (message != nullptr) message->state = ComMessage_State_REMOVE;
}

void wComTransport_RemoveCallbacks(wComTransport* transport, void* userData) {
    for (LinkedListNode* node = transport->queue.head; node != nullptr; node = node->next)
        ComMessage_RemoveCallback(static_cast<ComMessage*>(node->item), userData);
}

// Finds the first queued message that this answer belongs to; returns 0 when found and 1 when not.
// The type must be the awaited one, the id must be equal and the addresses must mirror each other.
int wComTransport_GetRequestMessage(wComTransport* transport, const ComMessage* answer, ComMessage** out) {
    if (transport == nullptr || answer == nullptr) return 1;
    for (LinkedListNode* node = transport->queue.head; node != nullptr; node = node->next) {
        auto* m = static_cast<ComMessage*>(node->item);
        if (!Equal(&m->src, &answer->dst)) continue;
        if (wComTransport_AwaitedAnswer(m->type) != answer->type || answer->type == ComMessage_Type_NONE) continue;
        if (m->type == ComMessage_Type_SegmentRequest || m->type == ComMessage_Type_SegmentResponse) {
            // Segment messages must both carry a segment id, and a missing one never matches.
            if (m->segment.id.type == ComValue_Type_NONE || answer->segment.id.type == ComValue_Type_NONE ||
                !Equal(&m->segment.id, &answer->segment.id))
                continue;
        }
        if (!Equal(&m->id, &answer->id)) continue;
        // A request sent without a destination accepts an answer from any source.
        if (m->dst.type != ComValue_Type_NONE && !Equal(&m->dst, &answer->src)) continue;
        if (out != nullptr) *out = m;
        return 0;
    }
    return 1;
}

// Gives the link at most one message per call: 1 when out is filled, otherwise 0. Queued messages
// go first. After them come the devices, one round at a time, and between two rounds the funcOut
// source is asked.
int wComTransport_NextMessage(void* context, ComMessage* out, u64 nowMS) {
    auto* transport = static_cast<wComTransport*>(context);
    if (transport == nullptr || out == nullptr) return 0;
    for (LinkedListNode* node = transport->queue.head; node != nullptr; node = node->next) {
        auto* m = static_cast<ComMessage*>(node->item);
        // An expired message is no longer sent. It stays in the queue for Work to report its
        // timeout.
        if (m->state != ComMessage_State_ENQUEUED || nowMS >= m->time + m->timeout) continue;
        // The link below may have shrunk since the hand-over; sending an empty or
        // cut body would report a loss as success.
        const int maximum = wComTransport_GetMaxSize(transport, m);
        if (maximum < 0 || m->buffer.length > static_cast<u32>(maximum) || ComMessage_Copy(out, m) != 0) {
            wrintf("wComTransport_NextMessage: body of %u bytes does not fit the link\r\n", m->buffer.length);
            Buffer_Reset(&out->buffer);
            // Work reports the error to the owner. The search goes on, so one oversized body does
            // not hold up the messages behind it.
            m->state = ComMessage_State_ERROR;
            continue;
        }
        out->timeout = m->timeout;
        // The state is set before the event, so a change made by the callback is not overwritten.
        // Messages with tries wait even if no answer is expected, because they are still to be
        // resent.
        m->state = (m->tries > 0 || wComTransport_ExpectsAnswer(m->type)) ? ComMessage_State_WAITING
                                                                           : ComMessage_State_REMOVE;
        ComMessage_EventCallback(m, m->retry == 0 ? ComMessage_Event_SENT : ComMessage_Event_RESENT, nullptr, nowMS);
        return 1;
    }

    u8 storage[wComTransport_ScratchBody];
    ComMessage scratch;
    ComMessage_Clear(&scratch);
    Buffer_Set(&scratch.buffer, storage, sizeof(storage));

    if (transport->deviceCursor != nullptr) {
        while (transport->deviceCursor != nullptr) {
            auto* device = static_cast<wComDevice*>(transport->deviceCursor->item);
            // The cursor moves on before the device is asked, so a busy device gets one message
            // per round and the next call continues with its successor.
            transport->deviceCursor = transport->deviceCursor->next;
            if (device->removeFlag) continue;
            // Each device starts with an empty scratch message, so nothing written by the device
            // before it is carried over.
            ComMessage_Clear(&scratch);
            Buffer_Set(&scratch.buffer, storage, sizeof(storage));
            if (wComDevice_NextMessage(device, &scratch, nowMS) == 1) {
                if (ComMessage_Copy(out, &scratch) != 0) {
                    wrintf("wComTransport_NextMessage: device message does not fit the link's buffer\r\n");
                    Buffer_Reset(&out->buffer);
                    return 0;
                }
                out->timeout = scratch.timeout;
                return 1;
            }
        }
        return 0;
    }
    if (transport->funcOut.NextMessage != nullptr &&
        transport->funcOut.NextMessage(transport->funcOut.context, &scratch, nowMS) == 1) {
        if (ComMessage_Copy(out, &scratch) != 0) {
            wrintf("wComTransport_NextMessage: message does not fit the link's buffer\r\n");
            Buffer_Reset(&out->buffer);
            return 0;
        }
        out->timeout = scratch.timeout;
        return 1;
    }
    // Nothing was pending, so a new device round is prepared. This call still returns 0, and the
    // devices are asked from the next call on.
    transport->deviceCursor = transport->devices.head;
    return 0;
}

// Answers go to the request that waits for them and give 1 or 0. Everything else goes to the
// devices, and to the funcOut handler only if no device took it; the result is 1 when taken and -3
// when not.
int wComTransport_MessageReceived(void* context, ComMessage* message, u64 nowMS) {
    auto* transport = static_cast<wComTransport*>(context);
    if (transport == nullptr || message == nullptr) return -3;
    if (IsAnswer(message->type)) return ReceiveAnswer(transport, message, nowMS);

    ReadTimeMessage(transport, message);
    int taken = DeliverToDevices(transport, message, nowMS);
    if (!taken) {
        if (transport->funcOut.MessageReceived == nullptr ||
            transport->funcOut.MessageReceived(transport->funcOut.context, message, nowMS) != 1)
            return -3;
        taken = 1;
    }
    // An Ack is confirmed only after somebody has taken it, so the sender's ConfirmAck means
    // delivery and not mere arrival.
    if (message->type == ComMessage_Type_Ack) {
        if (SendConfirmation(transport, message, ComMessage_Type_ConfirmAck, 1, 0) != 0) return -3;
    }
    return 1;
}

// Advances every queued message by its state and then runs the devices. nowMS must come from the
// same monotonic clock that SendMessage uses for the start time.
void wComTransport_Work(wComTransport* transport, u64 nowMS) {
    if (transport == nullptr) return;
    for (LinkedListNode* node = transport->queue.head; node != nullptr;) {
        // The successor is read first, because releasing the message frees it and a resend moves
        // it to the end.
        LinkedListNode* next = node->next;
        auto* m = static_cast<ComMessage*>(node->item);
        node = next;
        switch (m->state) {
            case ComMessage_State_INIT:
            case ComMessage_State_SEGMENTED:
                break;
            case ComMessage_State_REMOVE:
                ComMessage_EventCallback(m, ComMessage_Event_REMOVED, nullptr, nowMS);
                ReleaseMessage(transport, m);
                break;
            case ComMessage_State_ERROR:
                ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, nowMS);
                // The release is left to the next pass, so the owner gets the REMOVED event after
                // the ERROR event.
                m->state = ComMessage_State_REMOVE;
                break;
            default:
                if (nowMS < m->time + m->timeout) {
                    // Only a message that was really sent is counted. One still ENQUEUED has not
                    // been fetched by the link, so its retry must not advance.
                    if (m->state == ComMessage_State_WAITING && m->nextRetry != 0 && nowMS >= m->nextRetry) {
                        m->retry = static_cast<u8>(m->retry + 1);
                        if (m->tries > 0 && m->retry < m->tries) {
                            m->nextRetry = nowMS + m->timeout / static_cast<u64>(m->tries);
                            m->state = ComMessage_State_ENQUEUED;
                            // Other queued messages get their turn before the resend. This pass
                            // may meet the message again at the end, where its ENQUEUED state
                            // keeps the retry from being counted twice.
                            LinkedList_MoveToEnd(&transport->queue, m);
                        } else {
                            m->nextRetry = 0;
                            m->state = ComMessage_State_REMOVE;
                        }
                    }
                } else {
                    u32 event = ComMessage_Event_TIMEOUT;
                    // Running out of time is the normal end for a message that expects no answer.
                    // With 3 tries, retry is 2 after the last resend, and 2 + 1 >= 3 reports DONE
                    // instead of TIMEOUT.
                    if (!wComTransport_ExpectsAnswer(m->type) && m->tries > 0 && m->retry + 1 >= m->tries)
                        event = ComMessage_Event_DONE;
                    ComMessage_EventCallback(m, event, nullptr, nowMS);
                    m->state = ComMessage_State_REMOVE;
                }
                break;
        }
    }

    for (LinkedListNode* node = transport->devices.head; node != nullptr;) {
        LinkedListNode* next = node->next;
        auto* device = static_cast<wComDevice*>(node->item);
        if (!device->removeFlag) wComDevice_Work(device, nowMS);
        // Checked again because the device's own work may have set the flag.
        if (device->removeFlag) {
            wComDevice_Cleanup(device);
            // The cursor must leave this node before it is unlinked, otherwise NextMessage would
            // continue from freed memory.
            if (transport->deviceCursor == node) transport->deviceCursor = next;
            LinkedList_Remove(&transport->devices, device);
            WAllocator_Free(device);
            // At most one device is removed per pass. The devices behind it are worked on in the
            // next pass.
            break;
        }
        node = next;
    }
}

// On success the transport's list owns the device, and out may be null if the caller does not need
// the pointer. If the list refuses it, the device is disposed here and -2 is returned.
int wComTransport_CreateDevice(wComTransport* transport, const ComValue* ownID, const ComValue* networkID,
                               wComDevice** out) {
    if (transport == nullptr) return -1;
    wComDevice* device = nullptr;
    if (wComDevice_InitializePtr(transport, ownID, networkID, &device) != 0) return -1;
    if (LinkedList_AddLast(&transport->devices, device) != 0) {
        wComDevice_DisposePtr(&device);
        return -2;
    }
    wrintf("wComTransport_CreateDevice: %p > %p\r\n", static_cast<void*>(transport), static_cast<void*>(device));
    if (out != nullptr) *out = device;
    return 0;
}

// Both ids have to compare equal. Unlike in delivery, a NONE network is no wildcard here.
int wComTransport_GetDevice(wComTransport* transport, const ComValue* ownID, const ComValue* networkID,
                            wComDevice** out) {
    if (transport == nullptr || ownID == nullptr || networkID == nullptr) return 1;
    for (LinkedListNode* node = transport->devices.head; node != nullptr; node = node->next) {
        auto* device = static_cast<wComDevice*>(node->item);
        if (Equal(&device->ownID, ownID) && Equal(&device->networkID, networkID)) {
            if (out != nullptr) *out = device;
            return 0;
        }
    }
    return 1;
}

// Clears the caller's pointer but leaves the list node in place, so a list walk in progress is not
// disturbed. Work unlinks and frees a device once its removeFlag is set.
void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device) {
    if (device == nullptr || *device == nullptr) return;
    wrintf("wComTransport_RemoveDevice: %p > %p\r\n", static_cast<void*>(transport), static_cast<void*>(*device));
    wComDevice_Dispose(*device);
    *device = nullptr;
}

// Frees all devices and messages at once, without raising REMOVED events. Devices go first,
// because their segment senders and receivers may point at queued messages.
void wComTransport_Dispose(wComTransport* transport) {
    if (transport == nullptr) return;
    wrintf("wComTransport_Dispose: %p\r\n", static_cast<void*>(transport));
    while (transport->devices.count > 0) {
        auto* device = static_cast<wComDevice*>(LinkedList_RemoveFirst(&transport->devices));
        if (device == nullptr) break;
        wComDevice_DisposePtr(&device);
    }
    while (transport->queue.count > 0) {
        auto* m = static_cast<ComMessage*>(LinkedList_RemoveFirst(&transport->queue));
        if (m == nullptr) break;
        ComMessage_DisposePtr(&m);
    }
    LinkedList_Dispose(&transport->devices);
    LinkedList_Dispose(&transport->queue);
    transport->deviceCursor = nullptr;
}

// Counterpart of InitializePtr: it also returns the structure to WAllocator, so it must not be
// used on a transport that was not allocated there.
void wComTransport_DisposePtr(wComTransport** transport) {
    if (transport == nullptr || *transport == nullptr) return;
    wComTransport_Dispose(*transport);
    WAllocator_Free(*transport);
    *transport = nullptr;
}
