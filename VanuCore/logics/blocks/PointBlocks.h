// Point and page blocks: the input blocks (BooleanInput 2, DecimalInput 4, StringInput 6)
// give the application a value from a point of its own device, from a linked output
// block or from a pin of the enclosing page; the output blocks (BooleanOutput 3,
// DecimalOutput 5, StringOutput 7) publish a value on a point; InlinePage (0) runs a
// nested application whose input and output blocks serve as its own pins.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/logics/LogicsApp.h"

struct VirtualPoint;

constexpr u32 LogicsBlock_InlinePage = 0;
constexpr u32 LogicsBlock_BooleanInput = 2;
constexpr u32 LogicsBlock_BooleanOutput = 3;
constexpr u32 LogicsBlock_DecimalInput = 4;
constexpr u32 LogicsBlock_DecimalOutput = 5;
constexpr u32 LogicsBlock_StringInput = 6;
constexpr u32 LogicsBlock_StringOutput = 7;

// Instance of an input block; T is u8, double or wString by kind.
template <typename T>
struct LogicsPointInput {
    LogicsBlock* block;
    T* pageSlot;            // set by the enclosing page's wiring or by the link
    T value;
    u8 error;
    u32 scope;
    LogicsBlock* linked;    // found through the link, kept
    uuid link;
    VirtualPoint* point;
};

// Instance of an output block; Online and Error stay 0.
template <typename T>
struct LogicsPointOutput {
    LogicsBlock* block;
    T* input;
    u8 online;
    T value;
    u8 error;
    u32 scope;
    VirtualPoint* point;
};

struct LogicsInlinePage {
    LogicsBlock* block;
    u8* pageEnable;
    u8 pageEnabled;
    u8 pageError;
    LogicsApp* page;
};

#define LOGICS_POINT_BLOCK_DECLARE(Type)                                                                   \
    int  Logics_##Type##_Initialize(LogicsBlock* block, void** instance);                                  \
    int  Logics_##Type##_GetOutputPtr(void* instance, const char* kind, const char* name, void** out);     \
    int  Logics_##Type##_GetInputPtr(void* instance, const char* kind, const char* name, void*** out);     \
    void Logics_##Type##_Work(void* instance, double nowS, int cycle);                                     \
    void Logics_##Type##_Dispose(void* instance);

LOGICS_POINT_BLOCK_DECLARE(BooleanInput)
LOGICS_POINT_BLOCK_DECLARE(BooleanOutput)
LOGICS_POINT_BLOCK_DECLARE(DecimalInput)
LOGICS_POINT_BLOCK_DECLARE(DecimalOutput)
LOGICS_POINT_BLOCK_DECLARE(StringInput)
LOGICS_POINT_BLOCK_DECLARE(StringOutput)
LOGICS_POINT_BLOCK_DECLARE(InlinePage)

#undef LOGICS_POINT_BLOCK_DECLARE
