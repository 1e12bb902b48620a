// The command-line argument list: every argument is name, name=value or name:value.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"

// One allocation: the two text pointers, then the name and value characters.
struct ArgsEntry {
    char* name;
    char* value;
};

struct Args {
    u32 empty;  // its address is the empty text returned for absent arguments
    LinkedList entries;
};

extern Args g_Args;

void Args_Init(int argc, char** argv);
int Args_Add(const char* name, const char* value);
int Args_Exist(const char* name);
const char* Args_Read(const char* name);
ArgsEntry* Args_Get(const char* name);
void Args_Dispose();
