/*
 * Turns a device document's JSON into line settings and filled Modbus points, and moves register
 * values from received frames into those points. ModbusDevice_ReadPoints pairs virtual points with
 * entries of a caller-owned array, and the later functions work on that array and its count.
 * ModbusDevice_Runs splits a point's registers into the stretches one frame can carry.
 * ModbusDevice_Store marks registers as received, ModbusDevice_AllReceived tests those marks, and
 * ModbusDevice_ClearReceived resets them. Nothing is kept here between calls: the state lives in
 * the records passed in.
 */
#include "VanuCore/hardware/ModbusDevice.h"

#include <cstring>

#include "VanuCore/core/wrintf.h"
#include "VanuCore/values/ComValue.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

// A Modbus point holds a number: the integer and real types, or BOOL.
bool NumericType(const json_t* description) {
    const json_t* type = json_object_get(description, "type");
    const json_int_t t = json_is_integer(type) ? json_integer_value(type) : static_cast<json_int_t>(ComValue_Type_NONE);
    // A range test over the enum, so it depends on the order of ComValue_Type: a type placed
    // between UI8 and DOUBLE is accepted as a number.
    return t >= ComValue_Type_UI8 && t <= ComValue_Type_DOUBLE;
}

}  // namespace

json_int_t ModbusDevice_Integer(const json_t* data, const char* key, json_int_t fallback) {
    const json_t* v = json_object_get(data, key);
    return json_is_integer(v) ? json_integer_value(v) : fallback;
}

const char* ModbusDevice_Text(const json_t* data, const char* key, const char* fallback) {
    const json_t* v = json_object_get(data, key);
    return json_is_string(v) ? json_string_value(v) : fallback;
}

int ModbusDevice_Narrow(json_int_t v) {
    // The lower bound mirrors the upper one, so 5000000000 becomes 2147483647 and -5000000000
    // becomes -2147483647.
    if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (v < -0x7FFFFFFF) return -0x7FFFFFFF;
    return static_cast<int>(v);
}

// host and port point into the strings of data and are not copied, so the line must not be used
// after data is released.
void ModbusDevice_ReadLine(const json_t* data, const char* hostKey, ModbusDeviceLine* line) {
    line->host = ModbusDevice_Text(data, hostKey, nullptr);
    line->port = ModbusDevice_Text(data, "port", nullptr);
    line->tcpPort = ModbusDevice_Narrow(ModbusDevice_Integer(data, "tcp_port", 502));
    line->baud = ModbusDevice_Narrow(ModbusDevice_Integer(data, "baud", 9600));
    const char* parity = ModbusDevice_Text(data, "parity", "N");
    // One character is kept: "Even" gives 'E', and an empty text gives 'N' rather than the
    // terminator.
    line->parity = parity[0] != '\0' ? parity[0] : 'N';
    line->dataBits = ModbusDevice_Narrow(ModbusDevice_Integer(data, "data_bits", 8));
    line->stopBits = ModbusDevice_Narrow(ModbusDevice_Integer(data, "stop_bits", 1));
}

int ModbusDevice_Find(const char* prefix, const char* deviceID, u32 kind, VirtualDevice** device, void** out) {
    *device = nullptr;
    *out = nullptr;
    if (VirtualManager_GetDeviceByID(deviceID, device) != 0 || *device == nullptr) {
        wrintf("%s_Destroy: Device %s not found\n", prefix, deviceID != nullptr ? deviceID : "");
        return -1;
    }
    // A device that exists but whose context is of another kind still returns 0, with *out left
    // null, so a caller has to test both the result and *out.
    if (ModbusDevice_Kind((*device)->modelContext) == kind) *out = (*device)->modelContext;
    return 0;
}

u32 ModbusDevice_Kind(const void* context) {
    if (context == nullptr) return 0;
    // The tag is read before the kind is known, so a non-null context must have at least a
    // ModbusDeviceTag's worth of readable memory.
    const auto* tag = static_cast<const ModbusDeviceTag*>(context);
    if (tag->magic != ModbusDevice_Magic) return 0;
    return tag->kind == ModbusDeviceKind_Master || tag->kind == ModbusDeviceKind_Slave ? tag->kind : 0;
}

int ModbusDevice_ReadPoints(VirtualDevice* device, const json_t* data, int role, ModbusPoint points[], int room) {
    const char* prefix = role == ModbusPoint_Role_Slave ? "ModbusSlaveDevice" : "ModbusMasterDevice";
    const json_t* list = json_object_get(data, "points");
    int count = 0;
    // A missing or non-array "points" ends the loop at once, which gives a count of 0.
    for (size_t i = 0; json_is_array(list) && i < json_array_size(list); i++) {
        const json_t* element = json_array_get(list, i);
        // An element that is no object ends the reading, while one without a name is passed over;
        // points filled so far are kept.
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
            // The point is given a deep copy, so it does not share the element with the caller's
            // document.
            const int rc = VirtualDevice_CreatePoint(device, json_deep_copy(element), &point);
            if (rc != 0) {
                wrintf("%s: CreatePoint(%s) failed: %d\n", prefix, name, rc);
                continue;
            }
            created = true;
        }
        if (ModbusPoint_Read(&points[count], point, element, role) != 0) {
            // A point that was already on the device stays; one created for this element is taken
            // away again, so a refused element leaves no new point behind.
            if (created) VirtualDevice_DestroyPoint(device, &point);
            continue;
        }
        // Advances only after a successful read, so the next element reuses a refused one's entry
        // and points[0] to points[count - 1] have no gaps.
        count++;
    }
    return count;
}

// Registers are compared in the order of the point, not sorted. With one function, addresses 10,
// 11, 20 give the runs {0, 2} and {2, 1}, while 11, 10 give two runs of one. A limit of 0 or a
// point without registers gives 0 runs.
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
    // A point without registers has no run and so does not count as contiguous.
    return ModbusDevice_Runs(mp, mp->registerCount, runs) == 1 ? 1 : 0;
}

int ModbusDevice_WriteCount(const ModbusPoint* mp) {
    const int mode = ModbusCombine_RegisterCount(mp->combine);
    return mp->registerCount < mode ? mp->registerCount : mode;
}

// Values are 16-bit, high byte first: with first 100, n 2 and bytes 01 2C 00 05, register 100 gets
// 300 and register 101 gets 5. values must hold 2 * n bytes and touched one entry for each of the
// count points.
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
                // The search goes on after a match, since several points, or several registers of
                // one point, may map the same address. Entries are set but never cleared here, so
                // the caller zeroes touched beforehand.
                touched[p] = 1;
            }
        }
    }
}

int ModbusDevice_AllReceived(const ModbusPoint* mp) {
    for (int k = 0; k < mp->registerCount; k++)
        if (mp->registers[k].received == 0) return 0;
    // Without registers there is nothing to wait for, yet the answer is 0, so such a point never
    // counts as complete.
    return mp->registerCount > 0 ? 1 : 0;
}

// Drops the marks but leaves the stored values, so ModbusDevice_AllReceived stays 0 until every
// register has been stored again.
void ModbusDevice_ClearReceived(ModbusPoint points[], int count) {
    for (int p = 0; p < count; p++)
        for (int k = 0; k < points[p].registerCount; k++) points[p].registers[k].received = 0;
}
