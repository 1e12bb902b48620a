/*
 * Turns a JSON condition object into a tree of groups and leaves, evaluates it and writes it back
 * as JSON. Creation runs through the recursive Build, which makes the leaves with MakeLeaf.
 * Evaluation walks the items in list order and ends in Compare, which sets a point's current value
 * against the leaf's fixed one. A leaf keeps only the name of its point and looks it up anew at
 * each evaluation, so points may come and go while the tree stays. A group owns its items, and
 * disposing the root frees the whole tree.
 */
#include "VanuCore/data/AlarmConditionGroup.h"

#include <cmath>
#include <cstring>

#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"

AlarmConditionLeaf_GetPointFunc g_AlarmConditionLeaf_GetPoint = VirtualManager_GetPoint;

namespace {

// Indexed by AlarmCondition_Operator, so the order must match the enum: "!=" at index 3 is
// AlarmCondition_NotEqual.
const char* const kOperators[] = {">", "<", "==", "!=", ">=", "<="};
// Numbers closer than this count as equal: 20.00005 equals 20, 20.001 does not.
constexpr double kEqualWithin = 0.0001;

void DisposeLeaf(AlarmConditionLeaf* leaf) {
    if (leaf == nullptr) return;
    WAllocator_Free(leaf->point);
    WAllocator_Free(leaf);
}

// Only one of the two pointers is set; both disposers accept null for the other.
void DisposeItem(AlarmConditionItem* item) {
    AlarmConditionGroup_Dispose(item->group);
    DisposeLeaf(item->leaf);
    WAllocator_Free(item);
}

// A leaf when "point", "operator" and "value" are texts and the value parses; else null.
AlarmConditionLeaf* MakeLeaf(const json_t* element) {
    const char* point = json_string_value(json_object_get(element, "point"));
    const char* op = json_string_value(json_object_get(element, "operator"));
    const char* value = json_string_value(json_object_get(element, "value"));
    if (point == nullptr || op == nullptr || value == nullptr) return nullptr;
    ComValue parsed;
    ComValue_Clear(&parsed);
    // Parsed before the leaf is allocated, so a value that is refused leaves no leaf to free.
    if (ComValue_Parse(value, &parsed) <= 0) return nullptr;
    auto* leaf = static_cast<AlarmConditionLeaf*>(WAllocator_Calloc(sizeof(AlarmConditionLeaf)));
    if (leaf == nullptr) return nullptr;
    leaf->point = strdup_(point);
    if (leaf->point == nullptr) {
        WAllocator_Free(leaf);
        return nullptr;
    }
    leaf->op = AlarmCondition_ParseOperator(op);
    leaf->value = parsed;
    return leaf;
}

// Sets out only on success. At the root, -2 and -3 refuse the tree; from a nested group they drop
// just that group. -4 and -5 travel up through the recursion, and each level frees its own partly
// built group on the way.
int Build(const json_t* object, int depth, AlarmConditionGroup** out) {
    if (object == nullptr || out == nullptr) return -1;
    // The root is depth 1, so with a limit of 16 the seventeenth level gives -5.
    if (depth > AlarmConditionGroup_MaxDepth) return -5;
    const char* logic = json_string_value(json_object_get(object, "logic"));
    if (logic == nullptr) return -2;
    const json_t* conditions = json_object_get(object, "conditions");
    if (!json_is_array(conditions)) return -3;
    auto* group = static_cast<AlarmConditionGroup*>(WAllocator_Calloc(sizeof(AlarmConditionGroup)));
    if (group == nullptr) return -4;
    // Any text other than AND, in upper or lower case, means OR.
    group->logic = strcmpi(logic, "AND") == 0 ? 0 : 1;
    LinkedList_Initialize(&group->items);
    size_t i;
    const json_t* element;
    json_array_foreach(conditions, i, element) {
        AlarmConditionItem item{nullptr, nullptr};
        // The presence of "logic" alone makes an element a group: {"logic": 5} is tried as a
        // group, fails with -2 and is dropped, and is never read as a leaf.
        if (json_object_get(element, "logic") != nullptr) {
            const int rc = Build(element, depth + 1, &item.group);
            if (rc == -5 || rc == -4) {
                AlarmConditionGroup_Dispose(group);
                return rc;
            }
            if (rc != 0) continue;  // a nested group that does not build is dropped
        } else {
            item.leaf = MakeLeaf(element);
            if (item.leaf == nullptr) continue;
        }
        auto* stored = static_cast<AlarmConditionItem*>(WAllocator_Alloc(sizeof(AlarmConditionItem)));
        // The list takes the pointer before the item is filled in. On failure the parts are still
        // held by the local item alone, so they are freed separately from the group.
        if (stored == nullptr || LinkedList_AddLast(&group->items, stored) != 0) {
            WAllocator_Free(stored);
            AlarmConditionGroup_Dispose(item.group);
            DisposeLeaf(item.leaf);
            AlarmConditionGroup_Dispose(group);
            return -4;
        }
        *stored = item;
    }
    *out = group;
    return 0;
}

// Two strings or two booleans know only == and !=; an ordering operator on them gives 0. Other
// pairings, mixed types included, are compared as numbers.
int Compare(const ComValue& left, u8 op, const ComValue& right) {
    if (left.type == ComValue_Type_STRING && right.type == ComValue_Type_STRING) {
        const bool same = strcmp(left.value.string, right.value.string) == 0;
        if (op == AlarmCondition_Equal) return same ? 1 : 0;
        if (op == AlarmCondition_NotEqual) return same ? 0 : 1;
        return 0;
    }
    if (left.type == ComValue_Type_BOOL && right.type == ComValue_Type_BOOL) {
        // Values other than 1 count as false, so two different ones among them are still the same.
        const bool same = (left.value.boolean == 1) == (right.value.boolean == 1);
        if (op == AlarmCondition_Equal) return same ? 1 : 0;
        if (op == AlarmCondition_NotEqual) return same ? 0 : 1;
        return 0;
    }
    const double a = ComValue_ToDouble(&left);
    const double b = ComValue_ToDouble(&right);
    switch (op) {
        case AlarmCondition_Greater: return a > b ? 1 : 0;
        case AlarmCondition_Less: return a < b ? 1 : 0;
        case AlarmCondition_GreaterOrEqual: return a >= b ? 1 : 0;
        case AlarmCondition_LessOrEqual: return a <= b ? 1 : 0;
        // NaN on either side makes both of these false.
        case AlarmCondition_NotEqual: return std::fabs(a - b) >= kEqualWithin ? 1 : 0;
        // AlarmCondition_Equal arrives here, and so does a code outside the enum, in line with the
        // fallback of AlarmCondition_OperatorText.
        default: return std::fabs(a - b) < kEqualWithin ? 1 : 0;
    }
}

}  // namespace

