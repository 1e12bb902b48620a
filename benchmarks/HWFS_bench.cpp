// Cost of one settings change in "hardware.dat": a peripheral record (80 bytes)
// rewritten with "w" as the board link saves it, and a 32-byte device record.
// Reported: bytes written to the storage per change and the time per change,
// over a file (FileEEPROM, in place) and over memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/FileEEPROM.h"
#include "VanuCore/hardware/HWFS.h"
#include "benchmarks/BenchStore.h"

namespace {

bool Save(HWFS* fs, const char* path, const std::vector<u8>& record) {
    const int h = HWFS_Open(fs, path, "w");
    if (h < 0) return false;
    const bool ok = HWFS_Write(fs, h, record.data(), static_cast<u32>(record.size())) == 0;
    HWFS_Close(fs, h);
    return ok;
}

void Run(benchmark::State& state, HardwareMemory* memory) {
    const size_t size = static_cast<size_t>(state.range(0));
    HWFS fs;
    if (HWFS_Initialize(&fs, memory) != 0) {
        state.SkipWithError("HWFS_Initialize failed");
        return;
    }
    // A storage in use: the board's 24 peripherals and the device record.
    std::vector<u8> record(size, 0x11);
    for (int i = 0; i < 24; i++) Save(&fs, ("/PIO/" + std::to_string(i) + ".pio").c_str(), std::vector<u8>(80, 1));
    Save(&fs, "device", std::vector<u8>(32, 2));
    const u64 before = memory->bytesWritten;
    u8 v = 0;
    for (auto _ : state) {
        record[0] = v++;
        if (!Save(&fs, "/PIO/7.pio", record)) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.counters["bytes_written_per_change"] =
        static_cast<double>(memory->bytesWritten - before) / static_cast<double>(state.iterations());
    HWFS_Dispose(&fs);
}

void BM_HWFS_SettingsChange_Memory(benchmark::State& state) {
    BenchStore store;
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &store, 32768, BenchStore::Read, BenchStore::Write);
    Run(state, &memory);
}

void BM_HWFS_SettingsChange_File(benchmark::State& state) {
    char folder[] = "/tmp/vanu-hwfs-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string path = std::string(folder) + "/hardware.dat";
    FileEEPROM eeprom;
    if (FileEEPROM_Initialize(&eeprom, path.c_str()) < 0) {
        state.SkipWithError("FileEEPROM_Initialize failed");
        return;
    }
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &eeprom, 32768, HardwareMemory_FileEEPROMRead, HardwareMemory_FileEEPROMWrite);
    Run(state, &memory);
    FileEEPROM_Dispose(&eeprom);
    unlink(path.c_str());
    rmdir(folder);
}

}  // namespace

BENCHMARK(BM_HWFS_SettingsChange_Memory)->Arg(32)->Arg(80);
BENCHMARK(BM_HWFS_SettingsChange_File)->Arg(32)->Arg(80);
