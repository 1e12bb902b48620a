/*
 * Publishes the figures of the shared spot-price service as points of one virtual device.
 * Initialize registers the app and gives it the Start, Stop and Work hooks; Start joins the
 * service as a user and finds or creates the device, and Work then copies the figures into the
 * points at a fixed pace. The record borrows its device and point pointers from the virtual device
 * layer, so Stop and the model's destroy callback clear them. Dispose must detach the app and
 * model hooks before it frees the record they point to.
 */
#include "VanuCore/data/SpotpriceVAPP.h"

#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/Spotprice.h"
#include "VanuCore/values/ComValue.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"

const char SpotpriceVAPP_AppUUID[] = "562a23a1-c255-4bc3-9736-7579831030db";
// The order is shared with the figures array in SpotpriceVAPP_Work and with kArea, so an insertion
// or a swap here has to be made there too.
const char* const SpotpriceVAPP_PointNames[SpotpriceVAPP_PointCount] = {
    "now",         "today_min",   "today_max", "today_avg", "forward_min", "forward_max",
    "forward_avg", "month_min",   "month_max", "month_avg", "area"};
SpotpriceVAPP* g_SpotpriceVAPP = nullptr;

namespace {

constexpr char kModel[] = "spotprice";
constexpr char kUnit[] = "öre/kWh";
constexpr int kArea = 10;

// Frees nothing, as the pointers are borrowed. With them null, SpotpriceVAPP_Work skips the points
// until a device is set again.
void ForgetDevice(SpotpriceVAPP* v) {
    v->device = nullptr;
    for (VirtualPoint*& p : v->points) p = nullptr;
}

// A figure that is NaN, infinite or beyond the limit leaves the point at its former value, as
// happens with the average of a span without prices.
void SetFigure(VirtualPoint* point, float figure) {
    const double x = static_cast<double>(figure);
    if (point == nullptr || !std::isfinite(x) || x < -SpotpriceVAPP_Limit || x > SpotpriceVAPP_Limit) return;
    ComValue v{};
    ComValue_SetFloat(&v, figure, 1);
    VirtualPoint_SetValue(point, &v);
}

}  // namespace

// The fixed input gives the same id on each run, so Start can look for an existing device before
// it creates one.
void SpotpriceVAPP_DeviceID(char out[37]) {
    uuid id;
    uuid_GenerateHash(&id, "spotprice-device");
    memcpy(out, id.text, 37);
}

// A repeated call finds the record and returns 0 without registering a second app.
int SpotpriceVAPP_Initialize() {
    if (g_SpotpriceVAPP != nullptr) return 0;
    auto* v = static_cast<SpotpriceVAPP*>(WAllocator_Calloc(sizeof(SpotpriceVAPP)));
    if (v == nullptr) return -1;
    App* app = nullptr;
    const int rc = Apps_Register(SpotpriceVAPP_AppUUID, "Spotprice", "0000000", 1, &app);
    if (rc != 0 || app == nullptr) {
        wrintf("SpotpriceVAPP: Apps_Register failed: %i\r\n", rc);
        WAllocator_Free(v);
        return -2;
    }
    v->app = app;
    app->context = v;
    app->Start = SpotpriceVAPP_Start;
    app->Stop = SpotpriceVAPP_Stop;
    app->Work = SpotpriceVAPP_Work;
    g_SpotpriceVAPP = v;
    return 0;
}

