#include "VanuCore/hardware/TarvoPeripheral.h"

#include <jansson.h>

#include <cstring>
#include <string>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/Tarvo.h"
#include "VanuCore/hardware/TarvoDevice.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

bool Same(const ComValue* a, const ComValue* b) { return a->type == b->type && ComValue_Compare(a, b) == 0; }

std::string Text(const ComValue* value) { return ComValue_ToString(value); }

bool MayPrint(const TarvoPeripheral* peripheral) {
    const TarvoDevice* device = peripheral->device;
    if (device == nullptr || device->network == nullptr) return true;
    return Tarvo_MayPrint(device->network, SystemMonotonicMS()) == 1;
}

// The device's file follows on its work turn: the throttle and the one save a turn hold there.
void AskSave(TarvoPeripheral* peripheral) {
    if (peripheral->device != nullptr) peripheral->device->dirty = 1;
}

// A point fed from outside starts from the peripheral's value, so that its first
// read does not put a default in place of a value the file or the remote gave.
void SeedPoint(TarvoPeripheral* peripheral) {
    VirtualPoint* point = peripheral->point;
    if (point == nullptr || point->direction != 0 || peripheral->local.type != ComValue_Type_BOOL) return;
    VirtualPoint_ReceivedValue(point, &peripheral->local);
}

}  // namespace

int TarvoPeripheral_Initialize(TarvoPeripheral* peripheral, const ComID* id) {
    if (peripheral == nullptr || id == nullptr) return -1;
    memset(static_cast<void*>(peripheral), 0, sizeof(*peripheral));
    ComID_Copy(id, &peripheral->id);
    wrintf("TarvoPeripheral_Initialize: %s\r\n", ComID_ToString(&peripheral->id));
    ComValue_Clear(&peripheral->local);
    ComValue_Clear(&peripheral->remote);
    peripheral->minimumInterval = TarvoPeripheral_MinimumIntervalMS;
    peripheral->maximumInterval = TarvoPeripheral_MaximumIntervalMS;
    peripheral->resend = 1;
    return 0;
}

int TarvoPeripheral_InitializePtr(TarvoPeripheral** out, const ComID* id) {
    if (out == nullptr) return -1;
    auto* peripheral = static_cast<TarvoPeripheral*>(WAllocator_Alloc(sizeof(TarvoPeripheral)));
    if (peripheral == nullptr) return -1;
    if (TarvoPeripheral_Initialize(peripheral, id) != 0) {
        WAllocator_Free(peripheral);
        return -1;
    }
    *out = peripheral;
    return 0;
}

void TarvoPeripheral_SetDevice(TarvoPeripheral* peripheral, TarvoDevice* device) {
    if (peripheral == nullptr) return;
    peripheral->device = device;
    if (device == nullptr || device->virtualDevice == nullptr || peripheral->point != nullptr) return;
    // Names must be unique within the device and survive restarts: the file keeps
    // the registration order, so the first peripheral stays the one called "Output".
    std::string name = "Output";
    if (device->peripherals.count > 0) name += std::string("_") + ComID_ToString(&peripheral->id);
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device->virtualDevice, name.c_str(), &point) == 0 && point != nullptr) {
        peripheral->point = point;
        return;
    }
    const int direction = (peripheral->id.S1 & ComID_S1_Writable) != 0 ? 0 : 1;
    json_t* description = json_pack("{s:i, s:i, s:s}", "direction", direction, "type",
                                     static_cast<int>(ComValue_Type_BOOL), "name", name.c_str());
    if (description == nullptr) return;
    const int rc = VirtualDevice_CreatePoint(device->virtualDevice, description, &point);
    if (rc != 0) {
        wrintf("VirtualDevice_CreatePoint failed: %i\r\n", rc);
        return;
    }
    peripheral->point = point;
    SeedPoint(peripheral);
}

int TarvoPeripheral_SetLocalValue(TarvoPeripheral* peripheral, const ComValue* value) {
    if (Same(&peripheral->local, value)) return 1;
    wrintf("TarvoPeripheral_SetLocalValue: %s\r\n", ComValue_ToString(value));
    peripheral->local = *value;
    AskSave(peripheral);
    return 0;
}

