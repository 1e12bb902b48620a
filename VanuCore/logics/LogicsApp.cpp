/*
 * Builds and runs logic applications: a JSON document becomes a list of blocks wired to one
 * another by pointers. Initialization reads the document, constructs its blocks through a type
 * table, connects inputs to outputs and gives a root application a task. That task calls
 * LogicsApp_Pass, which turns time into pulse cycles and works the blocks in list order. Blocks
 * borrow pointers into the document, so the application holds a reference to it until they are
 * gone. Values a block stores collect in a JSON object, which LogicsBlock_Work writes to a file
 * named by the block's UUID.
 */
#include "VanuCore/logics/LogicsApp.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/Logics.h"
#include "VanuCore/logics/blocks/ActuatorBlocks.h"
#include "VanuCore/logics/blocks/AlarmBlocks.h"
#include "VanuCore/logics/blocks/ConversionBlocks.h"
#include "VanuCore/logics/blocks/CounterBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/IOBlocks.h"
#include "VanuCore/logics/blocks/LineBlocks.h"
#include "VanuCore/logics/blocks/MathBlocks.h"
#include "VanuCore/logics/blocks/PointBlocks.h"
#include "VanuCore/logics/blocks/RegulatorBlocks.h"
#include "VanuCore/logics/blocks/SequencerBlocks.h"
#include "VanuCore/logics/blocks/SpotpriceBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"
#include "VanuCore/logics/blocks/WebBlocks.h"
#include "VanuCore/values/ComValue.h"
#include "VanuCore/virtual/VirtualDevice.h"

const char LogicsPinKind_BOOL[] = "BOOL";
const char LogicsPinKind_DEC[] = "DEC";
const char LogicsPinKind_STRING[] = "STRING";
const char LogicsPinKind_CARRIER_LINE[] = "CARRIER_LINE";
const char LogicsPinKind_NETWORK_LINE[] = "NETWORK_LINE";

// Both hooks start as null. While the register hook is null, RegisterDisplay returns early and a
// later pass tries again.
LogicsApp_DisplayFunc g_LogicsApp_RegisterDisplay = nullptr;
LogicsApp_DisplayFunc g_LogicsApp_UnregisterDisplay = nullptr;

