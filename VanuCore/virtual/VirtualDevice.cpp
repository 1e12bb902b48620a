/*
 * Runs one device: its JSON description, the points built on it, and the decision when its state
 * goes to disk. Initialization sets up the JSON, the id and the point list before the model's
 * create callback runs, because creating points relies on all three. Each new point takes its
 * saved value and settings from the device JSON, then the stored connections are tried again.
 * Periodic work drives the points first and saves afterwards, by the highest pending save reason.
 * Point traffic is handed on to the VirtualManager functions, and a cached hash covers the points'
 * configuration.
 */
#include "VanuCore/virtual/VirtualDevice.h"

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"

// Indexed by save reason code, so the order must follow the enum values 0 to 5.
const char* const VirtualDevice_NeedSaveReason_ToString[VirtualDevice_NeedSaveReason_Count] = {
    "None", "ValueChanged", "ValueReceived", "ValueWritten", "ConnectionChanged", "DataChanged",
};

namespace {

// The saved value text and settings of a point from the device JSON's "values".
void FindSaved(VirtualDevice* device, const char* name, const char** value, json_t** settings) {
    *value = nullptr;
    *settings = nullptr;
    json_t* values = json_object_get(device->json, "values");
    if (!json_is_object(values)) {
        wrintf("VirtualDevice_CreatePoint: No values object found in device data\r\n");
        return;
    }
    json_t* entry = json_object_get(values, name);
    if (entry == nullptr) return;
    if (json_is_object(entry)) {
        *value = js_getString(entry, "value");
        json_t* s = json_object_get(entry, "settings");
        *settings = json_is_object(s) ? s : nullptr;
        wrintf("VirtualDevice_CreatePoint: Found entry for point %s: value=%s\r\n", name,
               *value != nullptr ? *value : "NULL");
    } else if (json_is_string(entry)) {
        *value = json_string_value(entry);
        // DataChanged is not one of the delayed reasons, so the next work pass saves without the
        // ten-minute wait.
        device->saveReason = VirtualDevice_NeedSaveReason_DataChanged;
        wrintf("VirtualDevice_CreatePoint: Migrating legacy value for point %s: %s\r\n", name, *value);
    } else {
        wrintf("VirtualDevice_CreatePoint: Unexpected entry type for point %s\r\n", name);
    }
}

}  // namespace

// Returns -2 when no device file could be loaded and writing a first one failed, and -3 when the
// model refuses the device. The fields that disposal reads are set before either failure can
// occur, so a caller can dispose the device after an error.
int VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* json) {
    memset(device, 0, sizeof(*device));
    device->model = model;
    // The device holds its own reference; the caller's remains the caller's to release.
    device->json = json_incref(json);
    LinkedList_Initialize(&device->points);
    device->pointsHashDirty = 1;
    uuid_Clear(&device->id);
    uuid_Parse(&device->id, js_getString(json, "id"));
    if (VirtualDevice_LoadFile(device) != 0) {
        const int rc = VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_DataChanged);
        if (rc != 0) {
            wrintf("VirtualDevice_SaveFile failed with error code: %d\n", rc);
            return -2;
        }
    }
    if (model != nullptr && model->create != nullptr) {
        json_t* data = json_object_get(device->json, "data");
        // The model gets a borrowed "data" object, or null when that member is absent or not an
        // object.
        const int rc = model->create(model, model->owner, json_is_object(data) ? data : nullptr, device);
        if (rc != 0) {
            wrintf("VirtualDevice_Initialize: create > _Model->create failed: %i", rc);
            return -3;
        }
    }
    return 0;
}

// Both failure codes of the initialization become -2 here, and -1 means no memory. The out pointer
// is written only on success.
int VirtualDevice_InitializePtr(VirtualModel* model, json_t* json, VirtualDevice** out) {
    auto* device = static_cast<VirtualDevice*>(WAllocator_Calloc(sizeof(VirtualDevice)));
    if (device == nullptr) return -1;
    const int rc = VirtualDevice_Initialize(device, model, json);
    if (rc != 0) {
        wrintf("VirtualDevice_Initialize failed with error code: %d\n", rc);
        VirtualDevice_Dispose(device);
        WAllocator_Free(device);
        return -2;
    }
    *out = device;
    return 0;
}

