/*
 * Turns a byte carrier into a message link: it frames outgoing bodies, finds and checks incoming
 * frames, and keeps the connection alive. A frame is a mode byte, a two-byte length, a CRC over
 * those three bytes and, when there is a payload, the payload with its own CRC. wComLink_Work
 * drives everything: it reconnects after silence, feeds received bytes to the parser, and then
 * sends at most one new frame. RX and TX hold one frame each, and message bodies lie directly
 * inside these buffers, so a body is valid only until its buffer is reset. Initialize must come
 * before the first wComLink_Work.
 */
#include "VanuCore/com/wComLink.h"

#include <cstring>
#include <initializer_list>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

namespace {

// Kept in the link between reads, so a frame may arrive in pieces. kReset has to stay zero,
// because wComLink_Initialize clears the structure and relies on that as the starting state.
enum ReadState : u32 {
    kReset = 0,
    kHunting = 1,
    kHeader = 2,
    kPayload = 3,
    kPayloadCRC = 4,
};

// Lengths and CRCs travel with the high byte first: 300 is sent as 0x01 0x2C.
u16 ReadBE16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

void WriteBE16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v & 0xFF);
}

// Meaningful for RX, where the pointer marks the end of the stored bytes. In TX it marks the next
// byte to send.
u32 Stored(const wComLinkBuffer* b) { return static_cast<u32>(b->pointer - b->frame); }

void ReportState(wComLink* link, u32 state, u64 nowMS) {
    if (link->linkState.callback != nullptr) link->linkState.callback(link->linkState.context, state, nowMS);
}

void Disconnect(wComLink* link) {
    if (link->disconnect != nullptr) link->disconnect(link->carrierContext);
}

void HandleFrame(wComLink* link, u64 nowMS) {
    wComLinkBuffer* rx = &link->RX;
    // A frame of any mode proves that the peer is alive, so heartbeats alone keep the link up.
    link->linkDeadline = nowMS + wComLink_TimeoutMS;
    switch (rx->mode) {
        case wComFrame_Mode_RTS:
            // A peer that sends RTS switches this side to the handshake as well. Neither the
            // parser nor wComLink_Work switches it off again.
            link->handshake = 1;
            link->rtsReceived = 1;
            if (link->debug) wrintf("RX: RTS\r\n");
            break;
        case wComFrame_Mode_Heartbeat:
            if (link->debug) wrintf("RX: HEARTBEAT\r\n");
            break;
        case wComFrame_Mode_DTR:
            link->dtrReceived = 1;
            // From here on the deadline limits how long the permission to send lasts.
            link->dtrDeadline = nowMS + wComLink_DTRWindowMS;
            if (link->debug) wrintf("RX: DTR\r\n");
            break;
        default: {
            rx->counters[wComLinkCounter_Frames]++;
            if (link->debug) {
                wrintf("PREAMBLE (%u) ", static_cast<unsigned>(rx->count));
                wrintf("RX: ");
                wrintf("[");
                hex_printf(rx->frame + wComFrame_HeaderSize, rx->count);
                wrintf("]\n\r");
            }
            if (link->funcOut.MessageReceived != nullptr) {
                ComMessage message;
                ComMessage_Clear(&message);
                message.state = ComMessage_State_RECEIVED;
                // The message borrows the payload inside the RX frame without a copy. ForwardWrite
                // then marks those bytes as already written, so the receiver finds them as
                // content. Whoever needs the body after the callback has to copy it, because the
                // buffer is reused for the next frame.
                Buffer_Set(&message.buffer, rx->frame + wComFrame_HeaderSize, rx->count);
                Buffer_ForwardWrite(&message.buffer, rx->count);
                link->funcOut.MessageReceived(link->funcOut.context, &message, nowMS);
                wComLink_ResetBuffer(rx);
            }
            break;
        }
    }
}

