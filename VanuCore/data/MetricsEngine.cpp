/*
 * Keeps the list of metric definitions, binds them to points of one virtual device and answers the
 * requests that list, read, create, change and delete them. Start-up loads the definitions first
 * and sets up the device second, because binding walks the list. After that, repeated calls of
 * MetricsEngine_Work with a monotonic time retry missing points and let the definitions compute
 * under one shared read budget. The definitions hold bare pointers to points they do not own, so
 * the device callbacks clear and rebind these pointers when the device goes or comes.
 */
#include "VanuCore/data/MetricsEngine.h"

#include <cstring>
#include <string>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/DefinitionFolder.h"
#include "VanuCore/data/MetricsDefinition.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"

const char MetricsEngine_Folder[] = "metrics";

namespace {

constexpr int kHistoryDefault = 100;
constexpr int kHistoryMax = 10000;

MetricsDefinition* At(LinkedListNode* n) { return static_cast<MetricsDefinition*>(n->item); }

// Called by the folder loader for a parsed definition file. The reference to object comes with the
// call, so the refusal at the limit has to release it. Acceptable is not called here, which is why
// MetricsEngine_EnsurePoint also checks that a point is not held by another metric.
int Build(void* context, json_t* object, const char* path) {
    auto* engine = static_cast<MetricsEngine*>(context);
    if (static_cast<int>(engine->definitions.count) >= MetricsEngine_MaxMetrics) {
        wrintf("MetricsEngine: %s not loaded: at most %i metrics\r\n", path, MetricsEngine_MaxMetrics);
        json_decref(object);
        return -1;
    }
    return DefinitionFolder_Keep(&engine->definitions, object, path, "MetricsEngine", MetricsDefinition_InitializePtr);
}

// Another metric that uses the point name already.
MetricsDefinition* PointHolder(MetricsEngine* engine, const char* name, const MetricsDefinition* except) {
    // Compares the configured names and not the bound points, so a metric whose point could not be
    // made yet still reserves its name. The comparison is case-sensitive.
    for (LinkedListNode* n = engine->definitions.head; n != nullptr; n = n->next) {
        MetricsDefinition* d = At(n);
        if (d != except && d->pointName != nullptr && strcmp(d->pointName, name) == 0) return d;
    }
    return nullptr;
}

// Whether a new definition may be kept beside the others (the one it replaces excepted).
bool Acceptable(MetricsEngine* engine, MetricsDefinition* d, const MetricsDefinition* replaced) {
    if (!DefinitionFolder_IsPointName(d->pointName)) {
        wrintf("MetricsEngine: Point name '%s' of '%s' is empty or holds '>' or '.'\r\n", d->pointName, d->name);
        return false;
    }
    if (PointHolder(engine, d->pointName, replaced) != nullptr) {
        wrintf("MetricsEngine: Point name '%s' of '%s' is used by another metric\r\n", d->pointName, d->name);
        return false;
    }
    return true;
}

// Clears the pointers without destroying points, as those belong to the device. Needed whenever
// the device changes or goes, since a pointer left behind would lead into the former device.
void UnbindAll(MetricsEngine* engine) {
    for (LinkedListNode* n = engine->definitions.head; n != nullptr; n = n->next) At(n)->point = nullptr;
}

// Results are ignored on purpose: a metric that fails here keeps a null point, and
// MetricsEngine_Work tries it again.
void BindAll(MetricsEngine* engine) {
    for (LinkedListNode* n = engine->definitions.head; n != nullptr; n = n->next) MetricsEngine_EnsurePoint(engine, At(n));
}

void SetUpDevice(MetricsEngine* engine) {
    if (g_VirtualManager == nullptr) {
        wrintf("MetricsEngine: Warning \xe2\x80\x94 failed to set up VirtualDevice\r\n");
        return;
    }
    // The model may still be registered from an engine disposed earlier, so it is looked up before
    // a new one is registered.
    VirtualModel* model = VirtualManager_GetModel("metrics");
    if (model == nullptr) model = VirtualManager_RegisterModel(engine, "device", "metrics", "Metrics");
    if (model == nullptr) {
        wrintf("MetricsEngine: VirtualManager_RegisterModel failed\r\n");
        wrintf("MetricsEngine: Warning \xe2\x80\x94 failed to set up VirtualDevice\r\n");
        return;
    }
    // Owner and callbacks are set before the device is looked up or created, so a create callback
    // already finds this engine and can bind the loaded definitions.
    model->owner = engine;
    model->create = MetricsEngine_DeviceCreate;
    model->get = MetricsEngine_DeviceGet;
    model->destroy = MetricsEngine_DeviceDestroy;
    engine->model = model;

    uuid id;
    // The id is derived from a fixed text, so the lookup below asks for the same device at each
    // start and a second one is made only when that lookup fails.
    uuid_GenerateHash(&id, "metrics-device");
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) == 0 && device != nullptr) {
        engine->device = device;
        return;
    }
    json_t* object = json_pack("{s:s, s:s, s:s, s:{}, s:{}}", "id", id.text, "name", "Metrics", "model", "metrics",
                               "data", "values");
    if (object == nullptr) {
        wrintf("MetricsEngine: Failed to build device JSON\r\n");
        wrintf("MetricsEngine: Warning \xe2\x80\x94 failed to set up VirtualDevice\r\n");
        return;
    }
    const int rc = VirtualManager_CreateDevice("metrics", object, &device);
    // The local reference is released whether or not the device was made; nothing below reads the
    // object.
    json_decref(object);
    if (rc >= 0 && device != nullptr) {
        engine->device = device;
        wrintf("MetricsEngine: VirtualDevice ready (id=%s)\r\n", device->id.text);
    } else {
        wrintf("MetricsEngine: VirtualManager_CreateDevice failed (%i)\r\n", rc);
        wrintf("MetricsEngine: Warning \xe2\x80\x94 failed to set up VirtualDevice\r\n");
    }
}