void SpotpriceVAPP_Dispose() {
    SpotpriceVAPP* v = g_SpotpriceVAPP;
    if (v == nullptr) return;
    // The registry may have freed the App already (it disposes its apps itself).
    App* held = nullptr;
    // v->app is compared by address and not dereferenced, so a stale pointer does no harm here.
    if (v->app != nullptr && Apps_Get(SpotpriceVAPP_AppUUID, &held) == 0 && held == v->app) {
        // Stopped while the Stop hook and its context are still in place, as they are what
        // releases the service and the device pointers.
        App_Stop(held);
        held->Start = nullptr;
        held->Stop = nullptr;
        held->Work = nullptr;
        held->context = nullptr;
    } else {
        // Without its App no hook would run, so the record leaves the service by a direct call.
        SpotpriceVAPP_Stop(v);
    }
    // The model stays registered; it must not call back into a freed record.
    VirtualModel* model = VirtualManager_GetModel(kModel);
    // A model that has since been given another owner keeps its callbacks.
    if (model != nullptr && model->owner == v) {
        model->owner = nullptr;
        model->create = nullptr;
        model->get = nullptr;
        model->destroy = nullptr;
    }
    WAllocator_Free(v);
    g_SpotpriceVAPP = nullptr;
}

// Returns 0 even when the device cannot be set up: the record stays a user of the service, and
// Work passes over the null points.
int SpotpriceVAPP_Start(void* context) {
    auto* v = static_cast<SpotpriceVAPP*>(context);
    if (v == nullptr) return -1;
    wrintf("SpotpriceVAPP_Start();\r\n");
    const int rc = Spotprice_InitializeGlobal(v);
    if (rc != 0 || g_Spotprice == nullptr) {
        wrintf("SpotpriceVAPP: Spotprice_InitializeGlobal failed: %i\r\n", rc);
        return -2;
    }
    bool ready = false;
    if (g_VirtualManager != nullptr) {
        VirtualModel* model = VirtualManager_GetModel(kModel);
        if (model != nullptr) {
            model->owner = v;
        } else {
            model = VirtualManager_RegisterModel(v, "device", kModel, "Spotprice");
            if (model == nullptr) wrintf("SpotpriceVAPP: VirtualManager_RegisterModel failed\r\n");
        }
        v->model = model;
        if (model != nullptr) {
            // Set on both paths, because Dispose clears them on a model that stays registered, and
            // before the device is created, so that a create callback is in place by then.
            model->create = SpotpriceVAPP_DeviceCreate;
            model->get = SpotpriceVAPP_DeviceGet;
            model->destroy = SpotpriceVAPP_DeviceDestroy;
            char id[37];
            SpotpriceVAPP_DeviceID(id);
            VirtualDevice* device = nullptr;
            if (VirtualManager_GetDeviceByID(id, &device) == 0 && device != nullptr) {
                v->device = device;
                SpotpriceVAPP_BuildPoints(v);
                ready = true;
            } else {
                json_t* object = json_pack("{s:s, s:s, s:s, s:{}, s:{}}", "id", id, "name", "Spotprice", "model",
                                           kModel, "data", "values");
                if (object == nullptr) {
                    wrintf("SpotpriceVAPP: Failed to build device JSON\r\n");
                } else {
                    const int created = VirtualManager_CreateDevice(kModel, object, &device);
                    json_decref(object);
                    if (created >= 0 && device != nullptr) {
                        wrintf("SpotpriceVAPP: VirtualDevice ready (id=%s)\r\n", id);
                        v->device = device;
                        // SpotpriceVAPP_DeviceCreate may have built the points already; this
                        // repeat finds them by name and adds no second set.
                        SpotpriceVAPP_BuildPoints(v);
                        ready = true;
                    } else {
                        wrintf("SpotpriceVAPP: VirtualManager_CreateDevice failed (%i)\r\n", created);
                    }
                }
            }
        }
    }
    if (!ready) wrintf("SpotpriceVAPP: Failed to set up VirtualDevice\r\n");
    // Zero lets the first Work after a start push at once.
    v->nextWork = 0;
    return 0;
}

int SpotpriceVAPP_Stop(void* context) {
    auto* v = static_cast<SpotpriceVAPP*>(context);
    if (v == nullptr) return -1;
    wrintf("SpotpriceVAPP_Stop();\r\n");
    Spotprice_DisposeGlobal(v);
    ForgetDevice(v);
    return 0;
}

