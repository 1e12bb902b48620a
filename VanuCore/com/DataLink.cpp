/*
 * Moves framed messages over a polled carrier: a DataLink_Work call runs one step of the state
 * machine and does not wait itself, it only sets a delay that later calls check against nowMS.
 * Incoming bytes pass from the carrier through Parse, which keeps its progress in readState and RX
 * between calls, to DataLink_HandleIncommingPacket and the layer above. Outgoing frames are built
 * whole in TX by one step and sent in slices by the following ones. When no accepted frame renews
 * the silence deadline, the link passes through Timeout, Disconnect and Disconnected to Idle and
 * connects again.
 */
#include "VanuCore/com/DataLink.h"

#include <cstring>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

namespace {

// Zero length makes this a header-only frame with no body CRC. The last two bytes sit where the
// header CRC goes and are fixed here, so they have to change together with wComFrame_CRCSeed.
constexpr u8 kHeartbeatFrame[wComFrame_HeaderSize] = {0xAA, 0x00, 0x00, 0xBA, 0x61};

u16 ReadBE16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

void WriteBE16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v & 0xFF);
}

// Appends up to `wanted` body bytes in all from [*p, end); true once the body holds them.
bool Take(Buffer* body, const u8** p, const u8* end, u32 wanted) {
    // Progress is held in body->length alone, so a field cut off by the end of a read resumes on
    // the next one: with 2 of 5 header bytes held, a run of one byte gives 3 and false.
    if (body->length >= wanted) return true;
    const size_t left = static_cast<size_t>(end - *p);
    const u32 n = wanted - body->length < left ? wanted - body->length : static_cast<u32>(left);
    Buffer_AddBuffer(body, *p, n);
    *p += n;
    return body->length == wanted;
}

// The frame parser over a run of bytes: the preamble hunt skips to the next mode byte,
// the header and the body are appended in one piece each as far as the run reaches.
void Parse(DataLink* link, const u8* p, const u8* end, u64 nowMS) {
    DataLink_MessageBuffer* rx = &link->RX;
    Buffer* body = &rx->message.buffer;
    while (p < end) {
        u32 state = link->readState;
        link->previousReadState = state;
        if (state == DataLink_ReadState_Idle || state == DataLink_ReadState_CRCFailed) {
            state = DataLink_ReadState_Preamble;
            link->readState = state;
        }
        switch (state) {
            case DataLink_ReadState_Preamble:
                while (p < end && !wComFrame_IsMode(*p)) p++;
                if (p == end) return;
                // The header offsets below count from the mode byte, so it has to land at data[0]
                // of an emptied buffer.
                DataLink_ResetMessageBuffer(rx);
                rx->mode = *p;
                Buffer_AddUInt8(body, *p++);
                link->readState = DataLink_ReadState_Header;
                break;
            case DataLink_ReadState_Header: {
                if (!Take(body, &p, end, wComFrame_HeaderSize)) return;
                const u16 crcIn = ReadBE16(rx->data + 3);
                const u16 crcCalc = crc16(wComFrame_CRCSeed, rx->data, 3);
                if (crcIn != crcCalc) {
                    wrintf("DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X\r\n", crcIn, crcCalc);
                    // The header may have started on a stray mode byte: hunt again from
                    // the byte after it, so a frame that began inside it is found.
                    u8 rest[wComFrame_HeaderSize - 1];
                    // Copied out because the new hunt resets RX and zeroes data. Four bytes cannot
                    // complete a five-byte header, so the inner call does not recurse again; it
                    // leaves readState at Preamble, or at Header with the bytes it kept, and the
                    // outer loop carries on from there.
                    memcpy(rest, rx->data + 1, sizeof(rest));
                    link->readState = DataLink_ReadState_Idle;
                    Parse(link, rest, rest + sizeof(rest), nowMS);
                    break;
                }
                rx->length = ReadBE16(rx->data + 1);
                // Checked before any body byte is taken, because the body is appended to the fixed
                // data array.
                if (rx->length > ComMessage_MAX_SIZE) {
                    wrintf("Warning! wComLink RX exceeded ComMessage_MAX_SIZE (%i)! > %u\r\n", ComMessage_MAX_SIZE,
                           static_cast<unsigned>(rx->length));
                    link->readState = DataLink_ReadState_Idle;
                } else if (rx->length == 0) {
                    link->readState = DataLink_ReadState_Idle;
                    // A header-only frame is complete at this point and carries no body CRC to
                    // wait for.
                    DataLink_HandleIncommingPacket(link, nowMS);
                } else {
                    link->readState = DataLink_ReadState_Body;
                }
                break;
            }
            case DataLink_ReadState_Body:
                if (Take(body, &p, end, static_cast<u32>(wComFrame_HeaderSize + rx->length))) {
                    link->readState = DataLink_ReadState_CRC;
                }
                break;
            case DataLink_ReadState_CRC: {
                // Header 5, payload and CRC 2: a payload of 10 ends at 15 bytes held, and its CRC
                // at offsets 15 and 16 completes the frame at 17.
                if (!Take(body, &p, end, static_cast<u32>(rx->length + 7))) return;
                const u16 crcIn = ReadBE16(rx->data + wComFrame_HeaderSize + rx->length);
                const u16 crcCalc = crc16(wComFrame_CRCSeed, rx->data + wComFrame_HeaderSize, rx->length);
                if (crcIn != crcCalc) {
                    wrintf("DataLink Body CRC Failed\r\n");
                    link->readState = DataLink_ReadState_CRCFailed;
                    break;
                }
                // Takes the CRC back off, so the message ends with its payload.
                Buffer_ReverseWrite(body, 2);
                link->readState = DataLink_ReadState_Idle;
                DataLink_HandleIncommingPacket(link, nowMS);
                break;
            }
            default:
                link->readState = DataLink_ReadState_Idle;
                break;
        }
    }
}

}  // namespace

