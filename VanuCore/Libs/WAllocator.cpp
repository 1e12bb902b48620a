/*
 * Thin wrappers over the C heap, so a block from either family of functions can be released by
 * WAllocator_Free or wFree alike; WAllocator_Realloc adds logic of its own, replacing a block by
 * allocate, copy and free.
 */
#include "VanuCore/Libs/WAllocator.h"

#include <cstdlib>
#include <cstring>

void* WAllocator_Alloc(size_t size) { return malloc(size); }

void* WAllocator_Calloc(size_t size) { return calloc(1, size); }

void WAllocator_Free(void* block) { free(block); }

int WAllocator_Realloc(void** block, size_t oldLength, size_t newSize) {
    if (block == nullptr) return -1;
    // Nothing shrinks: oldLength 8 with newSize 8 or 4 returns 0 and keeps the block.
    if (oldLength >= newSize) return 0;
    void* fresh = WAllocator_Alloc(newSize);
    if (fresh == nullptr) return -1;
    if (*block != nullptr && oldLength > 0) memcpy(fresh, *block, oldLength);
    WAllocator_Free(*block);
    *block = fresh;
    return 0;
}

void* wAlloc(size_t size) { return malloc(size); }

void* wRealloc(void* block, size_t size) { return realloc(block, size); }

void* wCalloc(size_t count, size_t size) { return calloc(count, size); }

void wFree(void* block) { free(block); }
