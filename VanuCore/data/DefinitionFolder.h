// DefinitionFolder: definition files "<folder>/<id>.json" of metrics and reports.
// A file's name is its id: saves are atomic, a file under another name is renamed
// to its id when that name is free, and an id is loaded once.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/core/Apps.h"

// Builds and keeps one definition from its object (the reference passes on 0).
// 0 kept; any other result: not kept, the caller's line already logged.
typedef int (*DefinitionFolder_BuildFunc)(void* context, json_t* object, const char* path);

// Loads every "*.json" of folder in directory order, giving each object to build.
// caller prefixes the log lines ("MetricsEngine"). The number kept.
int DefinitionFolder_LoadAll(const char* folder, const char* caller, DefinitionFolder_BuildFunc build, void* context);
// "<folder>/<id>.json" with indent 2, written atomically: 0, or the writer's failure.
int DefinitionFolder_Save(const char* folder, const char* id, const json_t* object);
// Removes "<folder>/<id>.json"; a missing file is fine. 0 or -1.
int DefinitionFolder_Remove(const char* folder, const char* id);
// 1 when a metric's point name can be bound: not empty, no '>' (a stored connection)
// and no '.' (a destination's separator).
int DefinitionFolder_IsPointName(const char* name);

// The two reply shapes of the metric and report requests:
// {"ok": true, "message": text} and {"ok": false, "error": text}.
json_t* MakeOK(const char* message);
json_t* MakeError(const char* error);
// The request's method: the message's non-empty STRING method, else the body's "method"; null when none.
struct ComMessage;
const char* DefinitionFolder_Method(const ComMessage* message, const json_t* body);
// A deep copy of old (an empty object when null) with every top-level member of
// body but "id" and "method" copied over it whole, and "id" set to id.
json_t* DefinitionFolder_Merge(const json_t* old, const json_t* body, const char* id);

// The five requests of an engine; each builds its reply (list: the array).
struct DefinitionFolder_Requests {
    const char* caller;  // names refusals in the log
    json_t* (*list)(void* engine);
    json_t* (*get)(void* engine, json_t* body);
    json_t* (*create)(void* engine, json_t* body);
    json_t* (*update)(void* engine, json_t* body);
    json_t* (*remove)(void* engine, json_t* body);
};
// Routes a request by its method; changes only from a validated peer. 0 for every
// known method; -1 no engine, message or reply; -2 no method; -3 unknown method.
int DefinitionFolder_Dispatch(const DefinitionFolder_Requests* requests, void* engine, ComMessage* message, json_t* body,
                              json_t** reply);

// Registers an engine's app with its callbacks: 0 with *out; -2 not registered
// ("<logName>: Apps_Register failed: %i" logged).
int DefinitionFolder_RegisterApp(const char* id, const char* name, const char* logName, void* context, App_StartFunc start,
                                 App_StopFunc stop, App_WorkFunc work, App_ReceivedFunc received, App** out);
// Stops app and takes its callbacks off while the registry still holds it under id.
void DefinitionFolder_ReleaseApp(const char* id, App* app);
