/*
 * Manages a message as a set of header values plus one owned body buffer, and defines how JSON
 * travels in that body. Short JSON is stored as text with a terminator; longer JSON is stored as a
 * zero byte, the text length and zlib data, and the reader tells the two apart by the first byte.
 * Copying is split into header and body, so callers can pair a header with just part of a body.
 * Callbacks are kept in a fixed set of slots and receive events until one of them stops the round.
 * A message has to be initialised before use, and its body freed exactly once.
 */
#include "VanuCore/com/ComMessage.h"

#include <jansson.h>
#include <zlib.h>

#include <cstring>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

// These tables are indexed by the numeric value, so their order has to follow the constants: type
// 2 prints as "ServiceRequest". A new constant needs its name at the same position.
const char* const ComMessage_Type_PRI[ComMessage_Type_Count] = {
    "NONE", "Service", "ServiceRequest", "ServiceResponse", "ConfirmServiceResponse",
    "UnAck", "Ack", "ConfirmAck", "Request", "Response", "ConfirmResponse",
    "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse",
};
const char* const ComMessage_State_PRI[ComMessage_State_Count] = {
    "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED",
};
// The extra null entry lets a reader walk the table without knowing its size.
const char* const ComMessage_Event_PRI[ComMessage_Event_Count + 1] = {
    "SENDING", "SENT", "RESENT", "SEGMENTED", "REQUESTING", "TRANSFERING", "RESPONSE",
    "SEGMENTEDRESPONSE", "CONFIRMED", "DONE", "TIMEOUT", "ERROR", "REMOVED", "CHUNK_START",
    "CHUNK_NEXT", "CHUNK_SENT", "CHUNK_END", "DECRYPTION_ERROR", nullptr,
};
const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count + 1] = {
    "NONE", "WCOM", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "KESTRO", "PORVEN", nullptr,
};
const char* const ComMessage_Content_PRI[ComMessage_Content_Count] = {"RAW", "STRING", "JSON"};

namespace {

// A received message may carry any kind byte: never index past a table.
const char* NameOf(const char* const* table, int count, u32 value) {
    // A value equal to the count is refused too, so the closing null of the longer tables is never
    // returned as a name.
    if (value >= static_cast<u32>(count)) return "UNKNOWN";
    return table[value];
}

// The dump comes from jansson's allocator, which the core may have replaced.
void FreeDump(char* text) {
    json_malloc_t allocate;
    json_free_t release;
    json_get_alloc_funcs(&allocate, &release);
    release(text);
}

const char* TrueFalse(u8 v) { return v != 0 ? "True" : "False"; }

// Expects the marker byte to be consumed already; next come the text length and the zlib data,
// which runs to the end of the unread bytes. The caller owns the returned value and has to release
// it.
json_t* ParseCompressed(ComMessage* message) {
    u32 length = 0;
    if (Buffer_ReadUInt32(&message->buffer, &length) != 0) return nullptr;
    const u32 compressed = message->buffer.unread;
    // The length comes from the peer: bound it before allocating.
    const u64 ratioBound = static_cast<u64>(compressed) * ComMessage_JSONMaxRatio;
    // The bound is computed in 64 bits, because the product may exceed 32. A tiny body that
    // announces a huge text is thus refused before memory is taken. Zero is refused as well, since
    // no JSON text is empty.
    if (length == 0 || length > ComMessage_JSONMaxDecompressed || length > ratioBound) {
        wrintf("ComMessage_ReadJSON: refusing compressed body of %u bytes (%u compressed)\r\n", length, compressed);
        return nullptr;
    }
    auto* scratch = static_cast<u8*>(WAllocator_Alloc(length));
    if (scratch == nullptr) {
        wrintf("Failed to allocate memory for decompression!\r\n");
        return nullptr;
    }
    // Goes in as the room available and comes back as the bytes produced. Data longer than
    // announced makes uncompress fail, and data that is shorter is parsed at its real length.
    uLongf outLength = length;
    const int rc = uncompress(scratch, &outLength, message->buffer.readPtr, compressed);
    if (rc != Z_OK) {
        wrintf("Decompression failed! Code: %i\r\n", rc);
        WAllocator_Free(scratch);
        return nullptr;
    }
    json_t* value = json_loadb(reinterpret_cast<const char*>(scratch), outLength, 0, nullptr);
    WAllocator_Free(scratch);
    return value;
}

}  // namespace

// Forgets the body pointer without freeing it, so it is meant for new memory or for a message
// whose body is already released.
void ComMessage_Clear(ComMessage* message) { memset(message, 0, sizeof(*message)); }