// Looks each point up by name before creating it, so it can be run again at will. A failure costs
// that point alone; without a device all 11 count as missing.
int SpotpriceVAPP_BuildPoints(SpotpriceVAPP* v) {
    if (v == nullptr || v->device == nullptr) return SpotpriceVAPP_PointCount;
    int missing = 0;
    for (int i = 0; i < SpotpriceVAPP_PointCount; i++) {
        const char* name = SpotpriceVAPP_PointNames[i];
        VirtualPoint* point = nullptr;
        if (VirtualDevice_GetPoint(v->device, name, &point) == 0 && point != nullptr) {
            v->points[i] = point;
            continue;
        }
        // The current price alone carries a logInterval, 900000 ms or one price slot. The cast to
        // json_int_t matches the "I" format, which takes an argument of exactly that type.
        json_t* object = i == 0 ? json_pack("{s:s, s:i, s:i, s:s, s:s, s:I}", "name", name, "direction", 1, "type",
                                            static_cast<int>(ComValue_Type_FLOAT), "value", "FLOAT(0.00)", "unit", kUnit,
                                            "logInterval", static_cast<json_int_t>(Spotprice_IntervalMS))
                 : i == kArea ? json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", name, "direction", 1, "type",
                                          static_cast<int>(ComValue_Type_UI8), "value", "UI8(0)", "unit", "")
                              : json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", name, "direction", 1, "type",
                                          static_cast<int>(ComValue_Type_FLOAT), "value", "FLOAT(0.00)", "unit", kUnit);
        if (object == nullptr) {
            wrintf("SpotpriceVAPP: jansson_pack failed for point '%s'\r\n", name);
            v->points[i] = nullptr;
            missing++;
            continue;
        }
        const int rc = VirtualDevice_CreatePoint(v->device, object, &point);
        if (rc != 0 || point == nullptr) {
            wrintf("SpotpriceVAPP: Failed to create point '%s' (%i)\r\n", name, rc);
            v->points[i] = nullptr;
            missing++;
            continue;
        }
        v->points[i] = point;
    }
    return missing;
}

void SpotpriceVAPP_Work(void* context, u64 nowMS) {
    auto* v = static_cast<SpotpriceVAPP*>(context);
    Spotprice* s = g_Spotprice;
    if (v == nullptr || s == nullptr || nowMS < v->nextWork) return;
    // Counted from this run and not from the planned time: a run at 100000 ms puts the next at
    // 130000 ms or later.
    v->nextWork = nowMS + SpotpriceVAPP_WorkMS;
    // A null first point is the sign that the points still have to be built.
    if (v->device != nullptr && v->points[0] == nullptr) SpotpriceVAPP_BuildPoints(v);
    const float figures[10] = {s->now,         s->today.min,   s->today.max, s->today.avg, s->forward.min,
                               s->forward.max, s->forward.avg, s->month.min, s->month.max, s->month.avg};
    for (int i = 0; i < 10; i++) SetFigure(v->points[i], figures[i]);
    // The range check keeps the cast from wrapping, as 256 would be published as 0. An area of 0,
    // not read yet, does go out.
    if (v->points[kArea] != nullptr && s->area >= 0 && s->area < 256) {
        ComValue area{};
        ComValue_SetUInt8(&area, static_cast<u8>(s->area));
        VirtualPoint_SetValue(v->points[kArea], &area);
    }
}

int SpotpriceVAPP_DeviceCreate(VirtualModel*, void* owner, json_t*, VirtualDevice* device) {
    auto* v = static_cast<SpotpriceVAPP*>(owner);
    if (v == nullptr || device == nullptr) return -1;
    v->device = device;
    SpotpriceVAPP_BuildPoints(v);
    return 0;
}

json_t* SpotpriceVAPP_DeviceGet(void*) { return json_pack("{s:s}", "description", "Spot price (öre/kWh)"); }

// Called for a device that goes away; the record stays attached to the service and merely stops
// pushing.
int SpotpriceVAPP_DeviceDestroy(void* owner, const char*) {
    auto* v = static_cast<SpotpriceVAPP*>(owner);
    if (v != nullptr) ForgetDevice(v);
    return 0;
}
