// What the fuzz targets share: a quiet log, one temporary working folder per
// process, the manual clock, byte streams handed out in fuzzed slices, and
// small readers over the fuzz input.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/core/StateMachineWorker.h"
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

inline void FuzzKit_NoSleep(u32) {}

// The task worker, without its throttle sleep, for the modules that run as tasks.
inline void FuzzKit_Worker() {
    g_StateMachineWorker_Sleep = FuzzKit_NoSleep;
    if (StateMachineWorker_Initialize() != 0) abort();
}

// The usual start of a target: a quiet log, the work folder and the manual clock.
inline void FuzzKit_Start() {
    FuzzKit_Quiet();
    FuzzKit_WorkFolder();
    FuzzKit_Clock();
}

// For a set-up run on the first input: FuzzKit_Start and true on the first call, false after.
inline bool FuzzKit_StartOnce() {
    static bool started = false;
    if (started) return false;
    started = true;
    FuzzKit_Start();
    return true;
}

// A UDP socket on a loopback port of the system's choosing, its address in
// *address: the end of a server that a module asks (no outside network).
inline int FuzzKit_LoopbackUDP(sockaddr_in* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0)
        abort();
    return fd;
}

// Reads everything that waits on a socket; the last piece read (a whole
// datagram on a datagram socket), its sender in *from when given.
inline Bytes FuzzKit_Drain(int fd, sockaddr_in* from = nullptr) {
    Bytes last;
    for (;;) {
        u8 piece[4096];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = recvfrom(fd, piece, sizeof piece, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n <= 0) break;
        last.assign(piece, piece + n);
        if (from != nullptr) *from = sender;
    }
    return last;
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

// What a carrier reads in the slicing comparison: the stream in fuzzed slices,
// or the same bytes one at a time.
struct FuzzKit_Stream {
    FuzzKit_Slicer* slicer = nullptr;  // null: one byte per read
    const u8* bytes = nullptr;
    size_t size = 0;
    size_t at = 0;
    int Read(u8* buffer, int maximum) {
        if (slicer != nullptr) return static_cast<int>(slicer->Next(buffer, static_cast<size_t>(maximum)));
        if (at >= size || maximum <= 0) return 0;
        buffer[0] = bytes[at++];
        return 1;
    }
    bool Done() const { return slicer != nullptr ? slicer->Done() : at >= size; }
};
inline int FuzzKit_StreamRead(void* stream, u8* buffer, int maximum) {
    return static_cast<FuzzKit_Stream*>(stream)->Read(buffer, maximum);
}
inline int FuzzKit_WriteAll(void*, const u8*, int length) { return length; }

// Runs a frame finder over the input's stream twice, sliced as the first byte
// says and one byte at a time, and stops the process when the payloads handed
// up differ: a finder must not depend on how the bytes arrive.
template <typename Run>
void FuzzKit_CompareSlicing(const char* name, const uint8_t* data, size_t size, Run run) {
    FuzzKit_Slicer slicer(data, size);
    FuzzKit_Stream sliced;
    sliced.slicer = &slicer;
    const std::vector<Bytes> a = run(&sliced, true);
    FuzzKit_Stream bytewise;
    bytewise.bytes = size > 0 ? data + 1 : data;
    bytewise.size = size > 0 ? size - 1 : 0;
    const std::vector<Bytes> b = run(&bytewise, false);
    if (a != b) {
        fprintf(stderr, "%s: %zu payloads sliced, %zu byte by byte\n", name, a.size(), b.size());
        abort();
    }
}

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

// Reads an input front to back in fields (a seed is written the same way);
// past the end every field reads as zero or empty.
struct FuzzKit_Reader {
    const u8* data;
    size_t size;
    size_t at = 0;
    FuzzKit_Reader(const uint8_t* d, size_t n) : data(d), size(n) {}
    size_t Left() const { return size - at; }
    u8 U8() { return at < size ? data[at++] : 0; }
    u16 U16() {
        const u16 hi = U8();
        return static_cast<u16>((hi << 8) | U8());
    }
    u32 U32() {
        const u32 hi = U16();
        return (hi << 16) | U16();
    }
    u64 U64() {
        const u64 hi = U32();
        return (hi << 32) | U32();
    }
    Bytes Take(size_t n) {
        if (n > Left()) n = Left();
        Bytes out(data + at, data + at + n);
        at += n;
        return out;
    }
    // A field of a 16-bit length and that many bytes.
    Bytes Field() { return Take(U16()); }
    // Text up to a NUL (consumed) or the end.
    std::string Text() {
        std::string out;
        while (at < size && data[at] != 0) out.push_back(static_cast<char>(data[at++]));
        if (at < size) at++;
        return out;
    }
    Bytes Rest() { return Take(Left()); }
};

// The writer of the same fields, for the seeds.
struct FuzzKit_Writer {
    Bytes b;
    FuzzKit_Writer& U8(unsigned v) {
        b.push_back(static_cast<u8>(v));
        return *this;
    }
    FuzzKit_Writer& U16(unsigned v) { return U8(v >> 8).U8(v); }
    FuzzKit_Writer& U32(u32 v) { return U16(v >> 16).U16(v); }
    FuzzKit_Writer& U64(u64 v) { return U32(static_cast<u32>(v >> 32)).U32(static_cast<u32>(v)); }
    FuzzKit_Writer& Raw(const Bytes& v) {
        FuzzKit_Append(&b, v);
        return *this;
    }
    FuzzKit_Writer& Raw(const std::string& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    FuzzKit_Writer& Field(const Bytes& v) { return U16(static_cast<unsigned>(v.size())).Raw(v); }
    FuzzKit_Writer& Field(const std::string& v) { return U16(static_cast<unsigned>(v.size())).Raw(v); }
    FuzzKit_Writer& Text(const std::string& v) { return Raw(v).U8(0); }
};

// A request as a session hands it to a JSON function: the method, the peer as
// source, and when validated the signer check passed for that peer.
inline void FuzzKit_Request(ComMessage* request, const char* method, const char* peerValue, bool validated) {
    ComMessage_Initialize(request, ComMessage_Type_Request, -1);
    ComMessage_SetMethodString(request, method);
    ComValue_Parse(peerValue, &request->src);
    if (validated) {
        request->cryptography.RSA_Validated = 1;
        memcpy(request->signer, request->src.value.uuid, 16);
    }
}