namespace {

// Every code of the engine, with the divider its type starts with; a type's unit fills
// in its constructor here (or registers it) when it is built.
constexpr int kTypeCapacity = 160;
// The two arrays share one index, and only rows below count are valid. A row is not removed again,
// so an index from FindType stays usable.
struct TypeTable {
    LogicsBlockType types[kTypeCapacity];
    u8 notBuiltLogged[kTypeCapacity];
    int count;
};

// The columns are code, name, constructor and cycle divider. Divider 0 means the block works on
// every pass, while 1 means once per pulse: "AND" reacts at pass speed, "Weather" only when the
// pulse interval has run out.
TypeTable MakeTable() {
    static const LogicsBlockType known[] = {
        {0, "InlinePage", Logics_InlinePage_Initialize, 0},
        {2, "BooleanInput", Logics_BooleanInput_Initialize, 0},
        {3, "BooleanOutput", Logics_BooleanOutput_Initialize, 0},
        {4, "DecimalInput", Logics_DecimalInput_Initialize, 0},
        {5, "DecimalOutput", Logics_DecimalOutput_Initialize, 0},
        {6, "StringInput", Logics_StringInput_Initialize, 0},
        {7, "StringOutput", Logics_StringOutput_Initialize, 0},
        {101, "DigitalInput", Logics_DigitalInput_Initialize, 0},
        {102, "AnalogInput", Logics_AnalogInput_Initialize, 0},    {103, "DigitalOutput", Logics_DigitalOutput_Initialize, 0},
        {104, "AnalogOutput", Logics_AnalogOutput_Initialize, 0},   {105, "RGB", Logics_RGB_Initialize, 0},
        {106, "InternalDigtalOutput", Logics_InternalDigtalOutput_Initialize, 0},
        {201, "AND", Logics_AND_Initialize, 0},
        {202, "OR", Logics_OR_Initialize, 0},
        {203, "XOR", Logics_XOR_Initialize, 0},
        {204, "NOT", Logics_NOT_Initialize, 0},
        {301, "ToggleSwitch", Logics_ToggleSwitch_Initialize, 0},
        {302, "DecimalSelector", Logics_DecimalSelector_Initialize, 0},
        {303, "StringSelector", Logics_StringSelector_Initialize, 0},
        {304, "Inverter", Logics_Inverter_Initialize, 0},
        {305, "BinaryAlarm", Logics_BinaryAlarm_Initialize, 0},    {306, "BinarySequencer", Logics_BinarySequencer_Initialize, 0},
        {307, "Dimmer", Logics_Dimmer_Initialize, 0},         {308, "OnOff", Logics_OnOff_Initialize, 0},
        {309, "16Bitstate", Logics_16Bitstate_Initialize, 0}, {310, "Sequencer", Logics_Sequencer_Initialize, 0},
        {311, "Hand0Auto", Logics_Hand0Auto_Initialize, 0},   {501, "SecondsToString", Logics_SecondsToString_Initialize, 1},
        {502, "Alarm", Logics_Alarm_Initialize, 0},          {503, "Converter", Logics_Converter_Initialize, 0},
        {504, "TimeToString", Logics_TimeToString_Initialize, 1},   {505, "Memory", Logics_Memory_Initialize, 0},
        {506, "StringConcat", Logics_StringConcat_Initialize, 1},   {601, "Timer", Logics_Timer_Initialize, 0},
        {602, "Pulser", Logics_Pulser_Initialize, 0},         {603, "SystemTime", Logics_SystemTime_Initialize, 0},
        {604, "SystemMonotonic", Logics_SystemMonotonic_Initialize, 0}, {606, "PWM", Logics_PWM_Initialize, 0},
        {607, "IncreaseDecrease", Logics_IncreaseDecrease_Initialize, 0}, {608, "ZLKBokning", Logics_ZLKBokning_Initialize, 1},
        {609, "Solar", Logics_Solar_Initialize, 1},          {610, "MultiStage", Logics_MultiStage_Initialize, 0},
        {611, "TimeCounter", Logics_TimeCounter_Initialize, 0},    {612, "TimeSinceBoot", Logics_TimeSinceBoot_Initialize, 0},
        {613, "TimeSinceStart", Logics_TimeSinceStart_Initialize, 0}, {614, "MinOnMinOff", Logics_MinOnMinOff_Initialize, 0},
        {615, "PreheatPlanner", Logics_PreheatPlanner_Initialize, 0}, {701, "Math", Logics_Math_Initialize, 0},
        {702, "If", Logics_If_Initialize, 0},             {703, "Span", Logics_Span_Initialize, 0},
        {704, "Min", Logics_Min_Initialize, 0},            {705, "Max", Logics_Max_Initialize, 0},
        {706, "PulseCounter", Logics_PulseCounter_Initialize, 0},   {707, "Dewpoint", Logics_Dewpoint_Initialize, 0},
        {708, "Constant", Logics_Constant_Initialize, 0},       {709, "Damper", Logics_Damper_Initialize, 0},
        {710, "AnalogScaler", Logics_AnalogScaler_Initialize, 0},   {711, "Average", Logics_Average_Initialize, 0},
        {712, "InstantaneousCounter", Logics_InstantaneousCounter_Initialize, 0}, {713, "SineWave", Logics_SineWave_Initialize, 0},
        {714, "AnalogFilter", Logics_AnalogFilter_Initialize, 0},   {801, "AdvancedSchedule", Logics_AdvancedSchedule_Initialize, 1},
        {1001, "Thermostat", Logics_Thermostat_Initialize, 0},    {1003, "PIDRegulator", Logics_PIDRegulator_Initialize, 0},
        {1101, "SerialCarrier", Logics_SerialCarrier_Initialize, 0}, {1102, "TCPCarrier", Logics_TCPCarrier_Initialize, 0},
        {1112, "wComDataLink", Logics_wComDataLink_Initialize, 0},  {1114, "UDPDataLink", Logics_UDPDataLink_Initialize, 0},
        {1121, "wComNetwork", Logics_wComNetwork_Initialize, 0},   {1303, "AnalogAlarm", Logics_AnalogAlarm_Initialize, 0},
        {1304, "MoldRisk", Logics_MoldRisk_Initialize, 0},      {1401, "Spotprice", Logics_Spotprice_Initialize, 1},
        {1402, "SpotpriceDisplacement", Logics_SpotpriceDisplacement_Initialize, 1}, {1403, "SpotpriceSelector", Logics_SpotpriceSelector_Initialize, 1},
        {1601, "Weather", Logics_Weather_Initialize, 1},
    };
    TypeTable t{};
    for (const LogicsBlockType& k : known) t.types[t.count++] = k;
    return t;
}

// The table is built on the first call, so a registration made during static initialization also
// finds it filled.
TypeTable& Types() {
    static TypeTable table = MakeTable();
    return table;
}

// Returns the row index rather than a pointer, because callers need it for the log flags as well;
// -1 means an unknown code.
int FindType(u32 code) {
    TypeTable& t = Types();
    for (int i = 0; i < t.count; i++) {
        if (t.types[i].code == code) return i;
    }
    return -1;
}

// An unsigned 32-bit number from "id", "type" or "block": integers 0..2^32-1 only.
bool ReadU32(const json_t* value, u32* out) {
    if (!json_is_integer(value)) return false;
    const json_int_t v = json_integer_value(value);
    // The range is checked before the cast, which would otherwise wrap: 4294967296 would turn into
    // id 0 and could match the wrong block.
    if (v < 0 || v > static_cast<json_int_t>(0xFFFFFFFFu)) return false;
    *out = static_cast<u32>(v);
    return true;
}

// Accepts integers and reals. A number written as text gives the fallback, unlike the block
// constants read through ToWLDEC.
double ReadNumber(const json_t* object, const char* key, double fallback) {
    const json_t* v = json_object_get(object, key);
    return json_is_number(v) ? json_number_value(v) : fallback;
}

// Only a real JSON boolean counts here: 1 or "true" gives the fallback, unlike ToBool.
u8 ReadBool(const json_t* object, const char* key, u8 fallback) {
    const json_t* v = json_object_get(object, key);
    return json_is_boolean(v) ? static_cast<u8>(json_is_true(v)) : fallback;
}

// Leaves the output untouched when it fails, so the value the caller put there beforehand acts as
// the default.
bool ReadInteger(const json_t* object, const char* key, json_int_t* out) {
    const json_t* v = json_object_get(object, key);
    if (!json_is_integer(v)) return false;
    *out = json_integer_value(v);
    return true;
}

// The WLDEC rule: an integer, a real, or a text that is a whole decimal number.
bool ToWLDEC(const json_t* v, double* out) {
    if (json_is_number(v)) {
        *out = json_number_value(v);
        return true;
    }
    if (!json_is_string(v)) return false;
    const char* text = json_string_value(v);
    if (text[0] == '\0') return false;
    char* end = nullptr;
    const double d = strtod(text, &end);
    // The whole text has to be used up: "21.5" is accepted, while "21.5 C" stops at the space and
    // is refused.
    if (end == text || *end != '\0') return false;
    *out = d;
    return true;
}

// The BOOL rule: true, false, an integer above 0 or a real above 0.0.
bool ToBool(const json_t* v, u8* out) {
    // So -1 and 0 give 0, while 2 and 0.5 give 1. A text is refused and the output is left as it
    // was.
    if (json_is_boolean(v)) {
        *out = static_cast<u8>(json_is_true(v));
    } else if (json_is_integer(v)) {
        *out = static_cast<u8>(json_integer_value(v) > 0);
    } else if (json_is_real(v)) {
        *out = static_cast<u8>(json_real_value(v) > 0.0);
    } else {
        return false;
    }
    return true;
}

json_t* BlockArray(LogicsApp* app) {
    // A document with a "file" object keeps its blocks there; a nested page may hold them
    // directly. The choice matches the one in LogicsApp_Read, so both look at the same array.
    json_t* file = json_object_get(app->document, "file");
    return json_object_get(json_is_object(file) ? file : app->document, "block");
}

// Looks only inside "file", so a page without that object has no display. The returned object
// belongs to the document.
json_t* DisplayObject(LogicsApp* app) {
    json_t* display = json_object_get(json_object_get(app->document, "file"), "display");
    return json_is_object(display) ? display : nullptr;
}

void RegisterDisplay(LogicsApp* app) {
    json_t* display = DisplayObject(app);
    if (display == nullptr || g_LogicsApp_RegisterDisplay == nullptr) return;
    const json_t* list = json_object_get(display, "list");
    // An empty display list is not registered, and as the flag stays 0 the check is repeated on
    // the next pass.
    if (!json_is_array(list) || json_array_size(list) == 0) return;
    // These fields are written into the display object of the document itself, and are refreshed
    // on each attempt before the hook sees them.
    json_object_set_new(display, "uuid", json_string(app->id.text));
    json_object_set_new(display, "device", json_string(jansson_readString(g_VanuCore.config, "name")));
    json_object_set_new(display, "path", json_string(LogicsApp_GetFullName(app)));
    json_object_set_new(display, "network", json_string(ComValue_ToString(&g_VanuCore.networkId)));
    json_object_set_new(display, "editable", json_false());
    const int rc = g_LogicsApp_RegisterDisplay(display);
    if (rc == 0) {
        app->displayRegistered = 1;
        return;
    }
    // Retried every pass; said once per change of the result.
    if (rc != app->displayResult) wrintf("Displays_RegisterDisplay: %i\r\n", rc);
    app->displayResult = rc;
}

// Atomic, through jansson_dump_file. A failure is logged when it differs from the
// last result kept in *last (retried every pass with save-now: said once).
int WriteStorage(LogicsApp* app, const char* uuidText, json_t* object, int* last) {
    char path[LogicsApp_StoragePathSize];
    // A path that cannot be built gets the code -100, so it goes through the same log-once
    // comparison as a failed write.
    int rc = LogicsApp_StoragePath(app, uuidText, path) != 0 ? -100 : jansson_dump_file(object, path, JSON_INDENT(1));
    if (rc != 0 && (last == nullptr || *last != rc)) {
        if (rc == -100) wrintf("LogicsApp_SetBlockStorage(%s): no storage path\r\n", uuidText);
        else wrintf("jansson_dump_file(%s): %i\r\n", path, rc);
    }
    // Success is recorded too, so the same error is logged again if it returns after a good write.
    if (last != nullptr) *last = rc;
    return rc == 0 ? 0 : -1;
}

// Releases only the application's own memory. Once blocks or a task exist, LogicsApp_Dispose has
// to run instead, because it takes those down first.
void FreeApp(LogicsApp* app) {
    json_decref(app->document);
    wString_Dispose(&app->name);
    WAllocator_Free(app->fullName);
    LinkedList_Dispose(&app->blocks);
    WAllocator_Free(app);
}

}  // namespace