// Once a name is found, the description passes to VirtualPoint_InitializePtr and is no longer
// released here.
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* description, VirtualPoint** out) {
    const char* name = js_getString(description, "name");
    if (name == nullptr) {
        wrintf("VirtualDevice_CreatePoint: name not found in _Data\r\n");
        json_decref(description);
        return -1;
    }
    const char* savedValue = nullptr;
    json_t* savedSettings = nullptr;
    FindSaved(device, name, &savedValue, &savedSettings);
    VirtualPoint* point = nullptr;
    if (VirtualPoint_InitializePtr(device, description, savedValue, savedSettings, &point) != 0) return -2;
    if (LinkedList_AddLast(&device->points, point) != 0) {
        VirtualPoint_DisposePtr(&point);
        return -2;
    }
    // A new point changes what the points hash covers.
    VirtualDevice_InvalidateHash(device);
    // Runs over all stored connections each time a point is added, since an entry whose source
    // point did not exist yet was skipped earlier.
    VirtualDevice_ConnectPoints(device);
    if (out != nullptr) *out = point;
    return 0;
}

int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point) {
    if (point == nullptr || *point == nullptr) return -1;
    // Unlinked before disposal, so the list never holds a pointer to a disposed point.
    LinkedList_Remove(&device->points, *point);
    VirtualPoint_DisposePtr(point);
    VirtualDevice_InvalidateHash(device);
    return 0;
}

// Compares whole names up to the first '>': "temp>abc" gives length 4 and matches "temp", but not
// "temperature". If names repeat, the point created first is found. On a miss, out is left
// untouched.
int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out) {
    if (device == nullptr || name == nullptr) return 1;
    const char* cut = strchr(name, '>');
    const size_t length = cut != nullptr ? static_cast<size_t>(cut - name) : strlen(name);
    for (LinkedListNode* n = device->points.head; n != nullptr; n = n->next) {
        auto* point = static_cast<VirtualPoint*>(n->item);
        if (strlen(point->name) == length && strncmp(point->name, name, length) == 0) {
            if (out != nullptr) *out = point;
            return 0;
        }
    }
    return 1;
}

// Splits each entry at its first '>': "temp>abc" connects point "temp" to "abc". Entries that are
// not strings, lack the '>' or name an absent point are skipped, and a missing array makes no
// connections.
int VirtualDevice_ConnectPoints(VirtualDevice* device) {
    int made = 0;
    json_t* connections = json_object_get(device->json, "connections");
    size_t i;
    json_t* entry;
    json_array_foreach(connections, i, entry) {
        const char* text = json_string_value(entry);
        if (text == nullptr) continue;
        const char* cut = strchr(text, '>');
        if (cut == nullptr) continue;
        VirtualPoint* point = nullptr;
        if (VirtualDevice_GetPoint(device, text, &point) != 0) continue;
        if (VirtualPoint_Connect(point, cut + 1) == 0) made++;
    }
    wrintf("%s: %i new connections made", device->id.text, made);
    return made;
}

int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* name, const char* destination) {
    wrintf("VirtualDevice_ConnectPoint: %s > %s", name, destination);
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, name, &point) != 0) return -1;
    return VirtualPoint_Connect(point, destination);
}

int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* name, const char* destination) {
    wrintf("VirtualDevice_DisconnectPoint: %s > %s", name, destination);
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, name, &point) != 0) return -1;
    return VirtualPoint_Disconnect(point, destination);
}

// This and the next two functions ignore their device argument; the manager works from the point
// or the destination text.
int VirtualDevice_TransmitPoint(VirtualDevice*, VirtualPoint* point, const char* destination, const ComValue* value) {
    return VirtualManager_TransmitPoint(point, destination, value);
}

int VirtualDevice_PointUpdate(VirtualDevice*, VirtualPoint* point, void* reserved, const ComValue* value) {
    return VirtualManager_PointUpdate(point, reserved, value);
}

int VirtualDevice_ReceivePoint(VirtualDevice*, const char* destination, ComValue* out) {
    return VirtualManager_ReceivePoint(destination, out);
}