// The sign of bodySize picks the kind of body: 100 gives a fixed 100 bytes, 0 gives none yet, and
// a negative value gives one that starts at 64 bytes and can grow.
int ComMessage_Initialize(ComMessage* message, u32 type, int bodySize) {
    ComMessage_Clear(message);
    if (bodySize > 0) {
        if (Buffer_Allocate(&message->buffer, static_cast<u32>(bodySize), 0) != 0) return -1;
    } else if (bodySize < 0) {
        if (Buffer_Allocate(&message->buffer, 64, 1) != 0) return -1;
    }
    message->type = type;
    message->highSpeed = 0;
    return 0;
}

// Writes out only on success, so after a failure the caller's pointer has its old value.
int ComMessage_InitializePtr(u32 type, int bodySize, ComMessage** out) {
    if (out == nullptr) return -1;
    auto* message = static_cast<ComMessage*>(WAllocator_Alloc(sizeof(ComMessage)));
    if (message == nullptr) return -1;
    if (ComMessage_Initialize(message, type, bodySize) != 0) {
        WAllocator_Free(message);
        return -2;
    }
    *out = message;
    return 0;
}

void ComMessage_Dispose(ComMessage* message) {
    if (message == nullptr) return;
    Buffer_Free(&message->buffer);
}

void ComMessage_DisposePtr(ComMessage** message) {
    if (message == nullptr || *message == nullptr) return;
    Buffer_Free(&(*message)->buffer);
    WAllocator_Free(*message);
    *message = nullptr;
}

// The old body goes first, so its content is lost even when the new allocation fails. The new one
// has a fixed size.
int ComMessage_Alloc(ComMessage* message, u32 size) {
    Buffer_Free(&message->buffer);
    return Buffer_Allocate(&message->buffer, size, 0);
}

void ComMessage_Reset(ComMessage* message) { Buffer_Reset(&message->buffer); }

void ComMessage_Free(ComMessage* message) { Buffer_Free(&message->buffer); }

// Copies what describes the message but not its body, time, state or callbacks, so a copy does not
// report events to the listeners of the original.
void ComMessage_Set(ComMessage* dst, const ComMessage* src) {
    if (dst == src) return;
    dst->highSpeed = src->highSpeed;
    dst->type = src->type;
    dst->proto = src->proto;
    dst->content = src->content;
    dst->id = src->id;
    dst->sequence = src->sequence;
    dst->network = src->network;
    dst->src = src->src;
    dst->dst = src->dst;
    dst->function = src->function;
    dst->channel = src->channel;
    dst->method = src->method;
    dst->segment.id = src->segment.id;
    dst->segment.size = src->segment.size;
    dst->segment.address = src->segment.address;
    dst->hops = src->hops;
    dst->retry = src->retry;
    dst->cryptography = src->cryptography;
    memcpy(dst->signer, src->signer, sizeof(dst->signer));
}

// Takes the whole body from its start, including bytes already read from the source. When the body
// does not fit, the header has already been replaced, so callers must discard the target on a
// nonzero result.
int ComMessage_Copy(ComMessage* dst, const ComMessage* src) {
    ComMessage_Set(dst, src);
    // Has to come before the reset, which would empty the very body that is to be copied.
    if (dst == src) return 0;
    Buffer_Reset(&dst->buffer);
    if (src->buffer.length == 0) return 0;
    return Buffer_AddBuffer(&dst->buffer, src->buffer.storage, src->buffer.length);
}

int ComMessage_Clone(ComMessage* dst, const ComMessage* src) { return ComMessage_Copy(dst, src); }

// Text that is too long is rejected before anything changes, so the old method survives. An empty
// text leaves the type at NONE.
int ComMessage_SetMethodString(ComMessage* message, const char* text) {
    if (text == nullptr) text = "";
    if (strlen(text) > static_cast<size_t>(ComMessage_MethodMax)) return -1;
    message->method.type = ComValue_Type_NONE;
    message->method.size = 0;
    // Clears the full array, so a shorter method leaves no tail of a longer one behind.
    memset(message->method.value.string, 0, sizeof(message->method.value.string));
    if (text[0] != '\0') ComValue_SetString(&message->method, text, 0);
    return 0;
}

int ComMessage_ReadValue(ComMessage* message, ComValue* value) {
    return Buffer_ReadComValue(&message->buffer, value);
}

int ComMessage_WriteValue(ComMessage* message, const ComValue* value) {
    return Buffer_AddComValue(&message->buffer, value);
}