LinkedList* List(MetricsEngine* engine) { return engine != nullptr ? &engine->definitions : nullptr; }

// The metric a request names, or null with *error its reply.
MetricsDefinition* Requested(MetricsEngine* engine, json_t* body, bool change, json_t** error) {
    return DefinitionFolder_Requested<MetricsDefinition>(List(engine), body, change, "Metric not found", error);
}

json_t* Get(MetricsEngine* engine, json_t* body) {
    json_t* error = nullptr;
    MetricsDefinition* d = Requested(engine, body, false, &error);
    if (d == nullptr) return error;
    int history = kHistoryDefault;
    const json_t* h = json_object_get(body, "history");
    if (json_is_integer(h)) {
        const json_int_t v = json_integer_value(h);
        // Clamped while still 64 bits wide, so a huge number cannot wrap in the cast: -5 gives 0,
        // 250 stays 250 and 20000 gives 10000. A missing or non-integer "history", such as the
        // text "50", leaves the default of 100.
        history = v < 0 ? 0 : (v > kHistoryMax ? kHistoryMax : static_cast<int>(v));
    }
    return MetricsDefinition_ToDetailsJSON(d, history);
}

json_t* Create(MetricsEngine* engine, json_t* body) {
    uuid id;
    json_t* error = nullptr;
    json_t* copy = DefinitionFolder_NewDefinition(body, &id, &error);
    if (copy == nullptr) return error;
    MetricsDefinition* d = nullptr;
    // Ownership of copy decides the clean-up. Until MetricsDefinition_InitializePtr returns 0 the
    // reference is ours and is released with json_decref; afterwards it belongs to the record and
    // goes with MetricsDefinition_DisposePtr. Doing both would release it twice.
    if (static_cast<int>(engine->definitions.count) >= MetricsEngine_MaxMetrics) {
        wrintf("MetricsEngine: At most %i metrics\r\n", MetricsEngine_MaxMetrics);
        json_decref(copy);
        return MakeError("Failed to initialize metric");
    }
    if (MetricsDefinition_InitializePtr(copy, &d) != 0) {
        json_decref(copy);
        return MakeError("Failed to initialize metric");
    }
    if (!Acceptable(engine, d, nullptr)) {
        MetricsDefinition_DisposePtr(&d);
        return MakeError("Failed to initialize metric");
    }
    // Saved before it joins the list, so a metric whose file could not be written is never run or
    // listed.
    if (MetricsDefinition_Save(d) != 0) {
        MetricsDefinition_DisposePtr(&d);
        return MakeError("Failed to save metric file");
    }
    LinkedList_AddLast(&engine->definitions, d);
    // A failed bind does not fail the request: the metric is saved and listed, and its point is
    // retried from MetricsEngine_Work.
    MetricsEngine_EnsurePoint(engine, d);
    return json_pack("{s:b, s:s}", "ok", 1, "id", id.text);
}