// Stores up to `wanted` more frame bytes from [*p, end); true once all of them are there.
bool Take(wComLinkBuffer* rx, const u8** p, const u8* end, u32 wanted) {
    // wanted is the total fill level of the frame, not an amount to add. With 2 header bytes
    // stored and 5 wanted, up to 3 are copied; if the run has just 1, the result is false and a
    // later call continues at 3. The caller must have checked that wanted fits into the frame.
    const u32 stored = Stored(rx);
    if (stored >= wanted) return true;
    const size_t left = static_cast<size_t>(end - *p);
    const size_t n = wanted - stored < left ? wanted - stored : left;
    memcpy(rx->pointer, *p, n);
    rx->pointer += n;
    *p += n;
    return Stored(rx) == wanted;
}

void CountCRCError(wComLink* link) {
    if (link->debug) wrintf("CRCERR\r\n");
    link->RX.counters[wComLinkCounter_CRCErrors]++;
    // The buffer is cleared when the parser handles its next byte, so the bytes can still be read
    // until then.
    link->readState = kReset;
}

// The frame parser over a run of bytes: hunting skips to the next mode byte, the header
// and the payload are copied in one piece each as far as the run reaches.
void Parse(wComLink* link, const u8* p, const u8* end, u64 nowMS) {
    // A false result from Take means that the run is used up. State and stored bytes stay in the
    // link, and the next read continues in the same place.
    wComLinkBuffer* rx = &link->RX;
    while (p < end) {
        switch (link->readState) {
            // Consumes no byte; the loop comes round again and hunts from the same position.
            case kReset:
                wComLink_ResetBuffer(rx);
                link->readState = kHunting;
                break;
            case kHunting:
                while (p < end && !wComFrame_IsMode(*p)) p++;
                if (p == end) return;
                rx->mode = *p;
                *rx->pointer++ = *p++;
                link->readState = kHeader;
                break;
            case kHeader: {
                if (!Take(rx, &p, end, wComFrame_HeaderSize)) return;
                // The header has its own CRC so that the length can be relied on before the parser
                // waits for that many bytes. A corrupted length would otherwise swallow the frames
                // that follow.
                const u16 crc = crc16(wComFrame_CRCSeed, rx->frame, 3);
                if (crc != ReadBE16(rx->frame + 3)) {
                    CountCRCError(link);
                    // The header may have started on a stray mode byte: hunt again from
                    // the byte after it, so a frame that began inside it is found.
                    u8 rest[wComFrame_HeaderSize - 1];
                    // Copied out first, because parsing them writes into the same frame buffer
                    // again.
                    memcpy(rest, rx->frame + 1, sizeof(rest));
                    // Four bytes cannot complete a five-byte header, so this goes one level deep.
                    // For a stray mode byte followed by a real frame, the four bytes are the start
                    // of that frame; they are stored, and the outer loop adds the fifth from the
                    // run.
                    Parse(link, rest, rest + sizeof(rest), nowMS);
                    break;
                }
                rx->count = ReadBE16(rx->frame + 1);
                // Checked before any payload byte is stored, since the frame buffer has a fixed
                // size. The oversized frame is dropped and hunting resumes right behind its
                // header.
                if (rx->count > link->maxBody || rx->count > ComMessage_MAX_SIZE) {
                    link->readState = kReset;
                } else if (rx->count == 0) {
                    // An empty frame ends with its header; no payload CRC follows.
                    HandleFrame(link, nowMS);
                    link->readState = kReset;
                } else {
                    link->readState = kPayload;
                }
                break;
            }
            case kPayload:
                // No return is needed on false: the run is then used up and the loop condition
                // ends the function.
                if (Take(rx, &p, end, static_cast<u32>(wComFrame_HeaderSize + rx->count))) link->readState = kPayloadCRC;
                break;
            case kPayloadCRC: {
                // The 7 is the five header bytes plus the two of the payload CRC, so a payload of
                // 10 makes a frame of 17.
                if (!Take(rx, &p, end, static_cast<u32>(rx->count + 7))) return;
                const u16 crc = crc16(wComFrame_CRCSeed, rx->frame + wComFrame_HeaderSize, rx->count);
                if (crc != ReadBE16(rx->frame + wComFrame_HeaderSize + rx->count)) {
                    CountCRCError(link);
                    break;
                }
                HandleFrame(link, nowMS);
                link->readState = kReset;
                break;
            }
            default:
                link->readState = kReset;
                break;
        }
    }
}