// ---- Type registry ----

int LogicsBlockType_Register(u32 code, const char* name, LogicsBlock_InitializeFunc initialize, i32 divider) {
    // Returns 1 when a constructor was replaced, 0 when an empty or new row was filled, and -1 for
    // a null constructor, a negative divider or a full table.
    if (initialize == nullptr || divider < 0) return -1;
    TypeTable& t = Types();
    const int i = FindType(code);
    if (i >= 0) {
        const int replaced = t.types[i].initialize != nullptr ? 1 : 0;
        t.types[i].initialize = initialize;
        t.types[i].cycleDivider = divider;
        // The name pointer is stored, not copied, so the text must live as long as the table. A
        // null name keeps the one already there.
        if (name != nullptr) t.types[i].name = name;
        return replaced;
    }
    if (t.count >= kTypeCapacity) return -1;
    t.types[t.count] = {code, name != nullptr ? name : "", initialize, divider};
    t.notBuiltLogged[t.count] = 0;
    t.count++;
    return 0;
}

// The row keeps its code and name and loses just its constructor. New blocks of the type are then
// reported as not built, until a later registration fills the same row.
int LogicsBlockType_Unregister(u32 code) {
    TypeTable& t = Types();
    const int i = FindType(code);
    if (i < 0 || t.types[i].initialize == nullptr) return 1;
    t.types[i].initialize = nullptr;
    return 0;
}

