// The point-model session's methods. Methods that change the model answer only
// messages from a validated peer (a verified signature, or an encrypted spawn whose
// "Encrypt" was signed); reads and watches answer any message that reaches them.
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/virtual/VirtualManager.h"

namespace {

// Lies outside the -1 to -8 that the handlers below pick for bad input, so a caller can tell a
// refusal from a malformed request.
constexpr int kRefused = -9;

// What one request needs, built on the stack by VirtualManager_JSON_Received and passed by
// reference through the handlers. It owns nothing: request and body stay the caller's, and strings
// read from body are good only while body lives.
struct Call {
    ComMessage* request;
    json_t* body;
    json_t** out;
    u64 now;
};

// Hands the reference to data over to the caller through *c.out, so a handler must not touch or
// release data after this. The code becomes the return value of the session function. Handlers
// that return a bare number skip this call and leave *c.out as it was.
int Answer(Call& c, int code, json_t* data) {
    *c.out = data;
    return code;
}

int Message(Call& c, int code, const char* text) { return Answer(c, code, json_string(text)); }

// 1 when the request may change the model; otherwise one log line.
bool MayChange(Call& c, const char* method) {
    if (wComSession_IsFromValidatedPeer(c.request)) return true;
    wrintf("VirtualManager_JSON_Received: %s > refused: not from a validated peer\r\n", method);
    return false;
}

// Writes hexadecimal in lower case without leading zeros: 0x00ab12 becomes "ab12". Heartbeat
// compares hashes as text, so this format and the one there have to stay the same. A u32 needs at
// most 8 digits and the NUL.
json_t* HashText(u32 hash) {
    char text[16];
    snprintf(text, sizeof(text), "%x", hash);
    return json_string(text);
}

// The pointer reaches into device->json and is valid only until that JSON changes or is freed. The
// callers pass it straight to json_pack, which copies it. DeviceName works the same way.
const char* DeviceType(VirtualDevice* device) {
    const char* type = js_getString(device->json, "type");
    return type != nullptr ? type : "device";
}

const char* DeviceName(VirtualDevice* device) {
    const char* name = js_getString(device->json, "name");
    return name != nullptr ? name : "No name!";
}

// Returns a new array. json_array_append_new takes over each object from VirtualPoint_GetData, so
// nothing is left to release here.
json_t* PointList(VirtualDevice* device) {
    json_t* points = json_array();
    for (LinkedListNode* n = device->points.head; n != nullptr; n = n->next) {
        json_array_append_new(points, VirtualPoint_GetData(static_cast<VirtualPoint*>(n->item)));
    }
    return points;
}

// The model text comes from the device's own JSON, while List takes it from the linked
// VirtualModel. The "s:o" entry gives the point array to the new object.
json_t* PointInfo(VirtualDevice* device) {
    const char* model = js_getString(device->json, "model");
    return json_pack("{s:s, s:s, s:s, s:s, s:o}", "id", device->id.text, "type", DeviceType(device), "model",
                     model != nullptr ? model : "", "name", DeviceName(device), "points", PointList(device));
}

// Packing with "o" takes over a reference, so the point's own settings must not be passed: they
// would be freed together with the answer. A point without settings yields an empty object, which
// keeps the key an object for the client.
json_t* SettingsCopy(VirtualPoint* point) {
    return point->settings != nullptr ? json_deep_copy(point->settings) : json_object();
}

// Reports received and not current, because a value just set reaches current only when
// VirtualPoint_GetValue copies it over. The client therefore sees the value it sent, after any
// conversion to the point's type.
json_t* ReceivedAnswer(VirtualPoint* point) {
    return json_pack("{s:s, s:o}", "value", VirtualPoint_ValueText(&point->received).text, "settings",
                     SettingsCopy(point));
}

int List(Call& c) {
    VirtualManager* m = g_VirtualManager;
    ComMessage_Print("VirtualManager_JSON_Received", c.request);
    json_t* devices = json_array();
    for (LinkedListNode* n = m->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        json_array_append_new(devices, json_pack("{s:s, s:s, s:s, s:s, s:o}", "id", device->id.text, "type",
                                                 DeviceType(device), "model",
                                                 device->model != nullptr ? device->model->code : "", "name",
                                                 DeviceName(device), "pointHash", HashText(VirtualDevice_GetHash(device))));
    }
    // The pack takes over both hash texts and the device array. These are the two hashes a client
    // sends back in its heartbeat to learn whether its list is still up to date.
    json_t* reply = json_pack("{s:o, s:o, s:o}", "hash", HashText(VirtualManager_GetHash()), "pointsHash",
                              HashText(VirtualManager_GetCombinedPointsHash()), "devices", devices);
    // The dump is a separate text, released at the end of this function, while reply itself goes
    // on to the caller.
    VirtualPoint_JSONText dump(reply, JSON_INDENT(2));
    wrintf("list:\n%s\n", dump.c_str());
    return Answer(c, 0, reply);
}

int Heartbeat(Call& c) {
    VirtualManager* m = g_VirtualManager;
    // Zero in this field means that no heartbeat has come yet, so a clock reading of 0 is stored
    // as 1. VirtualPoint_Work asks VirtualManager_HasClient and reports values faster while a
    // client is live.
    m->heartbeat = c.now != 0 ? c.now : 1;
    char hash[16];
    char points[16];
    snprintf(hash, sizeof(hash), "%x", VirtualManager_GetHash());
    snprintf(points, sizeof(points), "%x", VirtualManager_GetCombinedPointsHash());
    const char* theirHash = js_getString(c.body, "hash");
    const char* theirPoints = js_getString(c.body, "pointsHash");
    // Both hashes must be present and equal. A client that sends none, as on its first contact,
    // gets match false together with the current hashes, and the answer code is still 0.
    const bool match = theirHash != nullptr && theirPoints != nullptr && strcmp(theirHash, hash) == 0 &&
                       strcmp(theirPoints, points) == 0;
    return Answer(c, 0, json_pack("{s:i, s:s, s:s, s:s, s:b}", "version", 1, "status", "alive", "hash", hash,
                                  "pointsHash", points, "match", match));
}

// Gives a flat list of device id and point name pairs over every device. A "cmd" other than "get"
// is answered with code 0 and an empty array; only a missing one gives -1.
int Points(Call& c) {
    const char* cmd = js_getString(c.body, "cmd");
    if (cmd == nullptr) return Answer(c, -1, json_object());
    json_t* list = json_array();
    if (strcmp(cmd, "get") == 0) {
        for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next) {
            auto* device = static_cast<VirtualDevice*>(n->item);
            for (LinkedListNode* p = device->points.head; p != nullptr; p = p->next) {
                json_array_append_new(list, json_pack("{s:s, s:s}", "id", device->id.text, "name",
                                                      static_cast<VirtualPoint*>(p->item)->name));
            }
        }
    }
    return Answer(c, 0, list);
}