// The reset sets the count to zero, which makes wComLink_PrepareBuffer build a frame of five bytes
// without payload.
void PrepareEmpty(wComLink* link, u8 mode) {
    wComLink_ResetBuffer(&link->TX);
    wComLink_PrepareBuffer(&link->TX, mode);
}

// Asks the layer above for one message and starts to send it in the same call. When there is none,
// wComLink_ProcessWrite finds nothing pending and merely counts the call.
void DataStep(wComLink* link, u64 nowMS) {
    if (link->funcOut.NextMessage == nullptr) {
        wComLink_ProcessWrite(link, nowMS);
        return;
    }
    wComLinkBuffer* tx = &link->TX;
    wComLink_ResetBuffer(tx);
    ComMessage message;
    ComMessage_Clear(&message);
    message.proto = ComMessage_ProtoType_WCOM;
    // The layer above writes its body behind the space for the header, so the payload never has to
    // be moved.
    u8* payload = tx->frame + wComFrame_HeaderSize;
    Buffer_Set(&message.buffer, payload, ComMessage_MAX_SIZE);
    const int rc = link->funcOut.NextMessage(link->funcOut.context, &message, nowMS);
    if (rc != 1) {
        wComLink_ProcessWrite(link, nowMS);
        return;
    }
    // The layer above must have written into the frame; anything else cannot be framed.
    if (message.buffer.storage != payload || message.buffer.length > static_cast<u32>(ComMessage_MAX_SIZE)) {
        wrintf("wComLink_Work: message body outside the frame (%u bytes) dropped\r\n", message.buffer.length);
        wComLink_ProcessWrite(link, nowMS);
        return;
    }
    if (link->debug) wrintf("SEDNING\r\n");
    // Has to be set before wComLink_PrepareBuffer, which takes it as the payload length.
    tx->count = static_cast<u16>(message.buffer.length);
    // A data frame shows the peer that this side is alive, so the next heartbeat can wait a full
    // interval.
    link->nextHeartbeat = nowMS + wComLink_HeartbeatMS;
    wComLink_PrepareBuffer(tx, wComFrame_Mode_Data);
    if (link->debug) {
        wrintf("TX(PREAMBLE): ");
        hex_printf(tx->frame, tx->count);
        wrintf("\r\n");
    }
    // One permission covers one data frame; with the handshake on, the next frame needs a new RTS
    // and DTR.
    link->rtsSent = 0;
    link->dtrReceived = 0;
    link->dtrDeadline = nowMS + wComLink_DTRWindowMS;
    wComLink_ProcessWrite(link, nowMS);
}

}  // namespace

// These are the bytes at which hunting stops. A new frame mode has to be added here, or the parser
// will skip its frames.
int wComFrame_IsMode(u8 byte) {
    return byte == wComFrame_Mode_Data || byte == wComFrame_Mode_Heartbeat || byte == wComFrame_Mode_RTS ||
           byte == wComFrame_Mode_DTR;
}

