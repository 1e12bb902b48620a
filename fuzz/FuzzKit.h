// What the fuzz targets share: a quiet log, one temporary working folder per
// process, the manual clock, byte streams handed out in fuzzed slices, and
// small readers over the fuzz input.
#pragma once
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/core/SystemTime.h"

using Bytes = std::vector<u8>;

// The modules log every refusal on standard output; at fuzzing speed that is
// most of the time spent. VANU_FUZZ_LOG=1 keeps the log (to read a crash).
inline void FuzzKit_Quiet() {
    const char* keep = getenv("VANU_FUZZ_LOG");
    if (keep != nullptr && keep[0] == '1') return;
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

// A fresh folder under $TMPDIR (else /tmp) that the process works in; removed
// when the process ends normally. The key store, the JSON loads and the
// downloads all write relative to it.
inline const std::string& FuzzKit_WorkFolder() {
    static std::string folder;
    if (!folder.empty()) return folder;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/vanu-fuzz-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back(0);
    if (mkdtemp(path.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    folder = path.data();
    if (chdir(folder.c_str()) != 0) {
        perror("chdir");
        abort();
    }
    atexit([] {
        std::error_code ignored;
        if (chdir("/") == 0) std::filesystem::remove_all(folder, ignored);
    });
    return folder;
}

// One manual clock for the whole process: executions never read the host's time.
inline SystemClockManual& FuzzKit_Clock() {
    static SystemClockManual clock{1700000000000ull, 100000, 0};
    static bool installed = false;
    if (!installed) {
        SystemClock_UseManual(&clock);
        installed = true;
    }
    return clock;
}

// Resets the clock to its start so that every execution sees the same times.
inline SystemClockManual& FuzzKit_ResetClock() {
    SystemClockManual& clock = FuzzKit_Clock();
    clock.realtimeMS = 1700000000000ull;
    clock.monotonicMS = 100000;
    clock.refuseSet = 0;
    return clock;
}

// A byte stream handed out in slices. The first input byte picks the slicing
// (lengths from a small generator it seeds), the rest is the stream itself, so a
// seed is one byte and then the bytes exactly as they would arrive.
struct FuzzKit_Slicer {
    const u8* data;
    size_t size;
    size_t at = 0;
    u32 state;
    u32 limit;

    FuzzKit_Slicer(const uint8_t* input, size_t n) : data(input), size(n) {
        const u8 pick = n > 0 ? input[0] : 0;
        at = n > 0 ? 1 : 0;
        state = 0x9E3779B9u ^ pick;
        limit = 1u + (pick % 32u) * 16u;  // 1 (byte by byte) up to 497
    }
    u32 Draw() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    bool Done() const { return at >= size; }
    // Up to max bytes of the next slice into out: the count, 0 at the end.
    size_t Next(u8* out, size_t max) {
        if (Done() || max == 0) return 0;
        size_t n = 1 + Draw() % limit;
        if (n > max) n = max;
        if (n > size - at) n = size - at;
        memcpy(out, data + at, n);
        at += n;
        return n;
    }
};

// A NUL-terminated copy of the input (the text parsers want one).
inline std::string FuzzKit_Text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

inline void FuzzKit_Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }

// A buffer over bytes, all of them written and unread. An empty input gets a
// storage of its own: a buffer never points at nothing.
inline void FuzzKit_ReadBuffer(Buffer* b, Bytes* bytes) {
    if (bytes->empty()) bytes->reserve(1);
    Buffer_Set(b, bytes->data() != nullptr ? bytes->data() : reinterpret_cast<u8*>(bytes), static_cast<u32>(bytes->size()));
    Buffer_ForwardWrite(b, static_cast<u32>(bytes->size()));
}