// Zeroing means state Idle, no delay, silence not started and a heartbeat due at once. The two
// resets then attach the message bodies to the data arrays inside the link itself, so the record
// must stay at its address and not be copied by value.
int DataLink_Initialize(DataLink* link) {
    if (link == nullptr) return -1;
    memset(link, 0, sizeof(*link));
    DataLink_ResetMessageBuffer(&link->RX);
    DataLink_ResetMessageBuffer(&link->TX);
    return 0;
}

int DataLink_InitializePtr(DataLink** out) {
    if (out == nullptr) return -1;
    auto* link = static_cast<DataLink*>(WAllocator_Alloc(sizeof(DataLink)));
    if (link == nullptr) return -1;
    DataLink_Initialize(link);
    *out = link;
    return 0;
}

// The function table is copied, but what its context points to must live as long as the link uses
// it. Without a connect function the link goes straight to Connected.
int DataLink_Setup(DataLink* link, const ComCarrier* carrier) {
    if (link == nullptr) return -1;
    if (carrier != nullptr) {
        link->carrier = *carrier;
        if (carrier->connect == nullptr) link->state = DataLink_State_Connected;
    }
    return 0;
}

void DataLink_ResetMessageBuffer(DataLink_MessageBuffer* buffer) {
    if (buffer == nullptr) return;
    buffer->mode = 0;
    buffer->length = 0;
    memset(buffer->data, 0, sizeof(buffer->data));
    ComMessage_Clear(&buffer->message);
    buffer->message.proto = ComMessage_ProtoType_WCOM;
    Buffer_Set(&buffer->message.buffer, buffer->data, sizeof(buffer->data));
}

// Parse calls this only once the CRCs have matched, so noise on the line does not keep the link
// alive. Frames without a payload renew the deadline and are not handed up.
u32 DataLink_HandleIncommingPacket(DataLink* link, u64 nowMS) {
    DataLink_MessageBuffer* rx = &link->RX;
    link->silenceDeadline = nowMS + DataLink_SilenceMS;
    if (rx->mode == wComFrame_Mode_Data && rx->length > 0) {
        // Reading starts at the payload. The message lies in RX, which the next frame overwrites,
        // so a receiver must take what it needs during the call.
        Buffer_SetReadAddress(&rx->message.buffer, wComFrame_HeaderSize);
        if (link->funcOut.MessageReceived != nullptr) {
            link->funcOut.MessageReceived(link->funcOut.context, &rx->message, nowMS);
        }
    }
    return link->state;
}