// Appends to whatever the body already holds, and a null value is sent as an empty object. The
// root has to be an object or array, as jansson does not dump a bare number or string with these
// flags.
int ComMessage_SetJSON(ComMessage* message, const json_t* json) {
    char* dumped = nullptr;
    const char* text = "{}";
    if (json != nullptr) {
        dumped = json_dumps(json, JSON_COMPACT);
        if (dumped == nullptr) {
            wrintf("Failed to dump JSON data!\r\n");
            return -1;
        }
        text = dumped;
    }
    const size_t n = strlen(text);
    int result = 0;
    if (n < static_cast<size_t>(ComMessage_JSONPlainLimit)) {
        // The terminator is stored too: "{}" has length 2 and takes 3 bytes. The first byte is a
        // bracket or brace and so cannot be mistaken for the zero that marks compressed data.
        if (Buffer_AddBuffer(&message->buffer, text, static_cast<u32>(n + 1)) != 0) result = -2;
    } else if (n > ComMessage_JSONMaxDecompressed) {
        // A reader refuses larger bodies, so do not send one.
        wrintf("ComMessage_SetJSON: JSON text of %zu bytes is too large\r\n", n);
        result = -2;
    } else {
        // The worst case for this input, so compress2 cannot run out of room. The call then
        // replaces it with the real compressed size, which is what gets stored.
        uLong bound = compressBound(static_cast<uLong>(n));
        auto* scratch = static_cast<u8*>(WAllocator_Alloc(bound));
        if (scratch == nullptr) {
            result = -3;
        } else {
            const int rc = compress2(scratch, &bound, reinterpret_cast<const Bytef*>(text), static_cast<uLong>(n), 6);
            if (rc != Z_OK) {
                wrintf("Compression failed! Code: %i\r\n", rc);
                result = -4;
            } else {
                // Remembered so that a failed write can be undone by difference. If the body held
                // 20 bytes and the marker and length went in before the data failed, it stands at
                // 25 and 5 are taken back.
                const u32 before = message->buffer.length;
                // The stored length is that of the uncompressed text without terminator, which the
                // reader needs to size its memory.
                if (Buffer_AddUInt8(&message->buffer, 0) != 0 ||
                    Buffer_AddUInt32(&message->buffer, static_cast<u32>(n)) != 0 ||
                    Buffer_AddBuffer(&message->buffer, scratch, static_cast<u32>(bound)) != 0) {
                    // A fixed body too small: take back what went in.
                    Buffer_ReverseWrite(&message->buffer, message->buffer.length - before);
                    result = -2;
                }
            }
            WAllocator_Free(scratch);
        }
    }
    if (dumped != nullptr) FreeDump(dumped);
    // Set only on success, because ComMessage_ReadJSON refuses a message without this mark.
    if (result == 0) message->content = ComMessage_Content_JSON;
    return result;
}

// Returns a new value that the caller has to release, or null for other content, an empty body or
// text that does not parse. After plain text the read position is back at its first byte; after a
// compressed body it stands behind the length.
json_t* ComMessage_ReadJSON(ComMessage* message) {
    if (message->content != ComMessage_Content_JSON) return nullptr;
    u8 first = 0;
    if (Buffer_ReadUInt8(&message->buffer, &first) != 0) return nullptr;
    if (first == 0) return ParseCompressed(message);
    // The byte looked at is part of the text, so it is given back before parsing.
    Buffer_ReverseRead(&message->buffer, 1);
    // Parse up to the terminator, or to the end of the received bytes without one.
    const u8* start = message->buffer.readPtr;
    const u32 unread = message->buffer.unread;
    const void* nul = memchr(start, 0, unread);
    // For the 7 characters of {"a":1} followed by a zero, the length is 7, and anything behind the
    // zero is ignored.
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const u8*>(nul) - start) : unread;
    return json_loadb(reinterpret_cast<const char*>(start), length, 0, nullptr);
}

// Takes the first slot without a callback and returns -1 when all are in use. Registering the same
// userData twice takes two slots.
int ComMessage_SetCallback(ComMessage* message, ComMessage_Callback callback, void* userData) {
    for (auto& slot : message->callbacks) {
        if (slot.callback == nullptr) {
            slot.callback = callback;
            slot.userData = userData;
            return 0;
        }
    }
    return -1;
}

// Listeners are identified by userData and not by function, so one function can serve several
// owners. The lowest matching slot is reported.
int ComMessage_GetCallback(ComMessage* message, void* userData, int* slot) {
    for (int i = 0; i < ComMessage_CallbackSlots; i++) {
        if (message->callbacks[i].userData == userData) {
            if (slot != nullptr) *slot = i;
            return 0;
        }
    }
    return 1;
}

// Clears all slots of this owner, and returns 0 even when there were none.
int ComMessage_RemoveCallback(ComMessage* message, void* userData) {
    for (auto& slot : message->callbacks) {
        if (slot.userData == userData) {
            slot.userData = nullptr;
            slot.callback = nullptr;
        }
    }
    return 0;
}