// Points into the static table. An unregistered type is still returned, with a null constructor;
// null means the code is unknown.
const LogicsBlockType* LogicsBlockType_Get(u32 code) {
    const int i = FindType(code);
    return i < 0 ? nullptr : &Types().types[i];
}

// ---- Application ----

int LogicsApp_Initialize(Logics* module, VirtualDevice* device, json_t* document, LogicsApp* parent,
                         const char* name, LogicsApp** out) {
    // The steps depend on each other: the document is read first, then all blocks are built, and
    // only then are they connected, since an input may name a block that comes later in the array.
    // A failure before the blocks are built ends in FreeApp.
    if (module == nullptr) return -1;
    auto* app = static_cast<LogicsApp*>(WAllocator_Alloc(sizeof(LogicsApp)));
    if (app == nullptr) return -1;
    memset(app, 0, sizeof(LogicsApp));
    app->module = module;
    app->device = device;
    app->parent = parent;
    // The application takes its own reference, which FreeApp drops. The blocks point into this
    // document without holding references.
    app->document = json_incref(document);
    app->pulseInterval = 1.0;
    app->storageInterval = 60.0;
    app->enabled = parent != nullptr ? 1 : 0;
    app->depth = parent != nullptr ? parent->depth + 1 : 0;
    if (device != nullptr) snprintf(app->deviceId, sizeof(app->deviceId), "%s", device->id.text);
    LinkedList_Initialize(&app->blocks);
    uuid_Clear(&app->id);
    if (wString_Initialize(&app->name, 16) != 0 || wString_Set(&app->name, name != nullptr ? name : "NotSetYet") != 0) {
        FreeApp(app);
        return -1;
    }
    // A root has depth 0 and a page one more than its parent. The limit bounds the recursion when
    // pages contain pages.
    if (app->depth > LogicsApp_MaxDepth) {
        wrintf("LogicsApp_Initialize: pages nested deeper than %i refused\r\n", LogicsApp_MaxDepth);
        FreeApp(app);
        return -3;
    }
    // A negative result refuses the document, 0 is an ordinary load, and 2 means a template was
    // imported and the changed document needs saving.
    const int rc = LogicsApp_Read(app);
    if (rc < 0) {
        wrintf("Failed to read Logics application! Errorcode: %i\r\n", rc);
        FreeApp(app);
        return -3;
    }
    LogicsApp_ReadBlocks(app);
    // Cleared only after the blocks are built, because LogicsBlock_Initialize reads the flag to
    // decide whether a block gets a new UUID.
    app->importing = 0;
    LogicsApp_ConnectBlocks(app);
    // The imported document is the device's own "data": the point model stores it.
    if (rc == 2 && device != nullptr && device->saveReason < VirtualDevice_NeedSaveReason_DataChanged) {
        // The reason is only ever raised, so a higher one already pending is kept.
        device->saveReason = VirtualDevice_NeedSaveReason_DataChanged;
    }
    // Only a root application gets a task. A nested page relies on being worked by whoever holds
    // it.
    if (parent == nullptr) {
        app->task = StateMachineWorker_CreateTask(app, LogicsApp_TaskWork, "LogicsApp", app->id.text);
        if (app->task == nullptr) {
            // The blocks exist by now, so the full dispose is needed here instead of FreeApp.
            LogicsApp_Dispose(app);
            return -6;
        }
    }
    *out = app;
    return 0;
}

void LogicsApp_Dispose(LogicsApp* app) {
    if (app == nullptr) return;
    if (app->displayRegistered) {
        // Done before the blocks and the document are released, because the display object is part
        // of that document.
        if (g_LogicsApp_UnregisterDisplay != nullptr) g_LogicsApp_UnregisterDisplay(DisplayObject(app));
        app->displayRegistered = 0;
    }
    // Blocks that share lines let go of each other first, so none calls into one freed before it.
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next) {
        auto* b = static_cast<LogicsBlock*>(n->item);
        if (b->detach != nullptr && b->instance != nullptr) b->detach(b->instance);
    }
    while (app->blocks.head != nullptr) {
        // Each block is off the list before it is disposed, so the list does not hold a freed
        // block during the call.
        LogicsBlock_Dispose(static_cast<LogicsBlock*>(LinkedList_RemoveFirst(&app->blocks)));
    }
    StateMachineWorker_DeleteTask(app->task);
    FreeApp(app);
}

void LogicsApp_TaskWork(StateMachineTask* task, u64 nowMS) {
    LogicsApp_Pass(static_cast<LogicsApp*>(task->context), nowMS);
}

// Separates the fast pass from the slower pulse. With an interval of 1.0, a pass at 5000 ms is a
// pulse: it gets the next cycle number and sets the next pulse to 6.0 s. A pass at 5200 ms then
// gets cycle -1, which tells the blocks that no pulse is due.
void LogicsApp_Pass(LogicsApp* app, u64 nowMS) {
    const double nowS = static_cast<double>(nowMS) / 1000.0;
    int cycle = -1;
    if (app->nextPulse <= nowS) {
        // Counted from now and not from the planned time, so a long delay causes one late pulse
        // instead of a burst to catch up.
        app->nextPulse = nowS + app->pulseInterval;
        // The counter only increases; it wraps to 1, never to a negative cycle.
        app->pulseCounter = app->pulseCounter == 0x7FFFFFFF ? 1 : app->pulseCounter + 1;
        cycle = app->pulseCounter;
    }
    LogicsApp_Work(app, nowS, cycle);
}

