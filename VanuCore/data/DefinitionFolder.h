// DefinitionFolder: definition files "<folder>/<id>.json" of metrics and reports.
// A file's name is its id: saves are atomic, a file under another name is renamed
// to its id when that name is free, and an id is loaded once.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"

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
