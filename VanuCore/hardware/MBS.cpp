/*
 * Routes the creation and destruction of a Modbus device to the master or the slave code. Creation
 * chooses by the "type" text in the JSON data, destruction by the kind kept in the device's model
 * context. MBS_Register must run first, since it puts both functions into the model's slots.
 */
#include "VanuCore/hardware/MBS.h"

#include <cstring>

#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/ModbusDevice.h"
#include "VanuCore/hardware/ModbusMasterDevice.h"
#include "VanuCore/hardware/ModbusSlaveDevice.h"
#include "VanuCore/virtual/VirtualManager.h"

int MBS_Register() {
    // A start after a stop finds the model still registered: its devices stay with it.
    VirtualModel* model = VirtualManager_GetModel("MBS");
    if (model == nullptr) model = VirtualManager_RegisterModel(nullptr, "device", "MBS", "Modbus Device");
    if (model == nullptr) {
        wrintf("MBS_Register: VirtualManager_RegisterModel failed\n");
        return -1;
    }
    // Set for a model that was found as well as for a new one, so both slots point here after each
    // successful call.
    model->create = MBS_Create;
    model->destroy = MBS_Destroy;
    return 0;
}

int MBS_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device) {
    const json_t* type = json_object_get(data, "type");
    // A "type" that is present but not a string ends here as well, with the same -1 as a missing
    // one.
    if (!json_is_string(type)) {
        wrintf("MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')\n");
        return -1;
    }
    const char* text = json_string_value(type);
    // The comparison is exact, so "Master" falls through to -2.
    if (strcmp(text, "master") == 0) return ModbusMasterDevice_Create(model, owner, data, device);
    if (strcmp(text, "slave") == 0) return ModbusSlaveDevice_Create(model, owner, data, device);
    wrintf("MBS_Create: unknown type '%s' (expected 'master' or 'slave')\n", text);
    return -2;
}

int MBS_Destroy(void* owner, const char* deviceID) {
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(deviceID, &device) != 0 || device == nullptr) {
        wrintf("MBS_Destroy: Device %s not found\n", deviceID != nullptr ? deviceID : "");
        return -1;
    }
    // The record's own tag says what it is; the device's data may have changed meanwhile.
    switch (ModbusDevice_Kind(device->modelContext)) {
        case ModbusDeviceKind_Slave: return ModbusSlaveDevice_Destroy(owner, deviceID);
        case ModbusDeviceKind_Master: return ModbusMasterDevice_Destroy(owner, deviceID);
        // A context of neither kind has nothing to tear down here, so it counts as success.
        default: return 0;
    }
}