// Blocks run in the order of the document. A connected input points into its source block, so what
// a source writes while working can be seen by blocks further down the list within the same pass.
void LogicsApp_Work(LogicsApp* app, double nowS, int cycle) {
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next) {
        LogicsBlock_Work(static_cast<LogicsBlock*>(n->item), nowS, cycle);
    }
    if (!app->displayRegistered) RegisterDisplay(app);
}

// Reads the header of the document and checks its block array without building anything. Besides
// filling the fields it can change the document: an import writes a new UUID and switches the
// template off.
int LogicsApp_Read(LogicsApp* app) {
    json_t* doc = app->document;
    if (!json_is_object(doc)) return -1;
    json_int_t version = 0;
    ReadInteger(doc, "version", &version);
    // A missing version stays 0 from the line above and is refused like an unknown one.
    if (version != 3 && version != 4) return -2;
    if (app->parent != nullptr) app->importing = app->parent->importing;
    json_t* templ = json_object_get(doc, "template");
    if (json_is_object(templ) && ReadBool(templ, "active", 0)) {
        app->importing = 1;
        wrintf("Found logic template. Importing from \"%s\"...\r\n", jansson_readString(templ, "uuid"));
    }
    json_t* file = json_object_get(doc, "file");
    json_t* from = doc;
    if (json_is_object(file)) {
        if (app->importing) {
            // An import gets a fresh UUID, so two applications made from the same template do not
            // share one.
            uuid_Generate(&app->id);
            json_object_set_new(file, "uuid", json_string(app->id.text));
        } else {
            const char* text = js_getString(file, "uuid");
            // Outside an import the stored UUID is kept, and one is generated only if it is
            // missing or invalid.
            if (text == nullptr || uuid_Validate(text) != 1 || uuid_Parse(&app->id, text) != 0) uuid_Generate(&app->id);
        }
        app->pulseInterval = ReadNumber(file, "pulseInterval", 1.0);
        app->storageInterval = ReadNumber(file, "storageInterval", 60.0);
        from = file;
    } else {
        // Only a nested page may come without a "file" object; it then takes both intervals from
        // its parent.
        if (app->parent == nullptr) return -3;
        app->pulseInterval = app->parent->pulseInterval;
        app->storageInterval = app->parent->storageInterval;
    }
    app->enabled = ReadBool(from, "enabled", 1);
    const char* name = js_getString(from, "name");
    wString_Set(&app->name, name != nullptr ? name : "NoName!");
    // A disabled document is accepted before its block array is checked, so LogicsApp_ReadBlocks
    // has to repeat those checks.
    if (!app->enabled) return 0;
    const json_t* blocks = json_object_get(from, "block");
    if (!json_is_array(blocks)) return -4;
    if (json_array_size(blocks) > LogicsApp_MaxBlocks) {
        wrintf("LogicsApp_Read: %zu blocks, at most %u\r\n", json_array_size(blocks), LogicsApp_MaxBlocks);
        return -5;
    }
    if (app->importing && json_is_object(templ)) {
        // Switching the template off makes the import happen once: after the document is saved,
        // the next load keeps the UUIDs given now.
        json_object_set_new(templ, "active", json_false());
        wrintf("needSave: %i\r\n", 2);
        return 2;  // the import flag stays until the blocks have their new UUIDs
    }
    app->importing = 0;
    return 0;
}

// One bad block does not stop the application: it is skipped, the rest are still built, and the
// result is 0 either way.
int LogicsApp_ReadBlocks(LogicsApp* app) {
    json_t* blocks = BlockArray(app);
    if (!json_is_array(blocks)) {
        wrintf("LogicsApp_ReadBlocks(%s) no blocks\r\n", app->id.text);
        return 0;
    }
    // A disabled document is not checked by the reading step.
    if (json_array_size(blocks) > LogicsApp_MaxBlocks) {
        wrintf("LogicsApp_ReadBlocks(%s): %zu blocks, at most %u\r\n", app->id.text, json_array_size(blocks),
               LogicsApp_MaxBlocks);
        return 0;
    }
    size_t i;
    json_t* b;
    json_array_foreach(blocks, i, b) {
        LogicsBlock* block = nullptr;
        if (LogicsBlock_Initialize(app, b, &block) != 0) continue;
        // A block the list could not take has no owner, so it is disposed at once.
        if (LinkedList_AddLast(&app->blocks, block) != 0) LogicsBlock_Dispose(block);
    }
    return 0;
}

int LogicsApp_ConnectBlocks(LogicsApp* app) {
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next) {
        LogicsApp_ConnectBlock(app, static_cast<LogicsBlock*>(n->item));
    }
    return 0;
}

