// The Modbus daemon's socket stream and the register combining. The first byte
// picks the part: below 0x80 the rest is the daemon's byte stream, taken in the
// slices that byte picks and again one byte at a time (the frames handed up must
// agree and each must fit its type); 0x80-0xBF a point mapping (mode, type, scale,
// offset, registers) combined and split again, where the exact cases must come back
// unchanged; 0xC0 and up a point description in JSON.
#include <jansson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VanuCore/hardware/ModbusDaemon.h"
#include "VanuCore/hardware/ModbusPoint.h"
#include "fuzz/FuzzKit.h"

namespace {

void OnFrame(const u8* frame, const u8* payload, void* user) {
    const int length = (frame[1] << 8) | frame[2];
    if (payload != frame + 3 || ModbusDaemon_CheckFrame(frame[0], payload, length) != 0) abort();
    static_cast<std::vector<Bytes>*>(user)->emplace_back(frame, frame + 3 + length);
}

void Frames(const uint8_t* data, size_t size) {
    FuzzKit_CompareSlicing("modbus", data, size, [](FuzzKit_Stream* stream, bool) {
        std::vector<Bytes> frames;
        ModbusDaemon d{};
        d.state = ModbusDaemonState_READY;
        d.pid = -1;
        d.socket = -1;
        d.frameCallback = OnFrame;
        d.user = &frames;
        u8 piece[4096];
        for (;;) {
            const int n = stream->Read(piece, sizeof piece);
            if (n <= 0) break;
            if (ModbusDaemon_Deliver(&d, piece, n) < 0) {
                frames.push_back(Bytes{0xFF});   // where the protocol error fell
                break;
            }
            if (d.fill < 0 || d.fill > ModbusDaemon_BufferSize) abort();
        }
        return frames;
    });
}

const ModbusCombine kModes[] = {ModbusCombine_RAW16,      ModbusCombine_RAW16S,     ModbusCombine_UINT32_BE,
                                ModbusCombine_UINT32_LE,  ModbusCombine_INT32_BE,   ModbusCombine_INT32_LE,
                                ModbusCombine_FLOAT32_BE, ModbusCombine_FLOAT32_LE, ModbusCombine_UINT64_BE,
                                ModbusCombine_UINT64_LE,  ModbusCombine_INT64_BE,   ModbusCombine_INT64_LE,
                                ModbusCombine_FLOAT64_BE, ModbusCombine_FLOAT64_LE};

void Combine(const uint8_t* data, size_t size) {
    u8 b[20] = {};
    memcpy(b, data, size < sizeof b ? size : sizeof b);
    ModbusPoint mp{};
    mp.combine = kModes[b[0] % 14];
    const u8 type = static_cast<u8>(b[1] % ComValue_Type_Count);
    const bool plain = (b[2] & 1) != 0;
    memcpy(&mp.scale, b + 3, 4);
    memcpy(&mp.offset, b + 7, 4);
    if (plain) {
        mp.scale = 1.0f;
        mp.offset = 0.0f;
    }
    if (mp.scale == 0.0f) mp.scale = 1.0f;
    mp.registerCount = 1 + (b[2] >> 1) % 4;
    for (int i = 0; i < 4; i++) mp.registers[i].value = static_cast<u16>((b[11 + 2 * i] << 8) | b[12 + 2 * i]);
    ComValue value{};
    value.type = type;
    const int rc = ModbusPoint_CombineToComValue(&mp, &value);
    if (value.type != type) abort();   // the declared type always stays
    u16 back[4];
    const int split = ModbusPoint_DecomposeFromComValue(&mp, &value, back);
    if (rc != 0 || split != 0 || !plain || mp.registerCount != ModbusCombine_RegisterCount(mp.combine)) return;
    // Integer registers through a type that holds them whole come back unchanged.
    const bool exact =
        (type == ComValue_Type_DOUBLE && mp.combine >= ModbusCombine_RAW16 && mp.combine <= ModbusCombine_INT32_LE) ||
        (type == ComValue_Type_UI64 && (mp.combine == ModbusCombine_UINT64_BE || mp.combine == ModbusCombine_UINT64_LE)) ||
        (type == ComValue_Type_I64 && (mp.combine == ModbusCombine_INT64_BE || mp.combine == ModbusCombine_INT64_LE));
    if (!exact) return;
    for (int i = 0; i < mp.registerCount; i++) {
        if (back[i] != mp.registers[i].value) abort();
    }
}

void Describe(const uint8_t* data, size_t size) {
    json_error_t error;
    json_t* root = json_loadb(reinterpret_cast<const char*>(data), size, 0, &error);
    if (root == nullptr) return;
    ModbusPoint mp{};
    if (ModbusPoint_Read(&mp, nullptr, root, size % 2) == 0) {
        if (mp.registerCount < 1 || mp.registerCount > ModbusPoint_MaxRegisters || mp.scale == 0.0f) abort();
    }
    json_decref(root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] < 0x80) Frames(data, size);
    else if (data[0] < 0xC0) Combine(data + 1, size - 1);
    else Describe(data + 1, size - 1);
    return 0;
}