// Runs from the highest slot down, so with slots filled in order the latest listener hears an
// event first. A nonzero result ends the round and is returned, which hides the event from the
// lower slots.
int ComMessage_EventCallback(ComMessage* message, u32 event, ComMessage* other, u64 nowMS) {
    for (int i = ComMessage_CallbackSlots - 1; i >= 0; i--) {
        // A copy, so function and userData stay a pair even if a callback changes the slots. A
        // callback that returns 0 must leave the message alive, as the loop goes on to read the
        // next slot from it.
        const ComMessage_CallbackSlot slot = message->callbacks[i];
        if (slot.callback == nullptr) continue;
        const int rc = slot.callback(slot.userData, event, message, other, nowMS);
        if (rc != 0) return rc;
    }
    return 0;
}

// Gives a short fingerprint of the addressing and call fields. Hops, type and sequence are left
// out, so a message keeps its value while it is forwarded.
int ComMessage_GetHeaderCRC(const ComMessage* message) {
    // The retry count sets the start value, so a repeat of the same message differs: 0 starts at
    // 0xFFFFFFFF and 1 at 0xFFFFFFFE.
    u32 crc = ~static_cast<u32>(message->retry);
    const ComValue* values[] = {&message->id, &message->src, &message->dst, &message->network,
                                &message->function, &message->channel, &message->method};
    for (const ComValue* v : values) {
        const char* text = ComValue_ToString(v);
        // The terminator is included to separate the fields; otherwise "ab" and "c" would give the
        // same result as "a" and "bc".
        crc = crc32(crc, text, strlen(text) + 1);
    }
    return static_cast<int>(crc);
}

// The title may be null, but the message may not.
void ComMessage_Print(const char* title, ComMessage* message) {
    wrintf("\r\n-----------%s-------------\r\n", title != nullptr ? title : "");
    wrintf("type(%u): %s\r\n", message->type, NameOf(ComMessage_Type_PRI, ComMessage_Type_Count, message->type));
    wrintf("state(%u): %s\r\n", message->state, NameOf(ComMessage_State_PRI, ComMessage_State_Count, message->state));
    wrintf("proto(%u): %s\r\n", message->proto,
           NameOf(ComMessage_ProtoType_PRI, ComMessage_ProtoType_Count, message->proto));
    wrintf("content(%u): %s\r\n", message->content,
           NameOf(ComMessage_Content_PRI, ComMessage_Content_Count, message->content));
    wrintf("highSpeed: %s\r\n", TrueFalse(message->highSpeed));
    wrintf("hops: %u\r\n", static_cast<unsigned>(message->hops));
    wrintf("retry: %u\r\n", static_cast<unsigned>(message->retry));
    wrintf("time: %llu (%s)\r\n", static_cast<unsigned long long>(message->time),
           ms_time_to_string(nullptr, message->time, 0));
    wrintf("id: %s\r\n", ComValue_ToString(&message->id));
    wrintf("sequence: %s\r\n", ComValue_ToString(&message->sequence));
    wrintf("network: %s\r\n", ComValue_ToString(&message->network));
    wrintf("src: %s\r\n", ComValue_ToString(&message->src));
    wrintf("dst: %s\r\n", ComValue_ToString(&message->dst));
    wrintf("function: %s\r\n", ComValue_ToString(&message->function));
    wrintf("channel: %s\r\n", ComValue_ToString(&message->channel));
    wrintf("method: %s\r\n", ComValue_ToString(&message->method));
    wrintf("segment.id: %s\r\n", ComValue_ToString(&message->segment.id));
    wrintf("segment.address: %u\r\n", message->segment.address);
    wrintf("segment.size = %u\r\n", message->segment.size);
    const ComMessage_Cryptography& c = message->cryptography;
    wrintf("cryptography.RSA_Signed: %s\r\n", TrueFalse(c.RSA_Signed));
    wrintf("cryptography.RSA_Validated: %s\r\n", TrueFalse(c.RSA_Validated));
    wrintf("cryptography.RSA_Encrypted: %s\r\n", TrueFalse(c.RSA_Encrypted));
    wrintf("cryptography.RSA_Decrypted: %s\r\n", TrueFalse(c.RSA_Decrypted));
    wrintf("cryptography.AES_Encrypted: %s\r\n", TrueFalse(c.AES_Encrypted));
    wrintf("cryptography.AES_Decrypted: %s\r\n", TrueFalse(c.AES_Decrypted));
    // BODY is what is still unread, while RAW covers the whole buffer, including a header that has
    // already been read.
    wrintf("BODY(%ub): ", message->buffer.unread);
    if (message->buffer.unread != 0) hex_printf(message->buffer.readPtr, message->buffer.unread);
    wrintf("\r\nRAW(%ub): ", message->buffer.length);
    if (message->buffer.length != 0) Buffer_Print(&message->buffer);
    wrintf("\r\n-------------------------------\r\n\r\n");
}