u32 DataLink_Work_Connecting(DataLink* link, u64 nowMS) {
    if (link->carrier.connect == nullptr) return DataLink_State_Connected;
    const int rc = link->carrier.connect(link->carrier.context, nowMS);
    switch (rc) {
        case 0:
            link->silenceDeadline = nowMS + DataLink_SilenceMS;
            // A frame cut off by the previous connection must not be continued with bytes of the
            // new one.
            link->readState = DataLink_ReadState_Idle;
            return DataLink_State_Connected;
        case 1:
            return DataLink_State_Disconnect;
        case 2:
            link->delay = nowMS + 100;
            return DataLink_State_Connecting;
        default:
            return DataLink_State_Error;
    }
}

u32 DataLink_Work_Connected_Read(DataLink* link, u64 nowMS) {
    if (link->carrier.read == nullptr) return DataLink_State_Connected;
    u8 scratch[wComFrame_MaxSize];
    const int n = link->carrier.read(link->carrier.context, scratch, static_cast<int>(sizeof(scratch)));
    if (n <= 0) return DataLink_State_Connected;
    const int got = n > static_cast<int>(sizeof(scratch)) ? static_cast<int>(sizeof(scratch)) : n;
    Parse(link, scratch, scratch + got, nowMS);
    return DataLink_State_Connected;
}

u32 DataLink_Work_Connected_Write(DataLink* link, u64 nowMS) {
    (void)nowMS;
    Buffer* body = &link->TX.message.buffer;
    // With 450 bytes unread, three steps offer 200, 200 and 50. What the carrier does not accept
    // stays unread and is offered again.
    const u32 n = body->unread < static_cast<u32>(DataLink_WriteSlice) ? body->unread : DataLink_WriteSlice;
    if (link->carrier.write == nullptr) {
        // Without a writer the bytes are dropped, otherwise TX would never empty and no further
        // message would be fetched.
        Buffer_ForwardRead(body, n);
        return DataLink_State_Connected;
    }
    const int w = link->carrier.write(link->carrier.context, body->readPtr, static_cast<int>(n));
    if (w > 0) Buffer_ForwardRead(body, static_cast<u32>(w) < n ? static_cast<u32>(w) : n);
    return DataLink_State_Connected;
}

u32 DataLink_Work_Connected_NextOutgoing(DataLink* link, u64 nowMS) {
    DataLink_MessageBuffer* tx = &link->TX;
    Buffer* body = &tx->message.buffer;
    DataLink_ResetMessageBuffer(tx);
    // Leaves room for the header, which can be filled in only when the payload's length is known.
    Buffer_ForwardWrite(body, wComFrame_HeaderSize);
    int rc = 0;
    if (link->funcOut.NextMessage != nullptr) rc = link->funcOut.NextMessage(link->funcOut.context, &tx->message, nowMS);
    if (rc == 1) {
        // The layer above must write into the frame and keep within one payload.
        const u32 length = body->storage == tx->data && body->length >= static_cast<u32>(wComFrame_HeaderSize)
                               ? body->length - wComFrame_HeaderSize
                               : 0xFFFFFFFFu;
        // A body moved to other storage or shorter than the header yields 0xFFFFFFFF above, so
        // this one test rejects it along with payloads that are too long.
        if (length > static_cast<u32>(ComMessage_MAX_SIZE)) {
            wrintf("DataLink: outgoing payload of %u bytes exceeds %i, dropped\r\n", length, ComMessage_MAX_SIZE);
            DataLink_ResetMessageBuffer(tx);
            return DataLink_State_Connected;
        }
        tx->mode = wComFrame_Mode_Data;
        tx->length = static_cast<u16>(length);
        tx->data[0] = wComFrame_Mode_Data;
        WriteBE16(tx->data + 1, tx->length);
        WriteBE16(tx->data + 3, crc16(wComFrame_CRCSeed, tx->data, 3));
        if (tx->length != 0) Buffer_AddUInt16(body, crc16(wComFrame_CRCSeed, tx->data + wComFrame_HeaderSize, tx->length));
        link->heartbeatDeadline = nowMS + DataLink_HeartbeatMS;
        return DataLink_State_Connected;
    }
    if (link->funcOut.NextMessage == nullptr) wrintf("DataLink: No funcOut.next defined.\r\n");
    // Removes the reserved header space too; left in place it would count as unread bytes and be
    // sent.
    DataLink_ResetMessageBuffer(tx);
    if (nowMS >= link->heartbeatDeadline) {
        tx->mode = wComFrame_Mode_Heartbeat;
        Buffer_AddBuffer(body, kHeartbeatFrame, sizeof(kHeartbeatFrame));
        link->heartbeatDeadline = nowMS + DataLink_HeartbeatMS;
    }
    return DataLink_State_Connected;
}