int wComLink_Initialize(wComLink* link, void* context, wComLink_ConnectFn connect, wComLink_ReadFn read,
                        wComLink_WriteFn write, wComLink_DisconnectFn disconnect) {
    if (link == nullptr) return -1;
    memset(link, 0, sizeof(*link));
    link->carrierContext = context;
    link->m_Connect = connect;
    link->read = read;
    link->write = write;
    link->disconnect = disconnect;
    link->maxBody = ComMessage_MAX_SIZE;
    link->RX.enabled = 1;
    link->TX.enabled = 1;
    wComLink_ResetBuffer(&link->RX);
    wComLink_ResetBuffer(&link->TX);
    const u64 now = SystemMonotonicMS();
    link->connected = connect == nullptr ? 1 : 0;
    // With a connect function the deadline is zero, so the first wComLink_Work connects without
    // waiting. Without one the carrier counts as connected from the start and gets a full timeout.
    link->linkDeadline = link->connected ? now + wComLink_TimeoutMS : 0;
    link->nextHeartbeat = now;
    // Any value but zero turns on the rolling of the counters, and 1 makes it happen at the first
    // wComLink_Work.
    link->nextRoll = 1;
    return 0;
}

// The caller owns the link and returns it through wComLink_DisposePtr. When out is null nobody
// could hold the link, so it is freed at once and the result is still that of the initialization.
int wComLink_InitializePtr(void* context, wComLink_ConnectFn connect, wComLink_ReadFn read, wComLink_WriteFn write,
                           wComLink_DisconnectFn disconnect, wComLink** out) {
    auto* link = static_cast<wComLink*>(WAllocator_Alloc(sizeof(wComLink)));
    if (link == nullptr) return -1;
    const int rc = wComLink_Initialize(link, context, connect, read, write, disconnect);
    if (rc == 0 && out != nullptr) {
        *out = link;
    } else {
        WAllocator_Free(link);
    }
    return rc;
}

// A lower layer that knows its own limit takes precedence; the link's maxBody applies only without
// one.
int wComLink_GetMaxSize(void* context, ComMessage* message) {
    auto* link = static_cast<wComLink*>(context);
    if (link->lower.GetMaxSize != nullptr) return link->lower.GetMaxSize(link->lower.context, message);
    return link->maxBody;
}

// Frame bytes, counters and the enabled flag are kept.
void wComLink_ResetBuffer(wComLinkBuffer* buffer) {
    buffer->pending = 0;
    buffer->mode = 0;
    buffer->pointer = buffer->frame;
    buffer->count = 0;
}

// The count changes its meaning here: it comes in as the payload length and leaves as the number
// of bytes to send. A payload of 10 becomes 17, an empty one 5. The buffer must therefore be reset
// before it is prepared again. On -1 nothing becomes pending.
int wComLink_PrepareBuffer(wComLinkBuffer* buffer, u8 mode) {
    const u16 n = buffer->count;
    if (n > ComMessage_MAX_SIZE) {
        wrintf("wComLink_PrepareBuffer: payload of %u bytes exceeds %i\r\n", static_cast<unsigned>(n),
               ComMessage_MAX_SIZE);
        return -1;
    }
    buffer->mode = mode;
    buffer->frame[0] = mode;
    WriteBE16(buffer->frame + 1, n);
    // Computed after the mode and length are in place, because it covers exactly these three
    // bytes.
    WriteBE16(buffer->frame + 3, crc16(wComFrame_CRCSeed, buffer->frame, 3));
    u16 total = n;
    if (n > 0) {
        WriteBE16(buffer->frame + wComFrame_HeaderSize + n,
                  crc16(wComFrame_CRCSeed, buffer->frame + wComFrame_HeaderSize, n));
        total = static_cast<u16>(total + 2);
    }
    buffer->count = static_cast<u16>(total + wComFrame_HeaderSize);
    buffer->pending = 1;
    buffer->pointer = buffer->frame;
    return 0;
}

