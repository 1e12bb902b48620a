// Series files: the 52-byte header and the slot groups behind it. The first input
// byte says how the rest is taken:
//   bit 0   set the header's CRC to fit, so that the fuzzer's changes reach the
//           fields behind it (start, interval, type, unit) and the slots;
//   bits 1-7 a slot number (times 8) around which values are written.
// The rest is the file TS/<uuid>.ts as it lies on storage. What opens is read
// slot by slot with and without search back, printed, and written: every value
// written reads back equal, and the file opens again afterwards.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/data/TimeSeries.h"
#include "fuzz/FuzzKit.h"

namespace {

constexpr char kId[] = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr char kPath[] = "TS/0123abcd-4567-89ef-0123-456789abcdef.ts";

void Place(const u8* data, size_t size, bool fixCrc) {
    Bytes file(data, data + size);
    if (fixCrc && file.size() >= TimeSeries_HeaderSize) {
        const u16 crc = crc16(0xFFFF, file.data() + 1, 49);
        file[50] = static_cast<u8>(crc >> 8);
        file[51] = static_cast<u8>(crc);
    }
    std::filesystem::create_directories("TS");
    std::ofstream out(kPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// A value of the series' type from the slot number; NaN never arises, so equal reads back equal.
ComValue ValueFor(u8 type, u64 slot) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = type;
    u8 bytes[ComValue_AreaSize] = {};
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = static_cast<u8>('a' + (slot + i) % 26);
    ComValue_ReadFromBuffer(&v, bytes, sizeof bytes);
    if (type == ComValue_Type_FLOAT) v.value.f32 = static_cast<float>(slot);
    if (type == ComValue_Type_DOUBLE) v.value.f64 = static_cast<double>(slot) / 4;
    if (type == ComValue_Type_BOOL) v.value.boolean = static_cast<u8>(slot & 1);
    ComValue_GetSize(&v);
    return v;
}

void ReadAll(TimeSeries* s) {
    const u64 start = s->header.start;
    const u64 interval = s->header.interval;
    for (u64 n = 0; n < 80; n++) {
        if (n * interval / interval != n || start + n * interval < start) break;
        for (u8 back : {0, 1}) {
            u64 t = start + n * interval;
            ComValue v;
            const int rc = TimeSeries_GetValue(s, &t, &v, back);
            if (rc == 0 && (t > start + n * interval || t < start)) abort();  // found after the time asked
        }
    }
    u64 far = ~0ull;
    TimeSeries_GetValue(s, &far, nullptr, 1);
    TimeSeries_GetEndTime(s);
    TimeSeries_Print(s);
}

void WriteSome(TimeSeries* s, u64 around) {
    const u64 interval = s->header.interval;
    for (u64 n = around; n < around + 10; n++) {
        if (n > (~0ull - s->header.start) / interval) return;
        const u64 at = s->header.start + n * interval;
        if (at == 0) continue;  // a time of 0 means the wall clock now
        const ComValue v = ValueFor(s->header.type, n);
        u64 t = at;
        const int rc = TimeSeries_SetValue(s, &t, &v, 1);
        if (rc < 0) continue;  // past what the storage can address
        ComValue back;
        t = at;
        if (TimeSeries_GetValue(s, &t, &back, 0) != 0) abort();
        if (s->header.type != ComValue_Type_BUFFER && ComValue_Compare(&v, &back) != 0) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_WorkFolder();
    FuzzKit_ResetClock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return -1;
    FuzzKit_ResetClock();
    Place(data + 1, size - 1, (data[0] & 1) != 0);
    TimeSeries s;
    const int opened = TimeSeries_Initialize(&s, kId);
    if (opened == 0) {
        ReadAll(&s);
        WriteSome(&s, static_cast<u64>(data[0] >> 1) * 8);
        TimeSeries_Dispose(&s);
        TimeSeries again;
        if (TimeSeries_Initialize(&again, kId) != 0) abort();  // what was written still opens
        TimeSeries_Dispose(&again);
    } else if (opened == 1) {
        TimeSeries_Dispose(&s);
    }
    std::error_code ignored;
    std::filesystem::remove(kPath, ignored);
    std::filesystem::remove(std::string(kPath) + ".bad", ignored);
    return 0;
}
