// LogicsApp and LogicsBlock: the function-block runtime. An application is built from
// its JSON document: every block is created by the constructor registered for its type
// code, its input slots are wired once to the addresses of other blocks' outputs, and
// the application runs as one task, each pass calling every block's Work in document
// order with monotonic seconds and a pulse cycle (or -1). Blocks keep persisted values
// in a storage file of their own, written at most once per storageInterval.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/Libs/wString.h"

struct Logics;
struct LogicsApp;
struct LogicsBlock;
struct StateMachineTask;
struct VirtualDevice;

// Pin kinds: "BOOL" (u8 0/1), "DEC" (double), "STRING" (wString), "CARRIER_LINE", "NETWORK_LINE".
extern const char LogicsPinKind_BOOL[];
extern const char LogicsPinKind_DEC[];
extern const char LogicsPinKind_STRING[];
extern const char LogicsPinKind_CARRIER_LINE[];
extern const char LogicsPinKind_NETWORK_LINE[];

enum LogicsConstantSource : int {
    LogicsConstantSource_Absent = 0,
    LogicsConstantSource_Constant = 1,
    LogicsConstantSource_Persistent = 2,
    LogicsConstantSource_Settings = 3,
};

// Limits on what a document may ask for.
constexpr u32 LogicsApp_MaxBlocks = 10000;     // per application or page
constexpr u32 LogicsBlock_MaxInputs = 1024;    // wiring entries per block
constexpr int LogicsApp_MaxDepth = 8;          // pages inside pages
constexpr size_t LogicsApp_StoragePathSize = 1024;

// The four block operations; every type sets them in its constructor.
typedef int (*LogicsBlock_GetOutputPtrFunc)(void* instance, const char* kind, const char* name, void** out);
typedef int (*LogicsBlock_GetInputPtrFunc)(void* instance, const char* kind, const char* name, void*** out);
typedef void (*LogicsBlock_WorkFunc)(void* instance, double nowS, int cycle);
typedef void (*LogicsBlock_DisposeFunc)(void* instance);
// Optional: lets go of everything shared with other blocks (lines, tasks that call
// into them). The application runs it on every block before it frees any.
typedef void (*LogicsBlock_DetachFunc)(void* instance);
// A type's constructor: allocates the instance (first word: the block), sets the four
// operations, reads its settings; 0, or negative (-1 out of memory).
typedef int (*LogicsBlock_InitializeFunc)(LogicsBlock* block, void** instance);

struct LogicsBlockOps {
    LogicsBlock_GetOutputPtrFunc GetOutputPtr;
    LogicsBlock_GetInputPtrFunc GetInputPtr;
    LogicsBlock_WorkFunc Work;
    LogicsBlock_DisposeFunc Dispose;
};

struct LogicsBlock {
    u8 dirty;            // storage changed since it was written
    u8 saveNow;          // write storage at the next pass
    LogicsApp* app;
    json_t* json;        // the block object inside the document (borrowed)
    json_t* input;       // "input" array (borrowed) or null
    json_t* constant;    // "constant" object (borrowed) or null
    json_t* persistent;  // "persistent" object (borrowed) or null
    json_t* settings;    // the document's "settings/block" entry for this block (borrowed) or null
    json_t* storage;     // one reference, null until loaded
    double nextSave;     // monotonic s
    uuid id_;            // block UUID
    u32 id;
    u32 type;
    i32 cycleDivider;    // 0 every pass; N > 0 only on pulse cycles divisible by N
    void* instance;      // owned by the type
    LogicsBlockOps ops;
    int storageResult;   // last write result, so a failure is logged once per change
    LogicsBlock_DetachFunc detach;  // set by the types that share lines; null for the rest
};

struct LogicsApp {
    Logics* module;
    VirtualDevice* device;   // null for a page
    LogicsApp* parent;       // null at top level
    uuid id;
    json_t* document;        // one reference
    i32 pulseCounter;
    double pulseInterval;    // s
    double nextPulse;        // monotonic s
    double storageInterval;  // s
    u8 enabled;
    u8 importing;
    u8 displayRegistered;
    wString name;
    char* fullName;          // built on first request
    StateMachineTask* task;  // null for a page
    LinkedList blocks;       // LogicsBlock*, document order, owned
    char deviceId[37];       // the device's id text at creation; "" for a page
    int displayResult;       // last registration result, logged once per change
    int depth;               // 0 at top level
};