// An input entry names its kind, its own name, the source block and that block's output. An entry
// with type "BOOL", name "A", block 7 and output "Q" looks up block 7, asks this block for the
// slot of "A" and block 7 for the address of "Q", then stores the address in the slot.
void LogicsApp_ConnectBlock(LogicsApp* app, LogicsBlock* destination) {
    if (!json_is_array(destination->input)) return;
    const size_t count = json_array_size(destination->input);
    // Over the limit none of the inputs are connected, not just the surplus ones.
    if (count > LogicsBlock_MaxInputs) {
        wrintf("LogicsApp_ConnectBlock: block #%u has %zu inputs, at most %u\r\n", destination->id, count,
               LogicsBlock_MaxInputs);
        return;
    }
    size_t i;
    json_t* e;
    json_array_foreach(destination->input, i, e) {
        const char* kind = js_getString(e, "type");
        const char* name = js_getString(e, "name");
        const char* output = js_getString(e, "output");
        u32 sourceId = 0;
        if (kind == nullptr || name == nullptr || output == nullptr || !ReadU32(json_object_get(e, "block"), &sourceId)) {
            continue;
        }
        LogicsBlock* source = LogicsApp_GetBlock(app, sourceId);
        // The source is missing when the id is wrong or that block failed to load. The entry is
        // skipped and the slot stays as it was.
        if (source == nullptr) continue;
        void** slot = nullptr;
        if (LogicsBlock_GetInput(destination, kind, name, &slot) != 1 || slot == nullptr) {
            wrintf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned "
                   "False)\r\n",
                   output, sourceId, name, destination->id);
            continue;
        }
        void* address = nullptr;
        // Both ends are asked with the same kind, so each block can refuse a connection of the
        // wrong type. If the output is refused the slot is cleared, which also undoes an earlier
        // entry for the same input; otherwise the last entry wins.
        if (LogicsBlock_GetOutput(source, kind, output, &address) != 1 || address == nullptr) {
            wrintf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned "
                   "False)\r\n",
                   output, sourceId, name, destination->id);
            *slot = nullptr;
            continue;
        }
        *slot = address;
    }
}

// With duplicate ids the first block in document order is found. Blocks that failed to load are
// not on the list and give null.
LogicsBlock* LogicsApp_GetBlock(LogicsApp* app, u32 id) {
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next) {
        auto* b = static_cast<LogicsBlock*>(n->item);
        if (b->id == id) return b;
    }
    return nullptr;
}

LogicsBlock* LogicsApp_GetBlockByUUID(LogicsApp* app, const char* uuidText) {
    if (uuidText == nullptr) return nullptr;
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next) {
        auto* b = static_cast<LogicsBlock*>(n->item);
        if (strcmp(b->id_.text, uuidText) == 0) return b;
    }
    return nullptr;
}

// Returns the block's instance, not the LogicsBlock, so the caller must know the type that belongs
// to the code. The name is read as a constant, so a value from the settings takes precedence when
// "Name" is persistent.
void* LogicsApp_GetBlockByTypeAndName(LogicsApp* app, u32 type, const char* name) {
    if (name == nullptr) return nullptr;
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next) {
        auto* b = static_cast<LogicsBlock*>(n->item);
        const char* text = nullptr;
        if (b->type == type && LogicsBlock_GetConstant_STRING(b, "Name", &text) != 0 && strcmp(text, name) == 0) {
            return b->instance;
        }
    }
    return nullptr;
}

// Finds the entry of "settings" that belongs to a block. The result is borrowed from the document
// and must not be released; without such a list the loop does not run and null is returned.
json_t* LogicsApp_GetBlockSettings(LogicsApp* app, const char* uuidText) {
    if (uuidText == nullptr) return nullptr;
    json_t* list = json_object_get(json_object_get(app->document, "settings"), "block");
    size_t i;
    json_t* e;
    json_array_foreach(list, i, e) {
        const char* text = js_getString(e, "uuid");
        if (text != nullptr && strcmp(text, uuidText) == 0) return e;
    }
    return nullptr;
}

int LogicsApp_StoragePath(LogicsApp* app, const char* uuidText, char* out) {
    if (app->module == nullptr || app->module->path.text == nullptr || uuidText == nullptr) return -1;
    const int n = snprintf(out, LogicsApp_StoragePathSize, "%s/%s.json", app->module->path.text, uuidText);
    // snprintf returns the length it needed, so a value equal to the buffer size already means the
    // last character was cut. A shortened path is refused, since it would name another file.
    return n > 0 && static_cast<size_t>(n) < LogicsApp_StoragePathSize ? 0 : -1;
}

json_t* LogicsApp_GetBlockStorage(LogicsApp* app, const char* uuidText) {
    char path[LogicsApp_StoragePathSize];
    // A file that is not there is the normal state of a block that has stored nothing yet, so it
    // gives null without a log line.
    if (LogicsApp_StoragePath(app, uuidText, path) != 0 || access(path, F_OK) != 0) return nullptr;
    json_error_t error;
    json_t* object = jansson_load_file(path, 0, &error);
    // The caller receives the reference; a block keeps it as its storage until
    // LogicsBlock_Dispose.
    if (json_is_object(object)) return object;
    // Kept aside for a look, so that the next write does not overwrite it unseen.
    wrintf("LogicsApp_GetBlockStorage(%s): not a JSON object, renamed aside\r\n", path);
    json_decref(object);
    File_RenameAside(path);
    return nullptr;
}

// Keeps no last result, so each failed write is logged, unlike the repeated writes from
// LogicsBlock_Work.
int LogicsApp_SetBlockStorage(LogicsApp* app, const char* uuidText, json_t* object) {
    return WriteStorage(app, uuidText, object, nullptr);
}

// Joins the names from the root down and keeps the result for later calls. The page "Pumps" in
// "Heating" gives "Heating/Pumps", which needs 7 + 1 + 5 + 1 = 14 bytes with the terminator. If
// memory runs out the plain name is returned and nothing is cached, so the next call tries again.
const char* LogicsApp_GetFullName(LogicsApp* app) {
    if (app->fullName != nullptr) return app->fullName;
    if (app->parent == nullptr) {
        app->fullName = strdup_(app->name.text);
    } else {
        const char* parent = LogicsApp_GetFullName(app->parent);
        const size_t n = strlen(parent) + 1 + app->name.length + 1;
        app->fullName = static_cast<char*>(WAllocator_Alloc(n));
        if (app->fullName != nullptr) snprintf(app->fullName, n, "%s/%s", parent, app->name.text);
    }
    return app->fullName != nullptr ? app->fullName : app->name.text;
}

