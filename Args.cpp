/*
 * Keeps the program's arguments as a linked list of name and value pairs in g_Args. Args_Init must
 * run first, since it initialises the list that Args_Add appends to; lookups then walk it from the
 * head, so the first of two equal names wins. Texts returned by Args_Get and Args_Read for a
 * present name point into the list's own entries and stay valid until Args_Dispose frees them.
 */
#include "Args.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"

Args g_Args;

int Args_Add(const char* name, const char* value) {
    if (name == nullptr) return -1;
    if (value == nullptr) value = "";
    const size_t nameLength = strlen(name);
    const size_t valueLength = strlen(value);
    // Header and both texts share one block, so a single free releases an entry. For "port" and
    // "80" that is the struct plus 5 plus 3 bytes, terminators included.
    auto* entry = static_cast<ArgsEntry*>(WAllocator_Alloc(sizeof(ArgsEntry) + nameLength + 1 + valueLength + 1));
    if (entry == nullptr) return -1;
    entry->name = reinterpret_cast<char*>(entry + 1);
    entry->value = entry->name + nameLength + 1;
    memcpy(entry->name, name, nameLength + 1);
    memcpy(entry->value, value, valueLength + 1);
    if (LinkedList_AddLast(&g_Args.entries, entry) != 0) {
        WAllocator_Free(entry);
        return -1;
    }
    return 0;
}

void Args_Init(int argc, char** argv) {
    g_Args.empty = 0;
    LinkedList_Initialize(&g_Args.entries);
    const char* appPath = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "./VanuController";
    Args_Add("app_path", appPath);
    for (int i = 1; i < argc && argv != nullptr; i++) {
        const char* arg = argv[i];
        if (arg == nullptr) continue;
        // An equals sign anywhere goes before a colon: "a:b=c" gives the name "a:b" and the value
        // "c", while "a:b" splits at the colon.
        const char* separator = strchr(arg, '=');
        if (separator == nullptr) separator = strchr(arg, ':');
        if (separator == nullptr) {
            Args_Add(arg, "");
            continue;
        }
        const size_t nameLength = (size_t)(separator - arg);
        char* name = static_cast<char*>(WAllocator_Alloc(nameLength + 1));
        if (name == nullptr) continue;
        memcpy(name, arg, nameLength);
        name[nameLength] = '\0';
        Args_Add(name, separator + 1);
        WAllocator_Free(name);
    }
}

ArgsEntry* Args_Get(const char* name) {
    if (name == nullptr) return nullptr;
    for (LinkedListNode* node = g_Args.entries.head; node != nullptr; node = node->next) {
        auto* entry = static_cast<ArgsEntry*>(node->item);
        if (strcmp(entry->name, name) == 0) return entry;
    }
    return nullptr;
}

int Args_Exist(const char* name) { return Args_Get(name) != nullptr ? 1 : 0; }

const char* Args_Read(const char* name) {
    ArgsEntry* entry = Args_Get(name);
    return entry != nullptr ? entry->value : reinterpret_cast<const char*>(&g_Args.empty);
}

void Args_Dispose() {
    void* item;
    while ((item = LinkedList_RemoveFirst(&g_Args.entries)) != nullptr) WAllocator_Free(item);
    LinkedList_Dispose(&g_Args.entries);
}