// Takes at most 512 bytes per call; the rest waits in the carrier. A read that fails or brings
// nothing changes no state here, and a lasting silence is left to the link deadline.
void wComLink_ProcessRead(wComLink* link, u64 nowMS) {
    link->RX.counters[wComLinkCounter_Calls]++;
    if (link->read == nullptr) return;
    u8 scratch[512];
    const int n = link->read(link->carrierContext, scratch, static_cast<int>(sizeof(scratch)));
    if (n <= 0) return;
    // Limits a carrier that reports more than it was asked for, so the parser stays inside the
    // scratch buffer.
    const int got = n > static_cast<int>(sizeof(scratch)) ? static_cast<int>(sizeof(scratch)) : n;
    link->RX.counters[wComLinkCounter_Bytes] += static_cast<u32>(got);
    Parse(link, scratch, scratch + got, nowMS);
}

// A carrier may take only part of a frame. If 10 of 17 bytes go out, the pointer moves on by 10,
// the count falls to 7 and pending stays set, so the next wComLink_Work sends the rest. A write
// that returns zero or less leaves the frame as it is for another attempt.
void wComLink_ProcessWrite(wComLink* link, u64 nowMS) {
    wComLinkBuffer* tx = &link->TX;
    tx->counters[wComLinkCounter_Calls]++;
    if (!tx->pending) return;
    if (tx->count == 0) {
        tx->counters[wComLinkCounter_Frames]++;
        wComLink_ResetBuffer(tx);
        return;
    }
    if (link->write == nullptr) return;
    const int n = link->write(link->carrierContext, tx->pointer, tx->count);
    if (n > 0) {
        const u16 sent = n > tx->count ? tx->count : static_cast<u16>(n);
        tx->counters[wComLinkCounter_Bytes] += sent;
        if (link->debug) {
            wrintf("TX RAW: ");
            hex_printf(tx->pointer, sent);
            wrintf("\r\n");
        }
        tx->pointer += sent;
        tx->count = static_cast<u16>(tx->count - sent);
        // A send-only link keeps itself up by writing.
        if (!link->RX.enabled) link->linkDeadline = nowMS + wComLink_TimeoutMS;
    }
    if (tx->count == 0) {
        tx->counters[wComLinkCounter_Frames]++;
        wComLink_ResetBuffer(tx);
    }
}

