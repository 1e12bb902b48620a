// SpotpriceVAPP: the spot-price app. Attaches to the shared spot-price service and
// publishes its figures as the points of one device of the model "spotprice": the
// current price, today's, the period ahead's and the month's minimum, maximum and
// average, and the bidding area, pushed every 30 s.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"

struct App;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

extern const char SpotpriceVAPP_AppUUID[];   // "562a23a1-c255-4bc3-9736-7579831030db"
constexpr u64 SpotpriceVAPP_WorkMS = 30000;
constexpr double SpotpriceVAPP_Limit = 9000000.0;  // figures outside +-this never reach the points
constexpr int SpotpriceVAPP_PointCount = 11;
extern const char* const SpotpriceVAPP_PointNames[SpotpriceVAPP_PointCount];

struct SpotpriceVAPP {
    App* app;                 // held by the app registry
    VirtualModel* model;
    VirtualDevice* device;
    u64 nextWork;             // monotonic ms
    // now, today_min, today_max, today_avg, forward_min, forward_max, forward_avg,
    // month_min, month_max, month_avg, area
    VirtualPoint* points[SpotpriceVAPP_PointCount];
};

extern SpotpriceVAPP* g_SpotpriceVAPP;

int  SpotpriceVAPP_Initialize();  // 0; -1 no memory; -2 not registered
void SpotpriceVAPP_Dispose();
int  SpotpriceVAPP_Start(void* context);  // 0; -1 no record; -2 no service
int  SpotpriceVAPP_Stop(void* context);   // 0; -1 no record
void SpotpriceVAPP_Work(void* context, u64 nowMS);
int  SpotpriceVAPP_BuildPoints(SpotpriceVAPP* vapp);  // points missing afterwards
int  SpotpriceVAPP_DeviceCreate(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
json_t* SpotpriceVAPP_DeviceGet(void* owner);
int  SpotpriceVAPP_DeviceDestroy(void* owner, const char* deviceID);
// The device id: the UUID whose bytes are the MD5 digest of "spotprice-device".
void SpotpriceVAPP_DeviceID(char out[37]);
