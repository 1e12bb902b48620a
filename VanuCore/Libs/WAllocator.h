// Allocator: the one entry point for every block of the system (jansson uses it too).
#pragma once
#include "VanuCore/Libs/Types.h"

void* WAllocator_Alloc(size_t size);
void* WAllocator_Calloc(size_t size);
void WAllocator_Free(void* block);
// Grows *block to newSize when oldLength < newSize, keeping oldLength bytes: 0, -1 (old block kept).
int WAllocator_Realloc(void** block, size_t oldLength, size_t newSize);

void* wAlloc(size_t size);
void* wRealloc(void* block, size_t size);
void* wCalloc(size_t count, size_t size);
void wFree(void* block);
