// Device files and pending-data files: written whole and atomically (jansson_dump_file
// goes through File_WriteAtomic); a file that does not parse is moved aside to
// "<name>.bad", never removed or silently replaced.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

// Falls back to the folder name that VirtualManager_Initialize uses, so paths come out the same
// when no manager is running.
const char* DeviceFolder() { return g_VirtualManager != nullptr ? g_VirtualManager->folder : "virtual"; }

bool Exists(const char* path) {
    struct stat status;
    return stat(Folder_GetFullPath(path), &status) == 0;
}

// Loads a JSON object; a file that is there but does not parse is moved aside.
json_t* LoadObject(const char* path) {
    // A missing file gives null without a log line or a rename, so null alone does not tell a
    // caller whether a file was absent or bad. JSON that parses to something other than an object,
    // such as an array, is moved aside as well. The caller owns the returned reference.
    if (!Exists(path)) return nullptr;
    json_error_t error;
    json_t* value = jansson_load_file(path, 0, &error);
    if (json_is_object(value)) return value;
    json_decref(value);
    wrintf("VirtualDevice: %s does not parse (%s), moved aside\r\n", path, error.text);
    File_RenameAside(path);
    return nullptr;
}

// The points' reasons go together with the device's own, because one device file holds the values
// of them all.
void ClearReasons(VirtualDevice* device) {
    device->saveReason = VirtualDevice_NeedSaveReason_None;
    for (LinkedListNode* n = device->points.head; n != nullptr; n = n->next) {
        static_cast<VirtualPoint*>(n->item)->saveReason = VirtualDevice_NeedSaveReason_None;
    }
}

}  // namespace

// The model's code is the file extension, and VirtualManager_LoadDevices matches on it: a device
// of model "process" is stored as "virtual/<id>.process". Without a model the name ends in a bare
// dot.
void VirtualDevice_FilePath(const VirtualDevice* device, char* out, size_t size) {
    const char* code = device->model != nullptr ? device->model->code : "";
    snprintf(out, size, "%s/%s.%s", DeviceFolder(), device->id.text, code);
}

void VirtualDevice_SavePath(const VirtualDevice* device, char* out, size_t size) {
    snprintf(out, size, "%s/%s.save", DeviceFolder(), device->id.text);
}

// Rebuilds "connections" and "values" in the device's JSON from the live points, then writes the
// whole object. Returns 0, or -1 for a reason outside ValueChanged to DataChanged, -2 without JSON
// and -3 when the write fails. The range check has to come first, because the reason indexes the
// name table in the log line below.
int VirtualDevice_SaveFile(VirtualDevice* device, int reason) {
    if (reason < VirtualDevice_NeedSaveReason_ValueChanged || reason > VirtualDevice_NeedSaveReason_DataChanged) {
        return -1;
    }
    if (device->json == nullptr) return -2;
    wrintf("VirtualDevice_SaveFile(%s): Saving device %s\r\n", VirtualDevice_NeedSaveReason_ToString[reason],
           device->id.text);
    json_t* connections = json_object_get(device->json, "connections");
    if (!json_is_array(connections)) {
        connections = json_array();
        json_object_set_new(device->json, "connections", connections);
    }
    // The array is refilled from the points below, so entries left from the last save or load have
    // to go first or they would pile up.
    json_array_clear(connections);
    json_t* values = json_object();
    for (LinkedListNode* n = device->points.head; n != nullptr; n = n->next) {
        auto* point = static_cast<VirtualPoint*>(n->item);
        // Direction 0 stores the value the point received; any other direction stores its current
        // value.
        const ComValue* value = point->direction == 0 ? &point->received : &point->current;
        // The "o" format takes over the reference it is given, so the settings are deep copied and
        // the point keeps its own object.
        json_object_set_new(values, point->name,
                            json_pack("{s:s, s:o}", "value", VirtualPoint_ValueText(value).text, "settings",
                                      point->settings != nullptr ? json_deep_copy(point->settings) : json_object()));
        // Empty slots are skipped. A point "out" connected to "X" is written as "out>X".
        for (const char* c : point->connections) {
            if (c == nullptr) continue;
            char entry[512];
            snprintf(entry, sizeof(entry), "%s>%s", point->name, c);
            json_array_append_new(connections, json_string(entry));
        }
    }
    json_object_set_new(device->json, "values", values);
    char path[512];
    VirtualDevice_FilePath(device, path, sizeof(path));
    const int rc = jansson_dump_file(device->json, path, JSON_INDENT(1));
    // On failure the save reasons and lastSave stay as they were, so the device still counts as
    // unsaved.
    if (rc != 0) {
        wrintf("jansson_dump_file: %i\r\n", rc);
        return -3;
    }
    ClearReasons(device);
    device->lastSave = SystemMonotonicMS();
    VirtualPoint_JSONText dump(device->json, JSON_COMPACT | JSON_SORT_KEYS);
    wrintf("Saved device %s with data: %s\n", device->id.text, dump.c_str());
    return 0;
}

// Takes just "connections" and "values" from the file; other keys in the device's JSON stay as
// they are. Returns 1 when there was no usable file, which leaves the device unchanged.
int VirtualDevice_LoadFile(VirtualDevice* device) {
    char path[512];
    VirtualDevice_FilePath(device, path, sizeof(path));
    wrintf("VirtualDevice_LoadFile: %s", path);
    json_t* saved = LoadObject(path);
    if (saved == nullptr) return 1;
    json_t* connections = json_object_get(saved, "connections");
    // json_object_set adds a reference of its own, so the array outlives the release of the loaded
    // file below.
    if (json_is_array(connections)) json_object_set(device->json, "connections", connections);
    json_t* values = json_object_get(saved, "values");
    if (json_is_object(values)) json_object_set(device->json, "values", values);
    json_decref(saved);
    return 0;
}

