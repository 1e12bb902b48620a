// Board messages arriving at the board link. The first byte picks the role (even:
// the controller's master role, odd: the board's side); then records follow,
// each a kind byte, a length byte and that many body bytes:
//   0 a value push (no method)           1 a "Device" request
//   2 the answer to the link's last "Device" request
//   3 a "Peripheral" request             4 the answer to the last "Peripheral" request
//   5 a "Firmware" message               6 a bootloader message ("OMB-BTL", method by body[0])
// Between records the link works 100 ms on and hands out what it sends. What a
// peripheral keeps from the board is of its type; the peripheral list follows
// the settings' count as far as the storage holds it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VanuCore/com/wComDevice.h"
#include "VanuCore/hardware/HWFS.h"
#include "VanuCore/hardware/Hardware.h"
#include "fuzz/FuzzKit.h"
#include "tests/hardware/HardwareImage.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "board: %s\n", what);
    abort();
}

const char* const kBootMethods[] = {"Heartbeat", "HeartBeat", "Erased", "Programmed", "Verified", "Other"};

struct Last {
    ComValue device;      // id of the last "Device" request sent
    ComValue peripheral;  // id of the last "Peripheral" request sent
};

void Drain(Hardware* hw, u64 now, Last* last) {
    for (int i = 0; i < 8; i++) {
        u8 storage[600];
        ComMessage m;
        ComMessage_Clear(&m);
        Buffer_Set(&m.buffer, storage, sizeof(storage));
        if (wComTransport_NextMessage(&hw->transport, &m, now) != 1) continue;
        if (m.type != ComMessage_Type_Request || m.method.type != ComValue_Type_STRING) continue;
        if (strcmp(m.method.value.string, "Device") == 0) last->device = m.id;
        if (strcmp(m.method.value.string, "Peripheral") == 0) last->peripheral = m.id;
    }
}

void Deliver(Hardware* hw, u8 kind, const u8* body, u32 length, const Last& last, u64 now) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
    m.proto = ComMessage_ProtoType_WCOM;
    m.id.type = ComValue_Type_UI16;
    m.id.size = 2;
    m.id.value.ui16 = static_cast<u16>(900 + kind);
    ComValue_Parse("UUID(0b0a0d00-0000-4000-8000-00000000b0a2)", &m.src);
    switch (kind) {
        case 1: m.type = ComMessage_Type_Request; ComMessage_SetMethodString(&m, "Device"); break;
        case 2: m.type = ComMessage_Type_Response; m.id = last.device; m.dst = hw->device->ownID; break;
        case 3: m.type = ComMessage_Type_Request; ComMessage_SetMethodString(&m, "Peripheral"); break;
        case 4: m.type = ComMessage_Type_Response; m.id = last.peripheral; m.dst = hw->device->ownID; break;
        case 5: ComMessage_SetMethodString(&m, "Firmware"); break;
        case 6:
            ComValue_SetString(&m.function, "OMB-BTL", 0);
            ComValue_SetString(&m.channel, "BTL", 0);
            ComMessage_SetMethodString(&m, kBootMethods[length > 0 ? body[0] % 6 : 0]);
            if (length > 0) {
                body++;
                length--;
            }
            break;
        default: break;
    }
    if (length > 0) Buffer_AddBuffer(&m.buffer, body, length);
    m.time = now;
    wComTransport_MessageReceived(&hw->transport, &m, now);
    ComMessage_Dispose(&m);
}

void Check(Hardware* hw) {
    for (LinkedListNode* n = hw->peripherals.head; n != nullptr; n = n->next) {
        auto* p = static_cast<Peripheral*>(n->item);
        if (p->remote.type == ComValue_Type_NONE) continue;
        if (p->settings.type >= Peripheral_TypeCount || p->remote.type != Peripheral_ComValueType[p->settings.type])
            Fail("a board value kept in another type than its peripheral's");
    }
    if (hw->peripherals.count > HWFS_EntryCount) Fail("more peripherals than the storage holds files");
    const char* release = hw->boardInfo.fwRelease;
    for (const char* c = release; *c != 0; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
              *c == '_' || *c == '.'))
            Fail("a release that is no plain name reached the board info");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return -1;
    SystemClockManual& clock = FuzzKit_ResetClock();
    static const Image blank = Image::Formatted();
    static HardwareMemory memory;
    static HWFS fs;
    Image image = blank;  // every run on the formatted storage
    MemoryStore store{&image};
    HardwareMemory_Initialize(&memory, &store, 32768, MemoryStore::Read, MemoryStore::Write);
    if (HWFS_Initialize(&fs, &memory) != 0) Fail("the storage does not mount");

    Hardware* hw = nullptr;
    const i32 role = data[0] % 2 == 0 ? HardwareRole_Master : HardwareRole_Slave;
    if (Hardware_InitializePtr(role, nullptr, &fs, &hw) != 0) Fail("the link does not start on a formatted storage");
    Last last{};
    Hardware_Work(hw, clock.monotonicMS);
    size_t at = 1;
    while (at + 2 <= size) {
        const u8 kind = data[at] % 7;
        u32 length = data[at + 1];
        at += 2;
        if (length > size - at) length = static_cast<u32>(size - at);
        clock.monotonicMS += 100;
        clock.realtimeMS += 100;
        Hardware_Work(hw, clock.monotonicMS);
        Drain(hw, clock.monotonicMS, &last);
        Deliver(hw, kind, data + at, length, last, clock.monotonicMS);
        at += length;
        Check(hw);
    }
    clock.monotonicMS += 7000;
    Hardware_Work(hw, clock.monotonicMS);
    Drain(hw, clock.monotonicMS, &last);
    Check(hw);
    Hardware_DisposePtr(&hw);
    HWFS_Dispose(&fs);
    return 0;
}
