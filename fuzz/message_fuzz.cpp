// The JSON body of a protocol message, plain or compressed. The first input byte
// picks the form: the rest as the body unchanged, as plain text, or compressed
// by zlib here with its true or a fuzzed announced length, so that valid
// streams reach the decompressor's far side. A body that reads as JSON is
// written again by the message's own writer and must read back equal.
#include <jansson.h>
#include <zlib.h>

#include <cstdint>

#include "VanuCore/com/ComMessage.h"
#include "fuzz/FuzzKit.h"

namespace {

Bytes Compressed(const u8* text, size_t n, u32 announced) {
    uLong bound = compressBound(static_cast<uLong>(n));
    Bytes z(bound);
    if (compress2(z.data(), &bound, text, static_cast<uLong>(n), 6) != Z_OK) return {};
    z.resize(bound);
    Bytes body = {0, static_cast<u8>(announced >> 24), static_cast<u8>(announced >> 16), static_cast<u8>(announced >> 8),
                  static_cast<u8>(announced)};
    FuzzKit_Append(&body, z);
    return body;
}

json_t* Read(const Bytes& body) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, body.empty() ? 1 : static_cast<int>(body.size()));
    Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size()));
    m.content = ComMessage_Content_JSON;
    json_t* j = ComMessage_ReadJSON(&m);
    ComMessage_Dispose(&m);
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_Clock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return -1;
    const u8 form = data[0] & 3;
    const u8* rest = data + 1;
    size_t n = size - 1;
    Bytes body;
    switch (form) {
        case 0:  // the body exactly as it came
            body.assign(rest, rest + n);
            break;
        case 1:  // plain text with its terminator
            body.assign(rest, rest + n);
            body.push_back(0);
            break;
        case 2:  // compressed, the true length announced
            body = Compressed(rest, n, static_cast<u32>(n));
            break;
        default: {  // compressed, the length announced taken from the input
            if (n < 4) return 0;
            const u32 announced = (static_cast<u32>(rest[0]) << 24) | (static_cast<u32>(rest[1]) << 16) |
                                  (static_cast<u32>(rest[2]) << 8) | rest[3];
            body = Compressed(rest + 4, n - 4, announced);
            break;
        }
    }
    json_t* j = Read(body);
    if (j == nullptr) return 0;

    ComMessage again;
    ComMessage_Initialize(&again, ComMessage_Type_Request, -1);
    if (ComMessage_SetJSON(&again, j) == 0) {
        json_t* back = ComMessage_ReadJSON(&again);
        if (back == nullptr || !json_equal(j, back)) {
            fprintf(stderr, "message: a JSON body written again does not read back equal\n");
            abort();
        }
        json_decref(back);
    }
    ComMessage_Dispose(&again);
    json_decref(j);
    return 0;
}