// Pending data from the ".save" file wins over the committed "data" object, and the "commited"
// flag tells the caller which one it got. The caller must release the result; null means neither
// source gave an object.
json_t* VirtualDevice_GetData(VirtualDevice* device) {
    char path[512];
    VirtualDevice_SavePath(device, path, sizeof(path));
    // Checked before loading, because LoadObject renames a bad file and it would then look as if
    // nothing had been pending.
    const bool pending = Exists(path);
    json_t* data = LoadObject(path);
    if (data != nullptr) {
        json_object_set_new(data, "commited", json_false());
        return data;
    }
    if (pending) {
        wrintf("VirtualDevice_GetData: Failed to load save file for device %s, deleting save file\n",
               device->id.text);
    }
    json_t* committed = json_object_get(device->json, "data");
    if (committed == nullptr) return nullptr;
    // A copy, so that neither the flag set below nor the caller's edits reach the device's own
    // JSON.
    json_t* copy = json_deep_copy(committed);
    if (copy == nullptr || !json_is_object(copy)) {
        wrintf("VirtualDevice_GetData: Failed to copy data for device %s\n", device->id.text);
        json_decref(copy);
        return nullptr;
    }
    json_object_set_new(copy, "commited", json_true());
    return copy;
}

// Writes the pending file and nothing else: the device's JSON and its model go on with the old
// data until VirtualDevice_CommitData. The caller keeps its reference to the data.
int VirtualDevice_SetData(VirtualDevice* device, json_t* data) {
    char path[512];
    VirtualDevice_SavePath(device, path, sizeof(path));
    const int rc = jansson_dump_file(data, path, JSON_INDENT(1));
    if (rc != 0) {
        wrintf("jansson_dump_file: %i\r\n", rc);
        return -1;
    }
    return 0;
}

// Turns pending data into the device's data in steps: destroy the model's instance, create it from
// the new data, store the data, save the device file, then remove the pending file. A failure
// after the destroy tries to bring the old instance back. The pending file outlives a failed
// create or save, so the commit can be tried again.
int VirtualDevice_CommitData(VirtualDevice* device) {
    char path[512];
    VirtualDevice_SavePath(device, path, sizeof(path));
    const char* id = device->id.text;
    if (!Exists(path)) {
        wrintf("VirtualDevice_CommitData: No save file found for device %s\n", id);
        return -1;
    }
    json_t* data = LoadObject(path);
    if (data == nullptr) {
        wrintf("VirtualDevice_CommitData: Failed to load save file for device %s\n", id);
        return -2;
    }
    VirtualModel* model = device->model;
    void* owner = model != nullptr ? model->owner : nullptr;
    // Nothing has been changed yet if destroy reports an error, so leaving here needs no rollback.
    if (model != nullptr && model->destroy != nullptr) {
        const int rc = model->destroy(owner, id);
        if (rc != 0) {
            wrintf("VirtualDevice_CommitData: Model destroy function failed for device %s with error code: %d\n", id,
                   rc);
            json_decref(data);
            return -3;
        }
    }
    json_t* old = json_object_get(device->json, "data");
    // json_object_get only borrows, and replacing "data" further down could drop the last
    // reference to the old object, which the rollback still needs.
    if (old != nullptr) json_incref(old);
    if (model != nullptr && model->create != nullptr) {
        // The device's JSON still holds the old "data" during this call; the new data is reached
        // through the argument.
        const int rc = model->create(model, owner, data, device);
        if (rc != 0) {
            wrintf("VirtualDevice_CommitData: Model create failed for device %s with error code: %d\n", id, rc);
            wrintf("Restoring old data for device %s\n", id);
            if (old != nullptr) {
                const int again = model->create(model, owner, old, device);
                if (again != 0) {
                    wrintf("VirtualDevice_CommitData: Restore create also failed for device %s with error code: %d\n",
                           id, again);
                }
            }
            json_decref(old);
            json_decref(data);
            return -4;
        }
    }
    json_object_set(device->json, "data", data);
    const int saved = VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_DataChanged);
    if (saved != 0) {
        wrintf("VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: %d\n", saved);
        // The new instance is already running here, so the JSON is put back first, then that
        // instance is destroyed and the old one created again. A device that had no data before
        // loses the key.
        if (old != nullptr) {
            json_object_set(device->json, "data", old);
        } else {
            json_object_del(device->json, "data");
        }
        if (model != nullptr && model->destroy != nullptr) {
            const int rc = model->destroy(owner, id);
            if (rc != 0) {
                wrintf("VirtualDevice_CommitData: Rollback destroy failed for device %s with error code: %d\n", id,
                       rc);
            }
        }
        if (model != nullptr && model->create != nullptr && old != nullptr) {
            const int rc = model->create(model, owner, old, device);
            if (rc != 0) {
                wrintf("VirtualDevice_CommitData: Rollback create failed for device %s with error code: %d\n", id, rc);
            }
        }
        json_decref(old);
        json_decref(data);
        return -5;
    }
    json_decref(old);
    json_decref(data);
    // Last on purpose: until the device file has been written, the pending file is the one place
    // on disk with the new data.
    File_Remove(path);
    return 0;
}

// A device that was never saved has no file, which counts as success.
int VirtualDevice_Delete(VirtualDevice* device) {
    char path[512];
    VirtualDevice_FilePath(device, path, sizeof(path));
    if (!Exists(path)) return 0;
    const int rc = File_Remove(path);
    if (rc != 0) {
        wrintf("VirtualDevice_Delete: Failed to remove file %s with error code: %d\n", path, rc);
        return -1;
    }
    return 0;
}