json_t* Update(MetricsEngine* engine, json_t* body) {
    json_t* error = nullptr;
    MetricsDefinition* old = Requested(engine, body, true, &error);
    if (old == nullptr) return error;
    // The replacement is built beside the old record, which stays in the list with its point until
    // the new one has passed the checks and been saved. Each error return before that leaves the
    // running metric as it was.
    json_t* merged = DefinitionFolder_Merge(old->json, body, old->id.text);
    if (merged == nullptr) return MakeError("Failed to copy old definition");
    MetricsDefinition* d = nullptr;
    if (MetricsDefinition_InitializePtr(merged, &d) != 0) {
        json_decref(merged);
        return MakeError("Failed to initialize updated metric");
    }
    // The output series keeps the slots and type it was made with.
    if (d->intervalKind != old->intervalKind || d->fixedMS != old->fixedMS || d->outputType != old->outputType) {
        wrintf("MetricsEngine: Update of '%s' changes its interval or output type; delete and create it instead\r\n",
               old->name);
        MetricsDefinition_DisposePtr(&d);
        return MakeError("Failed to initialize updated metric");
    }
    // The old record is passed as the exception; otherwise an update that keeps its point name
    // would collide with itself.
    if (!Acceptable(engine, d, old)) {
        MetricsDefinition_DisposePtr(&d);
        return MakeError("Failed to initialize updated metric");
    }
    // Last step that can refuse the update. From here on the old record is taken apart.
    if (MetricsDefinition_Save(d) != 0) {
        MetricsDefinition_DisposePtr(&d);
        return MakeError("Failed to save metric file");
    }
    // The same point name and type: the user's point (log, connections) stays.
    if (old->point != nullptr && strcmp(old->pointName, d->pointName) == 0) {
        VirtualPoint* point = old->point;
        // Moves the pointer so that one record at a time refers to the point. The type needs no
        // check here, as a changed output type was refused above.
        old->point = nullptr;
        d->point = point;
        // A point without a unit counts as having an empty one, so null against "" is no change
        // and the hashes stay valid.
        if (strcmp(point->unit != nullptr ? point->unit : "", d->unit) != 0) {
            strset(&point->unit, d->unit);
            // The unit was written straight into the point, so the device and manager hashes have
            // to be invalidated by hand.
            VirtualDevice_InvalidateHash(point->device);
            VirtualManager_InvalidateHash();
        }
    } else {
        // Reached when the name changed or the old metric had no point; in the second case the
        // call does nothing. A renamed metric gets a new point from MetricsEngine_EnsurePoint
        // below.
        MetricsEngine_RemovePoint(engine, old);
    }
    LinkedList_Remove(&engine->definitions, old);
    MetricsDefinition_DisposePtr(&old);
    // The replacement goes to the end of the list, so an update changes the metric's place in it.
    LinkedList_AddLast(&engine->definitions, d);
    // Returns at once when the point was taken over. Otherwise it looks for the point or creates
    // it, now that the old record no longer holds one.
    MetricsEngine_EnsurePoint(engine, d);
    return MakeOK("Updated");
}

}  // namespace

// Returns 0, -1 without out, -2 without memory or -3 when the folder cannot be made. The caller's
// pointer is written only on success.
int MetricsEngine_Initialize(MetricsEngine** out) {
    if (out == nullptr) return -1;
    auto* engine = static_cast<MetricsEngine*>(WAllocator_Calloc(sizeof(MetricsEngine)));
    if (engine == nullptr) return -2;
    LinkedList_Initialize(&engine->definitions);
    if (Folder_Create(MetricsEngine_Folder) < 0) {
        wrintf("MetricsEngine: Failed to create folder '%s'\r\n", MetricsEngine_Folder);
        WAllocator_Free(engine);
        return -3;
    }
    const int loaded = MetricsEngine_LoadAll(engine);
    wrintf("MetricsEngine: Loaded %i definition(s)\r\n", loaded);
    // A missing device is not an error: the engine starts without points and its metrics still
    // compute. If the create callback has already bound them, the BindAll below finds the points
    // set and changes nothing.
    SetUpDevice(engine);
    if (engine->device != nullptr) BindAll(engine);
    *out = engine;
    return 0;
}