// "point" with "set" or "pulse".
int SetOrPulse(Call& c, VirtualDevice* device, VirtualPoint* point, bool pulse) {
    ComValue value;
    ComValue_Clear(&value);
    json_t* settings = json_object_get(c.body, "settings");
    // Both inputs are checked before anything is stored, so a bad value or a bad settings type
    // leaves the point as it was.
    if (settings != nullptr && !json_is_object(settings)) return Message(c, -7, "Settings must be an object!");
    const char* text = js_getString(c.body, "value");
    // Kept apart from text, because "value" may be present without being a string. For "set" that
    // is an invalid value (-6), not a missing one (-5).
    const bool given = json_object_get(c.body, "value") != nullptr;
    if (given) {
        ComValue parsed;
        // A pulse tolerates text that does not parse: value stays NONE and the call below passes
        // null, which a pulse point accepts because it uses its own pulse value.
        if (text != nullptr && ComValue_Parse(text, &parsed) > 0) {
            value = parsed;
        } else if (!pulse) {
            return Message(c, -6, "Invalid value!");
        }
    } else if (!pulse && settings == nullptr) {
        return Message(c, -5, "Value missing!");
    }
    // Settings go in first and stay in even if the point then refuses the value.
    // VirtualPoint_SetSettings takes a deep copy, so body keeps its own object.
    if (settings != nullptr) {
        if (VirtualPoint_SetSettings(point, settings) != 0) return Message(c, -8, "Failed to set settings!");
        VirtualDevice_InvalidateHash(device);
    }
    // "set" with settings alone skips both branches and ends with rc 0, leaving the value
    // untouched. "pulse" without a value takes the second branch with null; on a point without a
    // pulse value that gives -1 and so the failure answer.
    int rc = 0;
    if (value.type != ComValue_Type_NONE) {
        rc = VirtualPoint_ReceivedValue(point, &value);
    } else if (given || pulse) {
        rc = VirtualPoint_ReceivedValue(point, nullptr);
    }
    // 1 means the point already held this value and counts as success. 2, an input fed by a
    // connection, and -1, a missing value or a type mismatch, are answered with code 1.
    if (rc != 0 && rc != 1) return Message(c, 1, "Failed to set value!");
    return Answer(c, 0, ReceivedAnswer(point));
}

