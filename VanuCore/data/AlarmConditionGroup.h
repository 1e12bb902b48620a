// AlarmConditionGroup: the condition tree of a static alarm. A group joins its
// items (nested groups and leaves) with AND or OR and stops at the first item
// that decides it; a leaf compares a point's current value with a fixed value.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/values/ComValue.h"

struct VirtualPoint;

// Trees come from files and requests: deeper ones are refused whole.
constexpr int AlarmConditionGroup_MaxDepth = 16;

enum AlarmCondition_Operator : u8 {
    AlarmCondition_Greater = 0,
    AlarmCondition_Less = 1,
    AlarmCondition_Equal = 2,
    AlarmCondition_NotEqual = 3,
    AlarmCondition_GreaterOrEqual = 4,
    AlarmCondition_LessOrEqual = 5,
};

struct AlarmConditionLeaf {
    char* point;     // destination "<device uuid>.<point name>", owned
    u8 op;           // AlarmCondition_Operator
    ComValue value;  // right-hand side
};

struct AlarmConditionGroup {
    u8 logic;          // 0 AND, 1 OR
    LinkedList items;  // AlarmConditionItem*, owned, in document order
};

struct AlarmConditionItem {
    AlarmConditionGroup* group;  // exactly one of the two is set
    AlarmConditionLeaf* leaf;
};

// How a leaf finds its point: the device manager; tests count look-ups through it.
typedef int (*AlarmConditionLeaf_GetPointFunc)(const char* destination, VirtualPoint** out);
extern AlarmConditionLeaf_GetPointFunc g_AlarmConditionLeaf_GetPoint;

// The operator's text, and a text's code (every text not in the table is "==").
const char* AlarmCondition_OperatorText(u8 op);
u8 AlarmCondition_ParseOperator(const char* text);

// 0 (also when elements were dropped); -1 null argument; -2 no "logic" string;
// -3 "conditions" missing or not an array; -4 no memory; -5 nested deeper than
// AlarmConditionGroup_MaxDepth.
int  AlarmConditionGroup_Create(const json_t* object, AlarmConditionGroup** out);
int  AlarmConditionGroup_Evaluate(const AlarmConditionGroup* group);  // 1 true, 0 false
int  AlarmConditionLeaf_Evaluate(const AlarmConditionLeaf* leaf);     // 1 true, 0 false
json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group);  // new object, null on no memory
void AlarmConditionGroup_Dispose(AlarmConditionGroup* group);         // frees the group; null allowed