int TarvoPeripheral_SetRemoteValue(TarvoPeripheral* peripheral, const ComValue* value) {
    if (Same(&peripheral->remote, value)) return 1;
    wrintf("TarvoPeripheral_SetRemoteValue: %s\r\n", ComValue_ToString(value));
    peripheral->remote = *value;
    AskSave(peripheral);
    return 0;
}

int TarvoPeripheral_ReadValues(Buffer* body, ComValue* hisLocal, ComValue* hisRemote) {
    u8 a = 0;
    u8 b = 0;
    if (Buffer_ReadUInt8(body, &a) != 0 || Buffer_ReadUInt8(body, &b) != 0 || a != 1 || b != 1) return -1;
    ComValue_Clear(hisLocal);
    ComValue_Clear(hisRemote);
    if (Buffer_ReadComValue(body, hisLocal) != 0 || Buffer_ReadComValue(body, hisRemote) != 0) return -2;
    // The values are booleans; the sender's view of ours is NONE until it has heard from us.
    if (hisLocal->type != ComValue_Type_BOOL) return -3;
    if (hisRemote->type != ComValue_Type_BOOL && hisRemote->type != ComValue_Type_NONE) return -3;
    return 0;
}

int TarvoPeripheral_MessageReceived(TarvoPeripheral* peripheral, ComMessage* message) {
    if (peripheral == nullptr || message == nullptr) return -1;
    ComValue hisLocal;
    ComValue hisRemote;
    if (TarvoPeripheral_ReadValues(&message->buffer, &hisLocal, &hisRemote) != 0) return -1;
    if (MayPrint(peripheral)) {
        const std::string id = ComID_ToString(&peripheral->id);
        wrintf("------------------\r\nRX (%s)\r\nHis Local: %s\r\nHis Remote: %s\r\nMy Local: %s\r\nMy Remote: %s\r\n"
               "----------------\r\n",
               id.c_str(), Text(&hisLocal).c_str(), Text(&hisRemote).c_str(), Text(&peripheral->local).c_str(),
               Text(&peripheral->remote).c_str());
    }
    if (peripheral->device == nullptr) return 0;
    TarvoPeripheral_SetRemoteValue(peripheral, &hisLocal);
    if (peripheral->device->bind.type == TarvoDevice_Type_Master && peripheral->local.type == ComValue_Type_NONE) {
        TarvoPeripheral_SetLocalValue(peripheral, &hisLocal);
        SeedPoint(peripheral);
        peripheral->resend = 1;
        return 0;
    }
    if (!Same(&hisRemote, &peripheral->local)) peripheral->resend = 1;
    return 0;
}

void TarvoPeripheral_Work(TarvoPeripheral* peripheral) {
    if (peripheral == nullptr) return;
    if (peripheral->local.type == ComValue_Type_NONE || peripheral->remote.type == ComValue_Type_NONE ||
        !Same(&peripheral->local, &peripheral->remote)) {
        peripheral->resend = 1;
    }
    VirtualPoint* point = peripheral->point;
    if (point == nullptr) return;
    if (point->direction == 1) {
        // The remote device produces this value: the point shows what it reported.
        if (peripheral->remote.type == ComValue_Type_BOOL) VirtualPoint_SetValue(point, &peripheral->remote);
        return;
    }
    if (point->direction != 0) return;
    // The point's current value is this side's value. Its model's owner may have taken a
    // new value before us (a web hook takes a PUT at once), so the value counts, not
    // whether this read was the one that took it over.
    ComValue value;
    ComValue_Clear(&value);
    VirtualPoint_GetValue(point, &value);
    if (value.type == ComValue_Type_BOOL) TarvoPeripheral_SetLocalValue(peripheral, &value);
}

void TarvoPeripheral_Dispose(TarvoPeripheral* peripheral) { (void)peripheral; }

void TarvoPeripheral_DisposePtr(TarvoPeripheral** peripheral) {
    if (peripheral == nullptr || *peripheral == nullptr) return;
    TarvoPeripheral_Dispose(*peripheral);
    WAllocator_Free(*peripheral);
    *peripheral = nullptr;
}