int MetricsEngine_LoadAll(MetricsEngine* engine) {
    if (engine == nullptr) return 0;
    return DefinitionFolder_LoadAll(MetricsEngine_Folder, "MetricsEngine", Build, engine);
}

void MetricsEngine_Work(MetricsEngine* engine, u64 nowMS) {
    if (engine == nullptr) return;
    // Fresh for each call and passed on by reference, so the series reads of one metric lessen
    // what the later ones may use in the same turn.
    i64 budget = MetricsEngine_ReadBudget;
    DefinitionFolder_Turn<MetricsDefinition>(&engine->definitions, &engine->cursor, [&](MetricsDefinition* d) {
        if (d->point == nullptr && engine->device != nullptr && nowMS >= d->pointRetry) {
            // After a failure the next attempt waits one poll interval: at nowMS 5000 with pollMS
            // 60000 it comes at 65000. Without a device no attempt is made and the retry time
            // stays as it is.
            if (MetricsEngine_EnsurePoint(engine, d) < 0) d->pointRetry = nowMS + d->pollMS;
        }
        // Runs whether or not a point is bound, so a missing point does not stop the slots from
        // being computed.
        MetricsDefinition_Work(d, nowMS, &budget);
    });
}

void MetricsEngine_SyncAll(MetricsEngine* engine) {
    if (engine == nullptr) return;
    for (LinkedListNode* n = engine->definitions.head; n != nullptr; n = n->next) MetricsDefinition_Sync(At(n));
}

void MetricsEngine_Dispose(MetricsEngine* engine) {
    if (engine == nullptr) return;
    // Releases the definitions but not their points, which stay with the device. The model's owner
    // is cleared before the engine is freed, because the device callbacks use that owner as an
    // engine.
    DefinitionFolder_DisposeAll(&engine->definitions, MetricsDefinition_DisposePtr);
    // The model outlives the engine: its slots do nothing until an engine takes it again.
    if (engine->model != nullptr && VirtualManager_GetModel("metrics") == engine->model) engine->model->owner = nullptr;
    WAllocator_Free(engine);
}

// Returns 0 when bound, -1 for a null argument, -2 without a device, -3 without a point name, -4
// when the JSON cannot be built, -5 when creation fails and -6 when another metric holds the
// point. Calling it again on a bound metric is harmless, which the retry and both bind paths rely
// on.
int MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* d) {
    if (engine == nullptr || d == nullptr) return -1;
    if (d->point != nullptr) return 0;
    if (engine->device == nullptr) return -2;
    if (d->pointName == nullptr || d->pointName[0] == '\0') return -3;
    VirtualPoint* point = nullptr;
    // A point that already exists under the name is adopted instead of created, unless another
    // definition is bound to it. Sharing it would let two metrics write the same value.
    if (VirtualDevice_GetPoint(engine->device, d->pointName, &point) == 0 && point != nullptr) {
        MetricsDefinition* holder = nullptr;
        for (LinkedListNode* n = engine->definitions.head; n != nullptr; n = n->next) {
            if (At(n) != d && At(n)->point == point) holder = At(n);
        }
        if (holder != nullptr) {
            // pointError remembers the last failure told, so the retries log it once. A successful
            // bind resets it, and a later failure is logged again.
            if (d->pointError != -6) {
                d->pointError = -6;
                wrintf("MetricsEngine: Point '%s' of '%s' is bound to '%s'\r\n", d->pointName, d->name, holder->name);
            }
            return -6;
        }
        d->point = point;
        d->pointError = 0;
        return 0;
    }
    // Type codes above 17 are created as FLOAT points; 17 and below are passed on unchanged.
    const int type = d->outputType > 17 ? static_cast<int>(ComValue_Type_FLOAT) : static_cast<int>(d->outputType);
    json_t* object = json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", d->pointName, "direction", 1, "type", type,
                               "value", "FLOAT(0.00)", "unit", d->unit);
    if (object == nullptr) return -4;
    const int rc = VirtualDevice_CreatePoint(engine->device, object, &point);
    if (rc != 0 || point == nullptr) {
        if (d->pointError != -5) {
            d->pointError = -5;
            wrintf("MetricsEngine: Failed to create point '%s' (%i)\r\n", d->pointName, rc);
        }
        return -5;
    }
    d->point = point;
    d->pointError = 0;
    wrintf("MetricsEngine: Bound metric '%s' to point '%s'\r\n", d->name, d->pointName);
    // The new point starts at 0.00, so the metric publishes right away instead of leaving that
    // placeholder until its next slot.
    MetricsDefinition_PublishValue(d);
    return 0;
}

