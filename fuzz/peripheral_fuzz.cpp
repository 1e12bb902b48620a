// Peripheral settings records and board value pushes. The first byte picks what
// the rest is:
//   0: a stored settings record (the "/PIO/<n>.pio" file, the "Peripheral" body
//      after its index): parsed, its type part read into a peripheral, built
//      again, saved to a board storage in memory and loaded back; what loads
//      must build the same record;
//   1: a value push body (u16 index, a value in wire form): the value is
//      clamped for every peripheral type and handed to a peripheral of each;
//      what a peripheral keeps is always of its type and never NaN.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VanuCore/hardware/HWFS.h"
#include "VanuCore/hardware/Peripheral.h"
#include "fuzz/FuzzKit.h"

namespace {

struct Store {
    Bytes bytes = Bytes(32768, 0);
    static int Read(void* c, u32 offset, u8* buffer, u32 length) {
        const Bytes& b = static_cast<Store*>(c)->bytes;
        if (offset + length > b.size()) return -1;
        memcpy(buffer, b.data() + offset, length);
        return 0;
    }
    static int Write(void* c, u32 offset, const u8* data, u32 length) {
        Bytes& b = static_cast<Store*>(c)->bytes;
        if (offset + length > b.size()) return -1;
        memcpy(b.data() + offset, data, length);
        return 0;
    }
};

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "peripheral: %s\n", what);
    abort();
}

// One storage for the process, formatted once; every run rewrites its one file.
HWFS* Storage() {
    static Store store;
    static HardwareMemory memory;
    static HWFS fs;
    static bool ready = false;
    if (!ready) {
        HardwareMemory_Initialize(&memory, &store, 32768, Store::Read, Store::Write);
        if (HWFS_Initialize(&fs, &memory) != 0) Fail("the storage does not format");
        ready = true;
    }
    return &fs;
}

Bytes Built(Peripheral* p) {
    u8 bytes[Peripheral_RecordMax + 8];
    Buffer b;
    Buffer_Set(&b, bytes, sizeof(bytes));
    if (Peripheral_BuildBuffer(p, &b) != 0) Fail("a peripheral's record does not build");
    if (b.length > Peripheral_RecordMax) Fail("a record longer than the longest");
    return Bytes(bytes, bytes + b.length);
}

void Record(const u8* data, size_t size) {
    Buffer in;
    Bytes copy(data, data + size);
    copy.push_back(0);  // never an empty storage
    Buffer_Set(&in, copy.data(), static_cast<u32>(copy.size()));
    Buffer_AddBuffer(&in, data, static_cast<u32>(size));
    PeripheralSettings s;
    if (Peripheral_ReadSettings(&in, &s) != 0) return;
    if (strlen(s.name) > static_cast<size_t>(Peripheral_NameMax)) Fail("a name longer than 32 characters");
    if (s.type >= Peripheral_TypeCount) return;

    // The board's side: no point, nothing sent.
    PeripheralLink link{2, Storage(), nullptr, nullptr, nullptr, nullptr, nullptr};
    Peripheral p;
    memset(static_cast<void*>(&p), 0, sizeof(p));
    p.hardware = &link;
    p.index = 0;
    Peripheral_SetupType(&p, s.type, &in);
    p.settings = s;
    const Bytes first = Built(&p);
    if (Peripheral_Save(&p) != 0) Fail("a record does not save");
    Peripheral loaded;
    memset(static_cast<void*>(&loaded), 0, sizeof(loaded));
    loaded.hardware = &link;
    if (Peripheral_Load(&loaded) != 0) Fail("a saved record does not load");
    if (Built(&loaded) != first) Fail("a record does not load back as it was saved");
    Peripheral_Dispose(&loaded);
    Peripheral_Dispose(&p);
}

void ValuePush(const u8* data, size_t size) {
    Bytes copy(data, data + size);
    copy.push_back(0);
    Buffer in;
    Buffer_Set(&in, copy.data(), static_cast<u32>(copy.size()));
    Buffer_AddBuffer(&in, data, static_cast<u32>(size));
    u16 index = 0;
    ComValue value;
    ComValue_Clear(&value);
    if (Buffer_ReadUInt16(&in, &index) != 0 || Buffer_ReadComValue(&in, &value) != 0) return;
    PeripheralLink link{Peripheral_RoleMaster, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    for (u8 type = 0; type < Peripheral_TypeCount; type++) {
        ComValue clamped;
        const int rc = Peripheral_ClampValue(type, &value, &clamped);
        Peripheral p;
        memset(static_cast<void*>(&p), 0, sizeof(p));
        p.hardware = &link;
        p.index = index;
        p.settings.type = type;
        p.settings.direction = PeripheralDirection_Input;
        const int taken = Peripheral_SetRemote(&p, &value);
        if ((rc == 0) != (taken == 0)) Fail("the remote value and the clamp disagree");
        if (rc != 0) {
            if (p.remote.type != ComValue_Type_NONE || p.remoteUpdated) Fail("a refused value was kept");
            continue;
        }
        if (clamped.type != Peripheral_ComValueType[type]) Fail("a clamped value of another type");
        if (p.remote.type != clamped.type || p.value.type != clamped.type) Fail("an input kept another type");
        if (clamped.type == ComValue_Type_BOOL && clamped.value.boolean > 1) Fail("a BOOL other than 0 or 1");
        if (clamped.type == ComValue_Type_FLOAT && !std::isfinite(clamped.value.f32)) Fail("a FLOAT not finite");
        u8 bytes[160];
        Buffer push;
        Buffer_Set(&push, bytes, sizeof(bytes));
        if (Peripheral_BuildValuePush(&p, &push) != 0) Fail("a kept value does not push");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 512) return -1;
    FuzzKit_ResetClock();
    if (data[0] % 2 == 0) Record(data + 1, size - 1);
    else ValuePush(data + 1, size - 1);
    return 0;
}
