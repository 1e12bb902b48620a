// MetricsVAPP: the Metrics app, host of the metrics engine.
#pragma once
#include "VanuCore/Libs/Types.h"

struct App;
struct MetricsEngine;

extern const char MetricsVAPP_ID[];  // "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17"

struct MetricsVAPP {
    App* app;               // owned by the app registry
    MetricsEngine* engine;  // null while stopped
};

extern MetricsVAPP* g_MetricsVAPP;

// 0; 1 exists; -1 no memory; -2 not registered.
int  MetricsVAPP_Initialize();
int  MetricsVAPP_Start(void* context);
int  MetricsVAPP_Stop(void* context);
void MetricsVAPP_Dispose();
