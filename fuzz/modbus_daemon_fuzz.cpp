// The daemon program's side of the controller's socket: the bytes the controller
// sends, taken as frames by the program's own parser in either role. The first byte
// picks the role (bit 0: slave) and the map sizes (slave role); the rest is the stream.
// Nothing here speaks Modbus: subscriptions and writes are queued, set registers go
// into the map after its bounds check.
#include <errno.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Its refusals go to standard error; at fuzzing speed they are most of the time
// spent, and libFuzzer reports there too. VANU_FUZZ_LOG=1 keeps them.
static int QuietPrint(FILE* stream, const char* format, ...) {
    if (getenv("VANU_FUZZ_LOG") == nullptr) return 0;
    va_list list;
    va_start(list, format);
    const int n = vfprintf(stream, format, list);
    va_end(list);
    return n;
}

#define main ModbusDaemonProgram_Main
#define fprintf QuietPrint
#include "ModbusDaemon/ModbusDaemon.cpp"
#undef fprintf
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    g_opt = Options{};
    g_opt.master = (pick & 1) == 0;
    const int sizes[4] = {(pick >> 1) & 3 ? 64 : 0, (pick >> 3) & 1 ? 16 : 0, (pick >> 4) & 1 ? 200 : 0,
                          (pick >> 5) & 1 ? 65536 : 0};
    for (int i = 0; i < 4; i++) g_opt.sizes[i] = sizes[i];
    g_in.clear();
    g_subs.clear();
    g_writes.clear();
    if (!g_opt.master) g_map = modbus_mapping_new(sizes[0], sizes[1], sizes[2], sizes[3]);
    controllerBytes(data + 1, size - 1);
    // What a frame can leave behind is bounded by what the frames carried.
    if (g_in.size() > static_cast<size_t>(3 + kMaxPayload)) abort();
    if (g_map != nullptr) {
        modbus_mapping_free(g_map);
        g_map = nullptr;
    }
    return 0;
}