// Block type registry: the codes of the runtime's table with their names, each with its
// constructor once its unit is built; tests and later units register further constructors.
struct LogicsBlockType {
    u32 code;
    const char* name;
    LogicsBlock_InitializeFunc initialize;  // null: known code, type not built
    i32 cycleDivider;                       // the divider the type starts with
};
// 0 registered; 1 replaced an earlier constructor; -1 bad argument or the table is full.
int LogicsBlockType_Register(u32 code, const char* name, LogicsBlock_InitializeFunc initialize, i32 divider);
int LogicsBlockType_Unregister(u32 code);  // 0; 1 no such registration
const LogicsBlockType* LogicsBlockType_Get(u32 code);  // null for an unknown code

// Display registration of the displays service; null while it is not built: nothing is registered.
typedef int (*LogicsApp_DisplayFunc)(json_t* display);
extern LogicsApp_DisplayFunc g_LogicsApp_RegisterDisplay;
extern LogicsApp_DisplayFunc g_LogicsApp_UnregisterDisplay;

// 0; -1 no module or no memory; -3 document rejected; -6 task not created.
int  LogicsApp_Initialize(Logics* module, VirtualDevice* device, json_t* document, LogicsApp* parent,
                          const char* name, LogicsApp** out);
void LogicsApp_Dispose(LogicsApp* app);
void LogicsApp_TaskWork(StateMachineTask* task, u64 nowMS);
// One pass: the pulse from nowMS, then LogicsApp_Work (what the task does).
void LogicsApp_Pass(LogicsApp* app, u64 nowMS);
void LogicsApp_Work(LogicsApp* app, double nowS, int cycle);
// 0; 2 the document changed by an import; -1 no document; -2 version; -3 page without
// parent; -4 no block array; -5 too many blocks.
int  LogicsApp_Read(LogicsApp* app);
int  LogicsApp_ReadBlocks(LogicsApp* app);    // 0
int  LogicsApp_ConnectBlocks(LogicsApp* app); // 0
void LogicsApp_ConnectBlock(LogicsApp* app, LogicsBlock* destination);
LogicsBlock* LogicsApp_GetBlock(LogicsApp* app, u32 id);
LogicsBlock* LogicsApp_GetBlockByUUID(LogicsApp* app, const char* uuidText);
void* LogicsApp_GetBlockByTypeAndName(LogicsApp* app, u32 type, const char* name);
json_t* LogicsApp_GetBlockSettings(LogicsApp* app, const char* uuidText);
json_t* LogicsApp_GetBlockStorage(LogicsApp* app, const char* uuidText);  // new reference or null
int  LogicsApp_SetBlockStorage(LogicsApp* app, const char* uuidText, json_t* object);  // 0, -1
const char* LogicsApp_GetFullName(LogicsApp* app);
// "<storage folder>/<uuid>.json" into out (LogicsApp_StoragePathSize): 0, -1 no folder or too long.
int  LogicsApp_StoragePath(LogicsApp* app, const char* uuidText, char* out);

// 0; -1 no memory; -2 missing "id", "type" or "uuid", an unknown code, or a failed constructor.
int  LogicsBlock_Initialize(LogicsApp* app, json_t* json, LogicsBlock** out);
void LogicsBlock_Work(LogicsBlock* block, double nowS, int cycle);
int  LogicsBlock_GetOutput(LogicsBlock* block, const char* kind, const char* name, void** out);
int  LogicsBlock_GetInput(LogicsBlock* block, const char* kind, const char* name, void*** out);
void LogicsBlock_Dispose(LogicsBlock* block);

// Settings: the source code, with the borrowed value when not 0.
int  LogicsBlock_GetConstant(LogicsBlock* block, const char* name, json_t** out);
int  LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* name, double* out);
int  LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* name, u8* out);
int  LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* name, u32* out);
int  LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* name, const char** out);

// Storage: 0 with the borrowed value; -1 no storage object; -2 no such key.
int  LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** out);
// The value's reference passes to the storage object: 0, -1 (also for a null or non-finite value).
int  LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, u8 saveNow);
int  LogicsBlock_GetStorage_WLDEC(LogicsBlock* block, const char* key, double* out);  // 0, -1, -2
int  LogicsBlock_GetStorage_Bool(LogicsBlock* block, const char* key, u8* out);       // 0, -1, -2
// 1 unchanged: the key already holds the value, or the value is not finite (never stored).
int  LogicsBlock_SetStorage_WLDEC(LogicsBlock* block, const char* key, double value);
int  LogicsBlock_SetStorage_Bool(LogicsBlock* block, const char* key, u8 flag);