// ---- Block ----

int LogicsBlock_Initialize(LogicsApp* app, json_t* json, LogicsBlock** out) {
    auto* block = static_cast<LogicsBlock*>(WAllocator_Alloc(sizeof(LogicsBlock)));
    if (block == nullptr) return -1;
    memset(block, 0, sizeof(LogicsBlock));
    block->app = app;
    block->json = json;
    // These members are borrowed from the document. Reading them before the type check below is
    // harmless, because jansson returns null when asked for a member of something that is not an
    // object.
    block->input = json_object_get(json, "input");
    block->constant = json_object_get(json, "constant");
    block->persistent = json_object_get(json, "persistent");
    uuid_Clear(&block->id_);
    int rc = 0;
    if (!json_is_object(json) || !ReadU32(json_object_get(json, "id"), &block->id) ||
        !ReadU32(json_object_get(json, "type"), &block->type)) {
        wrintf("LogicsBlock_Initialize: a block without an unsigned \"id\" and \"type\"\r\n");
        // Nothing has been constructed yet, so freeing the record is enough here; later failures
        // go through LogicsBlock_Dispose.
        WAllocator_Free(block);
        return -2;
    }
    if (app->importing) {
        // The new UUID is also written into the document, so a saved import finds the same storage
        // file on its next load.
        uuid_Generate(&block->id_);
        json_object_set_new(json, "uuid", json_string(block->id_.text));
    } else {
        const char* text = js_getString(json, "uuid");
        // Outside an import a block without a valid UUID is refused, since its settings and its
        // storage file are both found by that UUID.
        if (text == nullptr || uuid_Validate(text) != 1 || uuid_Parse(&block->id_, text) != 0) rc = -2;
    }
    if (rc == 0) {
        // Set before the constructor runs, so that constants it reads can already come from the
        // settings.
        block->settings = LogicsApp_GetBlockSettings(app, block->id_.text);
        const int t = FindType(block->type);
        TypeTable& table = Types();
        if (t < 0) {
            rc = -2;
        } else if (table.types[t].initialize == nullptr) {
            // The code is known but has no constructor. The flag limits this message to once per
            // type, however many blocks use it.
            if (!table.notBuiltLogged[t]) {
                wrintf("LogicsBlock_Initialize: block type #%u (%s) is not built in this version\r\n", block->type,
                       table.types[t].name);
                table.notBuiltLogged[t] = 1;
            }
            rc = -2;
        } else {
            // The divider is copied, so a later registration with another one affects only blocks
            // built after it.
            block->cycleDivider = table.types[t].cycleDivider;
            if (table.types[t].initialize(block, &block->instance) != 0) rc = -2;
        }
    }
    wrintf("%s block type #%u as blockID #%u into %p\r\n", rc == 0 ? "Loaded" : "Failed to load", block->type,
           block->id, static_cast<void*>(block));
    if (rc != 0) {
        // A constructor that failed half-way may have set its operations and instance.
        LogicsBlock_Dispose(block);
        return -2;
    }
    *out = block;
    return 0;
}

// Saves first and works second, so stored values are written even on passes where the divider
// keeps the block idle. With an interval of 60, a save at 100 s allows the next ordinary one from
// 160 s; save-now does not wait for that time.
void LogicsBlock_Work(LogicsBlock* block, double nowS, int cycle) {
    if (block->storage != nullptr && (block->saveNow || (block->dirty && block->nextSave <= nowS))) {
        block->nextSave = nowS + block->app->storageInterval;
        // The flags are cleared only after a successful write. After a failure, save-now tries
        // again on the next pass and an ordinary change after the interval.
        if (WriteStorage(block->app, block->id_.text, block->storage, &block->storageResult) == 0) {
            block->dirty = 0;
            block->saveNow = 0;
        }
    }
    // A divider of 5 works on cycles 5, 10 and 15 and skips the passes with cycle -1. Divider 0
    // bypasses the test and works on each pass.
    if (block->cycleDivider > 0 && (cycle < 0 || cycle % block->cycleDivider != 0)) return;
    if (block->ops.Work != nullptr && block->instance != nullptr) block->ops.Work(block->instance, nowS, cycle);
}

// The caller takes 1 as success. A block without this operation or without an instance returns 0
// and so cannot be a source.
int LogicsBlock_GetOutput(LogicsBlock* block, const char* kind, const char* name, void** out) {
    if (block->ops.GetOutputPtr == nullptr || block->instance == nullptr) return 0;
    return block->ops.GetOutputPtr(block->instance, kind, name, out);
}

int LogicsBlock_GetInput(LogicsBlock* block, const char* kind, const char* name, void*** out) {
    if (block->ops.GetInputPtr == nullptr || block->instance == nullptr) return 0;
    return block->ops.GetInputPtr(block->instance, kind, name, out);
}

// The instance goes before the storage and the record, which its dispose function may still use.
// The other JSON pointers are borrowed and are left alone.
void LogicsBlock_Dispose(LogicsBlock* block) {
    if (block == nullptr) return;
    if (block->ops.Dispose != nullptr && block->instance != nullptr) block->ops.Dispose(block->instance);
    json_decref(block->storage);
    WAllocator_Free(block);
}

// ---- Settings ----