int Point(Call& c) {
    const char* cmd = js_getString(c.body, "cmd");
    if (cmd == nullptr) return Answer(c, -1, json_object());
    const char* id = js_getString(c.body, "id");
    // Handled ahead of the other commands because its "id" is a bare device id, while theirs is a
    // destination with a point name behind the dot.
    if (strcmp(cmd, "list") == 0) {
        if (id == nullptr) return Message(c, -1, "Device id missing!");
        VirtualDevice* device = nullptr;
        if (VirtualManager_GetDeviceByID(id, &device) != 0) return Message(c, -2, "Device not found!");
        json_t* reply = json_pack("{s:o, s:o}", "hash", HashText(VirtualDevice_GetHash(device)), "points",
                                  PointList(device));
        VirtualPoint_JSONText dump(reply, JSON_INDENT(2));
        wrintf("point.list:\n%s\n", dump.c_str());
        return Answer(c, 0, reply);
    }
    const bool get = strcmp(cmd, "get") == 0;
    const bool write = strcmp(cmd, "write") == 0;
    const bool set = strcmp(cmd, "set") == 0;
    const bool pulse = strcmp(cmd, "pulse") == 0;
    if (!get && !write && !set && !pulse) return Message(c, -3, "Unknown command!");
    // Checked before the destination is resolved, so a peer without the right gets the refusal
    // whether or not the point exists here. "get" needs no right.
    if (!get && !MayChange(c, "point")) return Message(c, kRefused, "Not allowed!");
    uuid deviceID;
    char name[256];
    if (VirtualManager_ParseDestination("VirtualManager_JSON_Received.point", id, &deviceID, name, sizeof(name)) != 0) {
        return Answer(c, -1, json_object());
    }
    VirtualDevice* device = nullptr;
    // Ends with 0 and no data, unlike the missing point on a known device below, which is answered
    // with -2 and a text.
    if (VirtualManager_GetDeviceByID(deviceID.text, &device) != 0) return 0;  // another controller's point
    wrintf("VirtualManager_JSON_Received: point > %s(%s.%s)\r\n", cmd, deviceID.text, name);
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, name, &point) != 0) return Message(c, -2, "Point not found!");
    if (get) {
        return Answer(c, 0, json_pack("{s:s, s:o}", "value", VirtualPoint_ValueText(&point->current).text, "settings",
                                      SettingsCopy(point)));
    }
    if (set || pulse) return SetOrPulse(c, device, point, pulse);
    const char* text = js_getString(c.body, "value");
    if (text == nullptr) return Message(c, -1, "Value missing!");
    ComValue value;
    if (ComValue_Parse(text, &value) <= 0) return Message(c, -1, "Invalid value!");
    if (value.type == ComValue_Type_NONE) return Message(c, -2, "Invalid value!");
    // Only 0 passes here. "set" also accepts 1, the result for a value equal to the one last
    // received.
    if (VirtualPoint_WriteValue(point, &value) != 0) return Message(c, 1, "Failed to write value!");
    return Answer(c, 0, json_pack("{s:s}", "value", VirtualPoint_ValueText(&point->received).text));
}

