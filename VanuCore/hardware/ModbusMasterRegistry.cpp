/*
 * Shares bus masters between devices, so that devices naming the same bus use one daemon. A lookup
 * goes by key through Find; a miss builds a master in a free slot, and Release frees it again when
 * its last slave has gone. The registry owns its masters but not the devices on them, whose back
 * pointers it clears before a master's memory goes.
 */
#include "VanuCore/hardware/ModbusMasterRegistry.h"

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/ModbusMaster.h"
#include "VanuCore/hardware/ModbusMasterDevice.h"

ModbusMasterRegistry* g_ModbusMasterRegistry = nullptr;

namespace {

int FreeSlot(const ModbusMasterRegistry* r) {
    for (int i = 0; i < ModbusMasterRegistry_MaxMasters; i++)
        if (r->masters[i] == nullptr) return i;
    return -1;
}

void FreeMaster(ModbusMaster* m) {
    // Its devices stay; they must not reach it any more.
    for (ModbusMasterDevice* md : m->slaves)
        if (md != nullptr) md->master = nullptr;
    ModbusMaster_Dispose(m);
    WAllocator_Free(m);
}

// The master under key, or a new one in the first free slot made by initialize (0 ok).
template <typename Initialize>
ModbusMaster* GetOrCreate(ModbusMasterRegistry* r, const char* key, const char* kind, Initialize initialize) {
    // The key alone decides. A device asking for 9600 baud on a path already opened at 19200 gets
    // the 19200 master.
    ModbusMaster* m = ModbusMasterRegistry_Find(r, key);
    if (m != nullptr) {
        wrintf("ModbusMasterRegistry: Reusing %smaster for %s\n", kind, key);
        return m;
    }
    const int slot = FreeSlot(r);
    if (slot < 0) {
        wrintf("ModbusMasterRegistry: Max masters reached\n");
        return nullptr;
    }
    m = static_cast<ModbusMaster*>(WAllocator_Calloc(sizeof(ModbusMaster)));
    if (m == nullptr) return nullptr;
    if (initialize(m) != 0) {
        wrintf("ModbusMasterRegistry: Failed to initialize %smaster for %s\n", kind, key);
        // A failed initialization holds no task, process or socket path (the path it
        // found taken is another daemon's: not ours to remove).
        WAllocator_Free(m);
        return nullptr;
    }
    // Entered after initialize has succeeded, so a failure above leaves the slot null and the
    // count unchanged.
    r->masters[slot] = m;
    r->count++;
    return m;
}

}  // namespace

int ModbusMasterRegistry_InitializeGlobal(const char* daemonPath) {
    // An existing registry stays as it is, and the new daemonPath is ignored.
    if (g_ModbusMasterRegistry != nullptr) return 1;
    auto* r = static_cast<ModbusMasterRegistry*>(WAllocator_Calloc(sizeof(ModbusMasterRegistry)));
    if (r == nullptr) return -1;
    ModbusMasterRegistry_Initialize(r, daemonPath);
    g_ModbusMasterRegistry = r;
    return 0;
}

int ModbusMasterRegistry_Initialize(ModbusMasterRegistry* r, const char* daemonPath) {
    // Empties the slots without freeing anything, so it must not run on a registry that still
    // holds masters.
    memset(r, 0, sizeof(*r));
    snprintf(r->daemonPath, sizeof(r->daemonPath), "%s", daemonPath != nullptr ? daemonPath : "");
    return 0;
}

void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* r) {
    if (r == nullptr) return;
    for (ModbusMaster*& m : r->masters) {
        // m is a reference to the slot, so setting it to null below frees the slot itself. The
        // devices keep their bus settings and can join again through ModbusMasterDevice_Attach.
        if (m == nullptr) continue;
        FreeMaster(m);
        m = nullptr;
    }
    r->count = 0;
}

void ModbusMasterRegistry_DisposeGlobal() {
    if (g_ModbusMasterRegistry == nullptr) return;
    ModbusMasterRegistry_Dispose(g_ModbusMasterRegistry);
    WAllocator_Free(g_ModbusMasterRegistry);
    g_ModbusMasterRegistry = nullptr;
}

// Compares exact text: two spellings of one host, or two paths to one serial line, count as
// different buses.
ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* r, const char* key) {
    if (r == nullptr || key == nullptr) return nullptr;
    for (ModbusMaster* m : r->masters)
        if (m != nullptr && strcmp(m->name, key) == 0) return m;
    return nullptr;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* r, const char* device, int baud, int parity,
                                               int dataBits, int stopBits) {
    if (r == nullptr || device == nullptr) return nullptr;
    return GetOrCreate(r, device, "", [&](ModbusMaster* m) {
        const int rc = ModbusMaster_Initialize(m, device, baud, parity, dataBits, stopBits, r->daemonPath);
        if (rc == 0) wrintf("ModbusMasterRegistry: Created master for %s @ %d baud\n", device, baud);
        return rc;
    });
}

ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* r, const char* host, int port) {
    if (r == nullptr || host == nullptr) return nullptr;
    char key[64];
    // The key must have the same form as the name a TCP master carries, or Find would miss it. It
    // has to fit with its terminator: a 59-character host with port 502 makes 63 characters and
    // passes, a 60-character host makes 64 and is refused.
    const int n = snprintf(key, sizeof(key), "%s:%d", host, port);
    if (n < 0 || n >= static_cast<int>(sizeof(key))) {
        wrintf("ModbusMasterRegistry: Failed to initialize TCP master for %s\n", host);
        return nullptr;
    }
    return GetOrCreate(r, key, "TCP ", [&](ModbusMaster* m) {
        const int rc = ModbusMaster_InitializeTCP(m, host, port, r->daemonPath);
        if (rc == 0) wrintf("ModbusMasterRegistry: Created TCP master for %s\n", key);
        return rc;
    });
}

// Call it after ModbusMaster_RemoveSlave, since a master that still counts a slave is left alone.
// Otherwise m may be freed here, and the caller must drop its pointer.
void ModbusMasterRegistry_Release(ModbusMasterRegistry* r, ModbusMaster* m) {
    if (r == nullptr || m == nullptr || m->slaveCount > 0) return;
    for (ModbusMaster*& slot : r->masters) {
        if (slot != m) continue;
        FreeMaster(m);
        slot = nullptr;
        r->count--;
        return;
    }
}