u32 DataLink_Work_Connected(DataLink* link, u64 nowMS) {
    // Zero is found when a carrier without connect starts, so its silence period begins with its
    // first connected step.
    if (link->silenceDeadline == 0) {
        link->silenceDeadline = nowMS + DataLink_SilenceMS;
    } else if (nowMS >= link->silenceDeadline) {
        return DataLink_State_Timeout;
    }
    DataLink_Work_Connected_Read(link, nowMS);
    // A step either sends a slice or builds the next frame, so a new frame is started only after
    // the last one has gone out completely, and its first bytes leave with a later call.
    if (link->TX.message.buffer.unread > 0) return DataLink_Work_Connected_Write(link, nowMS);
    return DataLink_Work_Connected_NextOutgoing(link, nowMS);
}

u32 DataLink_Work_Disconnect(DataLink* link, u64 nowMS) {
    (void)nowMS;
    if (link->carrier.disconnect != nullptr) link->carrier.disconnect(link->carrier.context);
    // The next connection starts its own silence period (also for a carrier without connect).
    link->silenceDeadline = 0;
    return DataLink_State_Disconnected;
}

void DataLink_Work(DataLink* link, u64 nowMS) {
    if (link == nullptr) return;
    if (link->state != link->previousState) link->previousState = link->state;
    if (link->delay != 0) {
        if (nowMS < link->delay) return;
        link->delay = 0;
    }
    u32 next = DataLink_State_Error;
    switch (link->state) {
        case DataLink_State_Idle:
            next = link->carrier.connect == nullptr ? DataLink_State_Connected : DataLink_State_Connecting;
            break;
        case DataLink_State_Connecting:
            next = DataLink_Work_Connecting(link, nowMS);
            break;
        case DataLink_State_Connected:
            next = DataLink_Work_Connected(link, nowMS);
            break;
        case DataLink_State_NothingToDo:
            next = DataLink_State_Connected;
            break;
        case DataLink_State_Disconnect:
            next = DataLink_Work_Disconnect(link, nowMS);
            break;
        case DataLink_State_Disconnected:
            // After a timeout, 100 ms pass before the disconnect and 1000 ms before Idle runs, so
            // a new attempt starts at least 1100 ms later.
            link->delay = nowMS + 1000;
            next = DataLink_State_Idle;
            break;
        case DataLink_State_Timeout:
        case DataLink_State_Error:
            link->delay = nowMS + 100;
            next = DataLink_State_Disconnect;
            break;
        default:
            next = DataLink_State_Error;
            break;
    }
    link->state = next;
    if (link->carrier.work != nullptr) link->carrier.work(link->carrier.context, nowMS);
}

// Calls disconnect in any state, even when the link has already disconnected, so a carrier must
// accept that. Clearing the carrier afterwards keeps a second call from reaching it again.
void DataLink_Dispose(DataLink* link) {
    if (link == nullptr) return;
    if (link->carrier.disconnect != nullptr) link->carrier.disconnect(link->carrier.context);
    link->delay = 0;
    link->silenceDeadline = 0;
    link->state = DataLink_State_Idle;
    link->readState = DataLink_ReadState_Idle;
    DataLink_ResetMessageBuffer(&link->RX);
    DataLink_ResetMessageBuffer(&link->TX);
    memset(&link->carrier, 0, sizeof(link->carrier));
}

void DataLink_DisposePtr(DataLink** link) {
    if (link == nullptr || *link == nullptr) return;
    DataLink_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}

const char* DataLink_StateToString(u32 state) {
    static const char* const kNames[] = {"Idle", "Connecting", "Connected", "NothingToDo",
                                         "Disconnect", "Disconnected", "Timeout", "Error"};
    return state < 8 ? kNames[state] : "Unknown";
}

const char* DataLink_ReadStateToString(u32 readState) {
    static const char* const kNames[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};
    return readState < 6 ? kNames[readState] : "Unknown";
}