int Connect(Call& c, const char* method) {
    const char* src = js_getString(c.body, "src");
    const char* dst = js_getString(c.body, "dst");
    wrintf("VirtualManager_JSON_Received: %s > src = %s, dst = %s\r\n", method, src != nullptr ? src : "NULL",
           dst != nullptr ? dst : "NULL");
    // Up to the check of rights, each early exit returns 0 without data and leaves its reason to
    // the log. Only the source device must be on this controller; for dst it is enough that a uuid
    // parses, since the target may belong to another one.
    if (src == nullptr || dst == nullptr) return 0;
    uuid srcID;
    uuid dstID;
    if (!uuid_tryParse(&srcID, src) || !uuid_tryParse(&dstID, dst)) {
        wrintf("VirtualManager_JSON_Received: %s > uuid_tryParse failed", method);
        return 0;
    }
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(srcID.text, &device) != 0) {
        wrintf("VirtualManager_JSON_Received: %s > srcDevice not found", method);
        return 0;
    }
    // The point name is the text behind the first dot, so a name may itself contain dots:
    // "<uuid>.a.b" names the point "a.b". The name is used in place inside body and is not copied.
    const char* dot = strchr(src, '.');
    if (dot == nullptr) {
        wrintf("Name not found in destination: \"%s\"", src);
        return 0;
    }
    if (dot[1] == '\0') {
        wrintf("Name to short in destination: \"%s\"", src);
        return 0;
    }
    if (!MayChange(c, method)) return Message(c, kRefused, "Not allowed!");
    const int rc = strcmp(method, "connect") == 0 ? VirtualDevice_ConnectPoint(device, dot + 1, dst)
                                                  : VirtualDevice_DisconnectPoint(device, dot + 1, dst);
    // The device's result goes out unchanged as the answer code. Only 0, a real change, drops the
    // device hash.
    wrintf("VirtualManager_JSON_Received: %s > result = %d\r\n", method, rc);
    if (rc == 0) VirtualDevice_InvalidateHash(device);
    return Answer(c, rc, json_object());
}

json_t* ModelInfo(VirtualModel* model) {
    return json_pack("{s:s, s:s, s:s}", "type", model->type, "model", model->code, "name", model->description);
}

int Model(Call& c) {
    const char* cmd = js_getString(c.body, "cmd");
    if (cmd == nullptr) return Answer(c, -1, json_object());
    if (strcmp(cmd, "list") == 0) {
        json_t* list = json_array();
        for (LinkedListNode* n = g_VirtualManager->models.head; n != nullptr; n = n->next) {
            json_array_append_new(list, ModelInfo(static_cast<VirtualModel*>(n->item)));
        }
        return Answer(c, 0, list);
    }
    // From here to the lookup of the model, the failures return a bare code without data.
    if (strcmp(cmd, "get") != 0) return -3;
    const char* code = js_getString(c.body, "model");
    if (code == nullptr) return -1;
    VirtualModel* model = VirtualManager_GetModel(code);
    if (model == nullptr) return -2;
    json_t* info = ModelInfo(model);
    // The hook is optional, and its result belongs to this function. An object moves into info
    // under "data"; anything else is released, and json_decref accepts null.
    if (model->get != nullptr) {
        json_t* data = model->get(model->owner);
        if (json_is_object(data)) {
            json_object_set_new(info, "data", data);
        } else {
            json_decref(data);
        }
    }
    return Answer(c, 0, info);
}

int Create(Call& c) {
    VirtualPoint_JSONText dump(c.body, JSON_COMPACT);
    wrintf("VirtualManager_JSON_Received: create > %s\r\n", dump.c_str());
    const char* code = js_getString(c.body, "model");
    if (code == nullptr) return -1;
    VirtualModel* model = VirtualManager_GetModel(code);
    if (model == nullptr) return -2;
    if (model->create == nullptr) return -3;
    // The input is checked before the rights, so a malformed request gets its own code even from a
    // peer that may not create devices. CreateDevice receives the whole body, not just "data".
    if (!json_is_object(json_object_get(c.body, "data"))) return -4;
    if (!MayChange(c, "create")) return Message(c, kRefused, "Not allowed!");
    VirtualDevice* device = nullptr;
    const int rc = VirtualManager_CreateDevice(code, c.body, &device);
    wrintf("VirtualManager_JSON_Received: create > result = %d\r\n", rc);
    // A device that already exists gives rc 1 and is answered with -5 like a failed build, even
    // though device then points to the existing one.
    if (rc != 0 || device == nullptr) return -5;
    return Answer(c, 0, PointInfo(device));
}