const char* AlarmCondition_OperatorText(u8 op) { return op < 6 ? kOperators[op] : kOperators[AlarmCondition_Equal]; }

u8 AlarmCondition_ParseOperator(const char* text) {
    if (text == nullptr) return AlarmCondition_Equal;
    for (u8 i = 0; i < 6; i++) {
        if (strcmp(text, kOperators[i]) == 0) return i;
    }
    return AlarmCondition_Equal;
}

int AlarmConditionGroup_Create(const json_t* object, AlarmConditionGroup** out) { return Build(object, 1, out); }

int AlarmConditionGroup_Evaluate(const AlarmConditionGroup* group) {
    // An empty group is false under AND too, so a tree that lost all its elements while being
    // built does not raise an alarm.
    if (group == nullptr || group->items.count == 0) return 0;
    const bool isOr = group->logic == 1;
    for (LinkedListNode* n = group->items.head; n != nullptr; n = n->next) {
        const auto* item = static_cast<const AlarmConditionItem*>(n->item);
        const int result = item->group != nullptr ? AlarmConditionGroup_Evaluate(item->group)
                                                  : AlarmConditionLeaf_Evaluate(item->leaf);
        // The first deciding item ends the walk: for OR with the results 0, 1 and a third item,
        // the third point is not looked up.
        if (isOr && result == 1) return 1;
        if (!isOr && result == 0) return 0;
    }
    return isOr ? 0 : 1;
}

int AlarmConditionLeaf_Evaluate(const AlarmConditionLeaf* leaf) {
    if (leaf == nullptr || g_AlarmConditionLeaf_GetPoint == nullptr) return 0;
    VirtualPoint* point = nullptr;
    // A point that is not found makes the leaf false whatever its operator, so "!=" does not hold
    // for a missing point either.
    if (g_AlarmConditionLeaf_GetPoint(leaf->point, &point) != 0 || point == nullptr) return 0;
    const ComValue current = point->current;  // a reader's copy: the point is not changed
    return Compare(current, leaf->op, leaf->value);
}

json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group) {
    if (group == nullptr) return nullptr;
    json_t* items = json_array();
    json_t* object = json_object();
    if (items == nullptr || object == nullptr) {
        json_decref(items);
        json_decref(object);
        return nullptr;
    }
    json_object_set_new(object, "logic", json_string(group->logic == 0 ? "AND" : "OR"));
    for (LinkedListNode* n = group->items.head; n != nullptr; n = n->next) {
        const auto* item = static_cast<const AlarmConditionItem*>(n->item);
        json_t* element = nullptr;
        if (item->group != nullptr) {
            element = AlarmConditionGroup_ToJSON(item->group);
        } else {
            element = json_object();
            json_object_set_new(element, "point", json_string(item->leaf->point));
            json_object_set_new(element, "operator", json_string(AlarmCondition_OperatorText(item->leaf->op)));
            json_object_set_new(element, "value", json_string(ComValue_ToString(&item->leaf->value)));
        }
        if (element == nullptr || json_array_append_new(items, element) != 0) {
            // The array joins the object only after the loop, so until then both must be released.
            // The element needs no release: json_array_append_new takes it over even when it
            // fails.
            json_decref(items);
            json_decref(object);
            return nullptr;
        }
    }
    json_object_set_new(object, "conditions", items);
    return object;
}

// Nested groups come back here through DisposeItem, so the recursion goes no deeper than the tree
// Build allowed.
void AlarmConditionGroup_Dispose(AlarmConditionGroup* group) {
    if (group == nullptr) return;
    while (group->items.count > 0) DisposeItem(static_cast<AlarmConditionItem*>(LinkedList_RemoveFirst(&group->items)));
    LinkedList_Dispose(&group->items);
    WAllocator_Free(group);
}
