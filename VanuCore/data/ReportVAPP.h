// ReportVAPP: the Report app, host of the report engine.
#pragma once
#include "VanuCore/Libs/Types.h"

struct App;
struct ReportEngine;

extern const char ReportVAPP_ID[];  // "ae9796d5-a4dd-40d0-aa40-31c2339b97f4"

struct ReportVAPP {
    App* app;              // owned by the app registry
    ReportEngine* engine;  // null while stopped
};

extern ReportVAPP* g_ReportVAPP;

// 0; 1 exists; -1 no memory; -2 not registered.
int  ReportVAPP_Initialize();
int  ReportVAPP_Start(void* context);
int  ReportVAPP_Stop(void* context);
void ReportVAPP_Dispose();
