// ModbusMasterRegistry: the buses the controller is master on, at most 8, keyed by
// serial path or "host:port", and the daemon program every Modbus daemon runs.
#pragma once
#include "VanuCore/Libs/Types.h"

struct ModbusMaster;

constexpr int ModbusMasterRegistry_MaxMasters = 8;

struct ModbusMasterRegistry {
    ModbusMaster* masters[ModbusMasterRegistry_MaxMasters];   // null when free
    i32 count;
    char daemonPath[256];
};

extern ModbusMasterRegistry* g_ModbusMasterRegistry;

int  ModbusMasterRegistry_InitializeGlobal(const char* daemonPath);   // 0; 1 exists; -1 no memory
int  ModbusMasterRegistry_Initialize(ModbusMasterRegistry* r, const char* daemonPath);   // 0
// Disposes and frees every master (first telling their devices, which forget them).
void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* r);
void ModbusMasterRegistry_DisposeGlobal();
ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* r, const char* key);
// The master of the bus, reused (its first settings stay) or made; null when 8 exist,
// its initialization failed or memory ran out (each logged).
ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* r, const char* device, int baud, int parity,
                                               int dataBits, int stopBits);
ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* r, const char* host, int port);
// Frees a master that has no devices left, so that its slot and its daemon go.
void ModbusMasterRegistry_Release(ModbusMasterRegistry* r, ModbusMaster* m);