// The order of the steps matters: connection first, then reading, so that an RTS or DTR just
// received already counts when the sending part decides. Most branches of that part return after
// one write.
void wComLink_Work(wComLink* link, u64 nowMS) {
    // 1. Per-second counters.
    if (link->nextRoll != 0 && nowMS >= link->nextRoll) {
        link->nextRoll = nowMS + 1000;
        for (wComLinkBuffer* b : {&link->RX, &link->TX}) {
            memcpy(b->previousCounters, b->counters, sizeof(b->counters));
            memset(b->counters, 0, sizeof(b->counters));
        }
    }
    // 2. Both directions off.
    if (!link->RX.enabled && !link->TX.enabled) {
        if (link->connected) {
            Disconnect(link);
            link->connected = 0;
            // Reported once, since connected is cleared and later calls skip this block.
            ReportState(link, wComLink_State_Down, nowMS);
        }
        return;
    }
    // 3. Link deadline: down, then connect at once.
    if (nowMS >= link->linkDeadline) {
        // Requests and permissions belong to the connection that timed out and must not carry over
        // to the next.
        link->rtsSent = 0;
        link->rtsReceived = 0;
        link->dtrReceived = 0;
        if (link->connected) {
            if (link->debug) wrintf("WCTO!\r\n");
            Disconnect(link);
            link->connected = 0;
            link->linkDeadline = nowMS + wComLink_TimeoutMS;
            ReportState(link, wComLink_State_Down, nowMS);
        }
        // A carrier without a connect function cannot be reopened, so the link is reported up
        // again in the same call.
        if (link->m_Connect == nullptr) {
            link->linkDeadline = nowMS + wComLink_TimeoutMS;
            link->connected = 1;
            ReportState(link, wComLink_State_Up, nowMS);
        } else {
            // 0 means connected, 2 leaves state and deadline unchanged, and anything else is a
            // failure that waits a full timeout before the next attempt. With a 2 during the first
            // connection the deadline is already past, so the next call asks again.
            const int rc = link->m_Connect(link->carrierContext);
            if (rc == 0) {
                if (link->debug) wrintf("ComCarrier_State_Connected\r\n");
                link->linkDeadline = nowMS + wComLink_TimeoutMS;
                link->connected = 1;
                ReportState(link, wComLink_State_Up, nowMS);
            } else if (rc != 2) {
                if (link->debug) wrintf("_wComLink->m_Connect: %i\r\n", rc);
                Disconnect(link);
                link->connected = 0;
                link->linkDeadline = nowMS + wComLink_TimeoutMS;
                ReportState(link, wComLink_State_Down, nowMS);
            }
        }
    }
    // 4-6.
    if (!link->connected) return;
    if (link->RX.enabled) wComLink_ProcessRead(link, nowMS);
    if (!link->TX.enabled) return;
    // TX holds a single frame, so a partly sent one has to go out completely before another can be
    // built in the buffer.
    if (link->TX.pending) {
        wComLink_ProcessWrite(link, nowMS);
        return;
    }
    // 7. Idle TX: heartbeat time.
    if (nowMS >= link->nextHeartbeat) {
        link->nextHeartbeat = nowMS + wComLink_HeartbeatMS;
        // With the handshake on no heartbeat is sent. An exchange that got stuck is forgotten
        // instead, and the next call can start over with a fresh RTS, which also shows the peer
        // that this side is alive.
        if (!link->handshake) {
            PrepareEmpty(link, wComFrame_Mode_Heartbeat);
            if (link->debug) wrintf("TX: HEARTBEAT\r\n");
        } else {
            link->rtsSent = 0;
            link->rtsReceived = 0;
            link->dtrReceived = 0;
        }
        wComLink_ProcessWrite(link, nowMS);
        return;
    }
    // 8. The handshake before a data frame.
    if (link->handshake) {
        // The peer's request is answered before an own one is made, so two sides that both want to
        // send do not keep waiting for each other.
        if (link->rtsReceived) {
            link->nextHeartbeat = nowMS + wComLink_HeartbeatMS;
            link->rtsReceived = 0;
            PrepareEmpty(link, wComFrame_Mode_DTR);
            if (link->debug) wrintf("TX: DTR\r\n");
            wComLink_ProcessWrite(link, nowMS);
            return;
        }
        if (link->dtrReceived) {
            if (nowMS >= link->dtrDeadline) {
                link->rtsSent = 0;
                link->dtrReceived = 0;
            }
        } else if (link->rtsSent) {
            // While the answer is awaited no data is sent. Once the window has passed, clearing
            // the flag lets the next call repeat the RTS.
            if (nowMS >= link->dtrDeadline) link->rtsSent = 0;
            wComLink_ProcessWrite(link, nowMS);
            return;
        } else {
            link->rtsSent = 1;
            // The same field first limits the wait for the DTR; when the DTR arrives, HandleFrame
            // restarts it as the time allowed for sending.
            link->dtrDeadline = nowMS + wComLink_DTRWindowMS;
            link->nextHeartbeat = nowMS + wComLink_HeartbeatMS;
            link->dtrReceived = 0;
            PrepareEmpty(link, wComFrame_Mode_RTS);
            if (link->debug) wrintf("TX: RTS\r\n");
            wComLink_ProcessWrite(link, nowMS);
            return;
        }
    }
    // 9. Data.
    DataStep(link, nowMS);
}

// The link owns no memory besides itself, and the carrier is not disconnected here.
void wComLink_Dispose(wComLink* link) { (void)link; }

// Frees the link and nulls the caller's pointer, so calling it twice does no harm.
void wComLink_DisposePtr(wComLink** link) {
    if (link == nullptr || *link == nullptr) return;
    wComLink_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