int LogicsBlock_GetConstant(LogicsBlock* block, const char* name, json_t** out) {
    // The presence of the name in "persistent" decides where the value comes from. If the block's
    // settings have a "data" object, only that object is asked: with persistent "Setpoint" 20 and
    // data "Setpoint" 22 the result is 22, but data without "Setpoint" gives absent and not 20.
    // Without a data object the persistent value itself is used.
    json_t* v = json_object_get(block->persistent, name);
    if (v != nullptr) {
        json_t* data = json_object_get(block->settings, "data");
        if (json_is_object(data)) {
            v = json_object_get(data, name);
            if (v == nullptr) return LogicsConstantSource_Absent;
            *out = v;
            return LogicsConstantSource_Settings;
        }
        *out = v;
        return LogicsConstantSource_Persistent;
    }
    v = json_object_get(block->constant, name);
    if (v == nullptr) return LogicsConstantSource_Absent;
    *out = v;
    return LogicsConstantSource_Constant;
}

// Returns the source of the value, or 0 if it is absent or not a number, in which case the output
// keeps the caller's default.
int LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* name, double* out) {
    json_t* v = nullptr;
    const int source = LogicsBlock_GetConstant(block, name, &v);
    return source != 0 && ToWLDEC(v, out) ? source : 0;
}

int LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* name, u8* out) {
    json_t* v = nullptr;
    const int source = LogicsBlock_GetConstant(block, name, &v);
    return source != 0 && ToBool(v, out) ? source : 0;
}

// Integers keep their lowest 32 bits, so -1 becomes 4294967295 and 4294967297 becomes 1. Reals go
// through the conversion helper, and a text is refused.
int LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* name, u32* out) {
    json_t* v = nullptr;
    const int source = LogicsBlock_GetConstant(block, name, &v);
    if (source == 0) return 0;
    if (json_is_integer(v)) {
        *out = static_cast<u32>(static_cast<unsigned long long>(json_integer_value(v)) & 0xFFFFFFFFu);
    } else if (json_is_real(v)) {
        *out = FloatConvert_ToUInt32(json_real_value(v));
    } else {
        return 0;
    }
    return source;
}

// The text is not copied. It belongs to the JSON value and is valid only as long as that value is.
int LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* name, const char** out) {
    json_t* v = nullptr;
    const int source = LogicsBlock_GetConstant(block, name, &v);
    if (source == 0 || !json_is_string(v)) return 0;
    *out = json_string_value(v);
    return source;
}

// ---- Storage ----

namespace {

// The stored value under key, or null with the reason logged.
const json_t* StoredValue(LogicsBlock* block, const char* key) {
    json_t* v = nullptr;
    const int rc = LogicsBlock_GetStorageValue(block, key, &v);
    if (rc == 0) return v;
    wrintf("LogicsBlock_GetStorageValue: %i\r\n", rc);
    return nullptr;
}

}  // namespace

int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** out) {
    // Storage is loaded on first use. If no file exists the pointer stays null, so the next call
    // looks on disk again.
    if (block->storage == nullptr) block->storage = LogicsApp_GetBlockStorage(block->app, block->id_.text);
    if (block->storage == nullptr) return -1;
    json_t* v = json_object_get(block->storage, key);
    if (v == nullptr) return -2;
    *out = v;
    return 0;
}

// Takes over the caller's reference to the value, also when the value is refused. It changes only
// the object in memory and sets flags; the write follows in LogicsBlock_Work.
int LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, u8 saveNow) {
    // A non-finite number has no JSON form: the stored key keeps its last finite value.
    if (value == nullptr || (json_is_real(value) && !std::isfinite(json_real_value(value)))) {
        json_decref(value);
        return -1;
    }
    // The existing file is loaded before the change, so the next write keeps the other keys
    // instead of replacing them with this one.
    if (block->storage == nullptr) block->storage = LogicsApp_GetBlockStorage(block->app, block->id_.text);
    if (block->storage == nullptr) block->storage = json_object();
    if (block->storage == nullptr || key == nullptr || json_object_set_new(block->storage, key, value) != 0) return -1;
    block->saveNow = saveNow;
    block->dirty = 1;
    return 0;
}

// Returns -1 when nothing is stored under the key and -2 when the stored value is not a number by
// the ToWLDEC rule. The output is set only with 0.
int LogicsBlock_GetStorage_WLDEC(LogicsBlock* block, const char* key, double* out) {
    const json_t* v = StoredValue(block, key);
    if (v == nullptr) return -1;
    return ToWLDEC(v, out) ? 0 : -2;
}

int LogicsBlock_GetStorage_Bool(LogicsBlock* block, const char* key, u8* out) {
    const json_t* v = StoredValue(block, key);
    if (v == nullptr) return -1;
    return ToBool(v, out) ? 0 : -2;
}

int LogicsBlock_SetStorage_WLDEC(LogicsBlock* block, const char* key, double value) {
    if (!std::isfinite(value)) return 1;  // nothing storable: the key stays as it was
    const json_t* held = block->storage != nullptr ? json_object_get(block->storage, key) : nullptr;
    // An equal value is not stored again, so a block may call this on each pass without causing a
    // write each interval. The comparison needs loaded storage; before that the value is always
    // set.
    if (json_is_number(held) && json_number_value(held) == value) return 1;
    return LogicsBlock_SetStorageValue(block, key, json_real(value), 0);
}

// Makes no comparison: an unchanged flag also marks the storage as dirty and leads to a write once
// the interval has passed.
int LogicsBlock_SetStorage_Bool(LogicsBlock* block, const char* key, u8 flag) {
    return LogicsBlock_SetStorageValue(block, key, json_boolean(flag), 0);
}