// "get", "set", "commit" and "delete" name their device by "id".
int WithDevice(Call& c, const char* method, VirtualDevice** out) {
    const char* id = js_getString(c.body, "id");
    if (id == nullptr) return -1;
    if (VirtualManager_GetDeviceByID(id, out) != 0) return -2;
    wrintf("VirtualManager_JSON_Received: %s > %s\r\n", method, id);
    return 0;
}

int Get(Call& c) {
    VirtualDevice* device = nullptr;
    const int rc = WithDevice(c, "get", &device);
    if (rc != 0) return rc;
    const char* type = js_getString(c.body, "type");
    if (type != nullptr && strcmp(type, "device") == 0) return Answer(c, 0, PointInfo(device));
    // VirtualDevice_GetData supplies the object that is handed on to the caller; null becomes -3
    // without data.
    json_t* data = VirtualDevice_GetData(device);
    if (data == nullptr) return -3;
    return Answer(c, 0, data);
}

// Passes "data" to the device and leaves the hashes alone; Commit is the step that drops them.
int Set(Call& c) {
    VirtualDevice* device = nullptr;
    const int rc = WithDevice(c, "set", &device);
    if (rc != 0) return rc;
    json_t* data = json_object_get(c.body, "data");
    if (!json_is_object(data)) return -3;
    if (!MayChange(c, "set")) return Message(c, kRefused, "Not allowed!");
    if (VirtualDevice_SetData(device, data) != 0) return -4;
    return Answer(c, 0, json_object());
}

int Commit(Call& c) {
    VirtualDevice* device = nullptr;
    const int rc = WithDevice(c, "commit", &device);
    if (rc != 0) return rc;
    if (!MayChange(c, "commit")) return Message(c, kRefused, "Not allowed!");
    const int committed = VirtualDevice_CommitData(device);
    wrintf("VirtualManager_JSON_Received: commit > result = %d\r\n", committed);
    if (committed != 0) return -4;
    // Drops the device's hash and the manager's, so that the next heartbeat is compared with
    // hashes of the committed state. A failed commit leaves both as they are.
    VirtualDevice_InvalidateHash(device);
    VirtualManager_InvalidateHash();
    return Answer(c, 0, json_object());
}

int Delete(Call& c) {
    VirtualDevice* device = nullptr;
    const int rc = WithDevice(c, "delete", &device);
    if (rc != 0) return rc;
    if (!MayChange(c, "delete")) return Message(c, kRefused, "Not allowed!");
    // The model's hook runs first because it is given the id stored inside the device, which is
    // gone after VirtualManager_DestroyDevice. The 1 in that call also deletes the device's file.
    VirtualModel* model = device->model;
    if (model != nullptr && model->destroy != nullptr) model->destroy(model->owner, device->id.text);
    if (VirtualManager_DestroyDevice(&device, 1) != 0) return -3;
    return Answer(c, 0, json_object());
}

}  // namespace

int VirtualManager_JSON_Received(void*, ComMessage* request, json_t* body, json_t** outData, u64 nowMS) {
    // The type check has to come before method.value.string is read, since the value holds text
    // only for that type. The handlers rely on the manager being present and on body being an
    // object, and do not check either again.
    if (g_VirtualManager == nullptr || request == nullptr || request->method.type != ComValue_Type_STRING) return 0;
    if (!json_is_object(body)) return 0;
    Call c{request, body, outData, nowMS};
    const char* method = request->method.value.string;
    // Names are compared whole and with case, so "point" and "points" do not collide and the order
    // of these lines is free. An unknown method ends with 0 and no data.
    if (strcmp(method, "list") == 0) return List(c);
    if (strcmp(method, "heartbeat") == 0) return Heartbeat(c);
    if (strcmp(method, "points") == 0) return Points(c);
    if (strcmp(method, "point") == 0) return Point(c);
    if (strcmp(method, "connect") == 0 || strcmp(method, "disconnect") == 0) return Connect(c, method);
    if (strcmp(method, "model") == 0) return Model(c);
    if (strcmp(method, "create") == 0) return Create(c);
    if (strcmp(method, "get") == 0) return Get(c);
    if (strcmp(method, "set") == 0) return Set(c);
    if (strcmp(method, "commit") == 0) return Commit(c);
    if (strcmp(method, "delete") == 0) return Delete(c);
    return 0;
}
