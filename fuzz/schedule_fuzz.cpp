// Schedule files as they lie in "Schedules/": the input is the file's text. It is
// opened, evaluated for a few seconds on the manual clock and saved; a file the
// schedule wrote must open again with the same items. An input that is not
// opened must be left exactly as it was (newer or oversized files).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "VanuCore/data/wScheduleV2.h"
#include "fuzz/ScheduleFuzzKit.h"

namespace {

constexpr char kId[] = "5c1e0d2a-7b3f-4e61-9a0c-1d2e3f405060";
constexpr char kPath[] = "Schedules/5c1e0d2a-7b3f-4e61-9a0c-1d2e3f405060.json";

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "schedule: %s\n", what);
    abort();
}

std::string Read(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return "";
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

void Write(const char* path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (f == nullptr) Fail("cannot write the input");
    if (size > 0 && fwrite(data, 1, size, f) != size) Fail("short write");
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ScheduleFuzz_Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    remove((std::string(kPath) + ".bad").c_str());
    Write(kPath, data, size);
    const std::string input(reinterpret_cast<const char*>(data), size);
    char names[8][33] = {"heat", "fan"};
    wScheduleV2* s = nullptr;
    if (wScheduleV2_Initialize(nullptr, kId, "Fuzz", names, &s) != 0) {
        if (Read(kPath) != input) Fail("a file that was not opened changed");
        return 0;
    }
    u64 now = 1000;
    for (int i = 0; i < 4; i++, now += 1000) wScheduleV2_Work(s, now);
    if (wScheduleV2_Save(s) != 0) Fail("save failed");
    const int items = s->items.count;
    wScheduleV2_Dispose(s);
    s = nullptr;
    if (wScheduleV2_Initialize(nullptr, kId, "Fuzz", names, &s) != 0) Fail("a written file does not open");
    if (s->items.count != items) Fail("a written file lost items");
    wScheduleV2_Dispose(s);
    remove((std::string(kPath)).c_str());
    return 0;
}
