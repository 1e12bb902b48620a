#include "VanuCore/hardware/ModbusDevice.h"

#include <cstring>

#include "VanuCore/core/wrintf.h"
#include "VanuCore/values/ComValue.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

// A Modbus point holds a number: the integer and real types, or BOOL.
bool NumericType(const json_t* description) {
    const json_t* type = json_object_get(description, "type");
    const json_int_t t = json_is_integer(type) ? json_integer_value(type) : json_int_t{ComValue_Type_NONE};
    return t >= ComValue_Type_UI8 && t <= ComValue_Type_DOUBLE;
}

}  // namespace

u32 ModbusDevice_Kind(const void* context) {
    if (context == nullptr) return 0;
    const auto* tag = static_cast<const ModbusDeviceTag*>(context);
    if (tag->magic != ModbusDevice_Magic) return 0;
    return tag->kind == ModbusDeviceKind_Master || tag->kind == ModbusDeviceKind_Slave ? tag->kind : 0;
}

int ModbusDevice_ReadPoints(VirtualDevice* device, const json_t* data, int role, ModbusPoint points[], int room) {
    const char* prefix = role == ModbusPoint_Role_Slave ? "ModbusSlaveDevice" : "ModbusMasterDevice";
    const json_t* list = json_object_get(data, "points");
    int count = 0;
    for (size_t i = 0; json_is_array(list) && i < json_array_size(list); i++) {
        const json_t* element = json_array_get(list, i);
        if (!json_is_object(element)) break;
        if (count == room) {
            wrintf("%s: Max points reached\n", prefix);
            break;
        }
        const json_t* nameValue = json_object_get(element, "name");
        if (!json_is_string(nameValue)) continue;
        const char* name = json_string_value(nameValue);
        if (!NumericType(element)) {
            wrintf("%s: Point '%s' refused: its type holds no number\n", prefix, name);
            continue;
        }
        VirtualPoint* point = nullptr;
        bool created = false;
        // A commit destroys the record and creates it again on the same device: its points stay.
        if (VirtualDevice_GetPoint(device, name, &point) != 0) {
            const int rc = VirtualDevice_CreatePoint(device, json_deep_copy(element), &point);
            if (rc != 0) {
                wrintf("%s: CreatePoint(%s) failed: %d\n", prefix, name, rc);
                continue;
            }
            created = true;
        }
        if (ModbusPoint_Read(&points[count], point, element, role) != 0) {
            if (created) VirtualDevice_DestroyPoint(device, &point);
            continue;
        }
        count++;
    }
    return count;
}

int ModbusDevice_Runs(const ModbusPoint* mp, int limit, ModbusDeviceRun runs[ModbusPoint_MaxRegisters]) {
    if (limit > mp->registerCount) limit = mp->registerCount;
    int n = 0;
    for (int k = 0; k < limit; k++) {
        const ModbusRegister& r = mp->registers[k];
        if (n > 0) {
            ModbusDeviceRun& last = runs[n - 1];
            const ModbusRegister& prev = mp->registers[last.first + last.count - 1];
            if (prev.function == r.function && prev.address != 0xFFFF && r.address == prev.address + 1) {
                last.count++;
                continue;
            }
        }
        runs[n++] = ModbusDeviceRun{k, 1};
    }
    return n;
}

int ModbusDevice_Contiguous(const ModbusPoint* mp) {
    ModbusDeviceRun runs[ModbusPoint_MaxRegisters];
    return ModbusDevice_Runs(mp, mp->registerCount, runs) == 1 ? 1 : 0;
}

int ModbusDevice_WriteCount(const ModbusPoint* mp) {
    const int mode = ModbusCombine_RegisterCount(mp->combine);
    return mp->registerCount < mode ? mp->registerCount : mode;
}

void ModbusDevice_Store(ModbusPoint points[], int count, u32 direction, u8 function, u16 first, int n,
                        const u8* values, u8 touched[]) {
    for (int i = 0; i < n; i++) {
        const u16 address = static_cast<u16>(first + i);
        const u16 value = static_cast<u16>((values[2 * i] << 8) | values[2 * i + 1]);
        for (int p = 0; p < count; p++) {
            ModbusPoint& mp = points[p];
            if (mp.point == nullptr || mp.point->direction != direction) continue;
            for (int k = 0; k < mp.registerCount; k++) {
                ModbusRegister& r = mp.registers[k];
                if (r.function != function || r.address != address) continue;
                r.value = value;
                r.received = 1;
                touched[p] = 1;
            }
        }
    }
}

int ModbusDevice_AllReceived(const ModbusPoint* mp) {
    for (int k = 0; k < mp->registerCount; k++)
        if (mp->registers[k].received == 0) return 0;
    return mp->registerCount > 0 ? 1 : 0;
}

void ModbusDevice_ClearReceived(ModbusPoint points[], int count) {
    for (int p = 0; p < count; p++)
        for (int k = 0; k < points[p].registerCount; k++) points[p].registers[k].received = 0;
}