void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* d) {
    if (engine == nullptr || d == nullptr || d->point == nullptr) return;
    VirtualPoint* point = d->point;
    // Cleared before the destruction, so the definition never holds a pointer to a destroyed
    // point. Without a device the pointer is dropped and nothing is destroyed.
    d->point = nullptr;
    if (engine->device != nullptr) VirtualDevice_DestroyPoint(engine->device, &point);
}

int MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* body, json_t** reply) {
    // Filled by position, so the order of the handlers must match the fields of
    // DefinitionFolder_Requests. The lambdas capture nothing, as they have to convert to plain
    // function pointers; the engine reaches them through the void pointer.
    static const DefinitionFolder_Requests requests = {
        "MetricsEngine_HandleMessage",
        [](void* e) {
            return DefinitionFolder_List(&static_cast<MetricsEngine*>(e)->definitions, MetricsDefinition_ToSummaryJSON);
        },
        [](void* e, json_t* body) { return Get(static_cast<MetricsEngine*>(e), body); },
        [](void* e, json_t* body) { return Create(static_cast<MetricsEngine*>(e), body); },
        [](void* e, json_t* body) { return Update(static_cast<MetricsEngine*>(e), body); },
        [](void* e, json_t* body) { return MetricsEngine_HandleDelete(static_cast<MetricsEngine*>(e), body); },
    };
    return DefinitionFolder_Dispatch(&requests, engine, message, body, reply);
}

json_t* MetricsEngine_HandleDelete(MetricsEngine* engine, json_t* body) {
    json_t* error = nullptr;
    MetricsDefinition* d = Requested(engine, body, true, &error);
    if (d == nullptr) return error;
    // The file first: a crash after it never brings the metric back.
    DefinitionFolder_Remove(MetricsEngine_Folder, d->id.text);
    // Point and output series are removed while the record still exists, since both are found
    // through it. The result of the series deletion is ignored, so a metric without a stored
    // series is deleted as well.
    MetricsEngine_RemovePoint(engine, d);
    MetricsDefinition_DeleteOutput(d);
    LinkedList_Remove(&engine->definitions, d);
    MetricsDefinition_DisposePtr(&d);
    return MakeOK("Deleted");
}

MetricsDefinition* MetricsEngine_FindByID(MetricsEngine* engine, const char* id) {
    return DefinitionFolder_Find<MetricsDefinition>(List(engine), id);
}

int MetricsEngine_DeviceCreate(VirtualModel*, void* owner, json_t*, VirtualDevice* device) {
    auto* engine = static_cast<MetricsEngine*>(owner);
    if (engine == nullptr || device == nullptr) return -1;
    engine->device = device;
    // MetricsEngine_EnsurePoint leaves a non-null point alone, so the old pointers have to be
    // cleared first; otherwise the metrics would stay bound to points of the previous device.
    UnbindAll(engine);
    BindAll(engine);
    return 0;
}

json_t* MetricsEngine_DeviceGet(void*) { return json_pack("{s:s}", "description", "Auto-generated Metrics device"); }

int MetricsEngine_DeviceDestroy(void* owner, const char* deviceID) {
    auto* engine = static_cast<MetricsEngine*>(owner);
    if (engine == nullptr || engine->device == nullptr) return 0;
    // Another device of the model is not the engine's: its points stay bound.
    if (deviceID == nullptr || strcmp(deviceID, engine->device->id.text) != 0) return 0;
    // With the pointers and the device cleared, MetricsEngine_Work makes no more point attempts
    // until MetricsEngine_DeviceCreate supplies a device again.
    UnbindAll(engine);
    engine->device = nullptr;
    return 0;
}