// The codes rise with priority, so the maximum wins: a device at 0 with points at 1 and 3 yields
// 3, which is saved without delay.
int VirtualDevice_GetSaveReason(const VirtualDevice* device) {
    int reason = device->saveReason;
    for (LinkedListNode* n = device->points.head; n != nullptr; n = n->next) {
        const int r = static_cast<VirtualPoint*>(n->item)->saveReason;
        if (r > reason) reason = r;
    }
    return reason;
}

void VirtualDevice_Work(VirtualDevice* device, u64 now) {
    // Starts the slow-save period at the first pass; otherwise a large clock value would make the
    // first value change look overdue.
    if (device->lastSave == 0) device->lastSave = now;
    // Points work before the reason is read, so a change they make in this pass counts at once.
    for (LinkedListNode* n = device->points.head; n != nullptr; n = n->next) {
        VirtualPoint_Work(static_cast<VirtualPoint*>(n->item), now);
    }
    const int reason = VirtualDevice_GetSaveReason(device);
    if (reason == VirtualDevice_NeedSaveReason_None) return;
    // Only these two reasons wait. With lastSave at 5000, a ValueChanged is held until now reaches
    // 605000, while a ValueWritten is saved in the same pass.
    if ((reason == VirtualDevice_NeedSaveReason_ValueChanged || reason == VirtualDevice_NeedSaveReason_ValueReceived) &&
        now < device->lastSave + VirtualDevice_SlowSaveMS) {
        return;
    }
    const int rc = VirtualDevice_SaveFile(device, reason);
    wrintf("result of save: %d\r\n", rc);
}

void VirtualDevice_InvalidateHash(VirtualDevice* device) {
    if (device != nullptr) device->pointsHashDirty = 1;
}

// Hashes configuration, not values, so a new reading needs no invalidation, but a change to any
// packed field does. The result depends on the order of the points and of their connections.
u32 VirtualDevice_GetHash(VirtualDevice* device) {
    if (device == nullptr) return 0;
    if (!device->pointsHashDirty) return device->pointsHash;
    json_t* list = json_array();
    for (LinkedListNode* n = device->points.head; n != nullptr; n = n->next) {
        auto* point = static_cast<VirtualPoint*>(n->item);
        json_t* connections = json_array();
        for (const char* c : point->connections) {
            if (c != nullptr) json_array_append_new(connections, json_string(c));
        }
        // The "o" formats hand their references to the packed object, and the list takes that
        // object in turn. Settings are therefore deep-copied, leaving the point's own intact, and
        // the single decref of the list releases everything.
        json_array_append_new(
            list, json_pack("{s:s, s:i, s:i, s:s, s:b, s:o, s:o}", "name", point->name != nullptr ? point->name : "",
                            "direction", static_cast<int>(point->direction), "type", point->current.type, "unit",
                            point->unit != nullptr ? point->unit : "", "isPulse",
                            point->pulse.type != ComValue_Type_NONE, "settings",
                            point->settings != nullptr ? json_deep_copy(point->settings) : json_object(),
                            "connections", connections));
    }
    device->pointsHash = VirtualPoint_HashJSON(list);
    json_decref(list);
    device->pointsHashDirty = 0;
    return device->pointsHash;
}

// Frees what the device owns but not the structure itself, which may belong to the caller. The
// points go while the JSON is still held.
void VirtualDevice_Dispose(VirtualDevice* device) {
    if (device == nullptr) return;
    while (device->points.count > 0) {
        auto* point = static_cast<VirtualPoint*>(LinkedList_RemoveFirst(&device->points));
        VirtualPoint_DisposePtr(&point);
    }
    LinkedList_Dispose(&device->points);
    json_decref(device->json);
    device->json = nullptr;
}

// For devices from VirtualDevice_InitializePtr, whose memory comes from WAllocator; the caller's
// pointer is cleared, so a repeated call does nothing.
void VirtualDevice_DisposePtr(VirtualDevice** device) {
    if (device == nullptr || *device == nullptr) return;
    VirtualDevice_Dispose(*device);
    WAllocator_Free(*device);
    *device = nullptr;
}
