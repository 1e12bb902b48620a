// ReportEngine: every report of the controller, loaded from "reports/<id>.json",
// worked on every turn of the Report app, and the app's requests.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"

struct ComMessage;
struct ReportDefinition;

constexpr i64 ReportEngine_ReadBudget = 5000;  // series reads per turn, over all reports

struct ReportEngine {
    LinkedList definitions;  // ReportDefinition*, owned, load order
    u32 cursor;              // the report that works first in the next turn
};

// 0; -1 null out; -2 no memory; -3 folder "reports" not made.
int  ReportEngine_Initialize(ReportEngine** out);
int  ReportEngine_LoadAll(ReportEngine* engine);  // reports loaded
void ReportEngine_Work(ReportEngine* engine);
void ReportEngine_Dispose(ReportEngine* engine);  // frees the engine too
// 0 for every known method; -1 no engine, message or reply; -2 no method; -3 unknown.
int  ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** reply);
json_t* ReportEngine_HandleDelete(ReportEngine* engine, json_t* body);
ReportDefinition* ReportEngine_FindByID(ReportEngine* engine, const char* id);
