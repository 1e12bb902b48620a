// Two complete stacks over a real TCP loopback connection:
// - round trips from a session on the bus through "Cloud", a network layer and
//   a data link to the socket, answered by a session on the far stack, and back;
//   with the blocks allocated and the messages copied per round trip;
// - bytes per second of a 10 KB and a 100 KB segmented transfer.
// The protocol clock is the manual one and moves only while nothing is on the
// wire, so no retry fires because the host was slow; the rates are real time.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "VanuCore/com/Bridge.h"
#include "VanuCore/com/BridgeInterface.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/com/ByteLinkPair.h"
#include "tests/com/TransportPair.h"

// Every block the program asks for passes here; the sanitizers bring their own.
#if !defined(__SANITIZE_ADDRESS__)
namespace {
// Atomic because any thread may allocate. The constant initial value matters too, since
// allocations can happen before the program's constructors have run.
std::atomic<u64> g_blocks{0};
}
// These are glibc's own entry points. The replacements below forward to them, because calling
// malloc from within malloc would recurse without end.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// A definition in the program takes the place of the library's, and operator new normally ends up
// here as well. Relaxed order is enough for a plain tally that guards no other data.
extern "C" void* malloc(size_t n) {
    g_blocks.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t count, size_t n) {
    g_blocks.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, n);
}
// Each call counts as one, even when the block grows in place. free is not replaced, because the
// tally is of requests and not of blocks still held.
extern "C" void* realloc(void* block, size_t n) {
    g_blocks.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, n);
}
static u64 Blocks() { return g_blocks.load(std::memory_order_relaxed); }
// Keeps allocs/msg out of the report when Blocks() is a constant 0, which would otherwise read as
// no allocations at all.
static const bool kCountsBlocks = true;
#else
static u64 Blocks() { return 0; }
static const bool kCountsBlocks = false;
#endif

// The message copies between modules: the benchmark program is linked with
// --wrap for ComMessage_Copy, so the calls from other modules come here first.
namespace {
// Plain integers are enough, as Drive steps both stacks on the benchmark's own thread.
u64 g_copies = 0;
u64 g_copiedBytes = 0;
}  // namespace
// The linker's --wrap sends calls for a symbol to its __wrap_ name and keeps the original under
// __real_. The asm labels spell out the mangled name, so they must follow any change to the
// signature of ComMessage_Copy.
int RealMessageCopy(ComMessage* dst, const ComMessage* src) __asm__("__real__Z15ComMessage_CopyP10ComMessagePKS_");
int CountedMessageCopy(ComMessage* dst, const ComMessage* src) __asm__("__wrap__Z15ComMessage_CopyP10ComMessagePKS_");
// Counts before it forwards, so a copy that fails is included. The bytes are those in the source
// buffer, and the result is passed on unchanged.
int CountedMessageCopy(ComMessage* dst, const ComMessage* src) {
    g_copies++;
    g_copiedBytes += src->buffer.length;
    return RealMessageCopy(dst, src);
}

namespace {

constexpr char kNet[] = "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)";
constexpr char kBusID[] = "UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)";
constexpr char kFarID[] = "UUID(6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b)";

ComValue BenchValue(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Parse(text, &v);
    return v;
}

// The manual clock and a TCP loopback pair, or the benchmark skipped.
bool OpenLoopback(benchmark::State& state, SystemClockManual* clock, LinkPair* pair) {
    // The manual clock is installed only once the pair is open. A caller that gets false can
    // therefore return at once with nothing to undo.
    if (pair->Open(LinkKind::Tcp)) {
        SystemClock_UseManual(clock);
        return true;
    }
    pair->Close();
    state.SkipWithError("no loopback listener");
    return false;
}

// Steps the stacks until done; the clock moves 1 ms only in rounds where no byte moved.
template <typename Work, typename Done>
bool Drive(SystemClockManual* clock, LinkPair* pair, Work work, Done done, int limit = 200000) {
    // The bytes written on both ends together are the sign of progress; each round is compared
    // with the one before.
    u64 last = pair->a.written + pair->b.written;
    for (int round = 0; round < limit; round++) {
        work(clock->monotonicMS);
        if (done()) return true;
        const u64 written = pair->a.written + pair->b.written;
        // If the total goes from 0 to 40 in a round, the clock stands still. If it is still 40
        // after the next round, the clock moves on by 1 ms. Timeouts therefore depend on idle
        // rounds and not on the speed of the host.
        if (written == last) {
            clock->monotonicMS++;
            pollfd fds[2] = {{pair->a.fd, POLLIN, 0}, {pair->b.fd, POLLIN, 0}};
            // A timeout of 0 makes this return at once, so an idle round never blocks.
            poll(fds, 2, 0);
        }
        last = written;
    }
    // The round limit keeps a stalled exchange from hanging the benchmark; callers take false as a
    // failure.
    return done();
}

// The bus side: "Cloud" over a network layer over a data link on the client socket.
struct BusSide {
    Bridge* bus = nullptr;
    BridgeInterface* cloud = nullptr;
    DataLink link;
    wComNetwork network;

    // The layers are given each other's addresses, and link and network are held by value, so the
    // object must stay where it is from here until Close.
    void Open(const ComCarrier& carrier) {
        Bridge_InitializePtr(nullptr, &bus);
        Bridge_CreateInterface(bus, "Cloud", 0, &cloud);
        DataLink_Initialize(&link);
        DataLink_Setup(&link, &carrier);
        wComNetwork_Initialize(&network);
        // Received messages climb from the link to the network and on to "Cloud". Outgoing ones
        // are pulled the other way: the link asks the network for the next message, and the
        // network asks "Cloud".
        link.funcOut = {nullptr, &network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
        network.funcOut = {nullptr, cloud, BridgeInterface_NextMessage, BridgeInterface_MessageReceived, nullptr};
        // The same room of 500 as far.frameRoom, so both directions work with equal frames.
        network.lower = {nullptr, nullptr, [](void*, ComMessage*) { return 500; }};
        // The interface asks the network layer for its limit, which in turn has the 500 from below
        // to go by.
        cloud->lower = {nullptr, &network, wComNetwork_GetMaxSize};
    }
    void Work(u64 now) {
        // The link runs before the bridge, so what has just arrived can be handled in the same
        // step.
        DataLink_Work(&link, now);
        Bridge_Work(bus, now);
    }
    void Close() {
        // The interface goes first because it holds a pointer to the network; the layers below
        // follow once nothing above uses them.
        Bridge_DestroyInterface(bus, &cloud);
        Bridge_DisposePtr(&bus);
        wComNetwork_Dispose(&network);
        DataLink_Dispose(&link);
    }
};

// Echoes "n" from the request. A missing or non-integer "n" comes back as 0, since jansson's
// accessors accept both cases.
int AnswerJSON(void*, ComMessage*, json_t* body, json_t** outData, u64) {
    *outData = json_pack("{s:I}", "n", json_integer_value(json_object_get(body, "n")));
    return 0;
}

int CountAnswer(void* userData, u32 event, ComMessage*, ComMessage*, u64) {
    // Other events leave the count alone, so a request that ends without a response makes Drive
    // run to its limit and is reported as lost.
    if (event == ComMessage_Event_RESPONSE) (*static_cast<long*>(userData))++;
    return 0;
}

void BM_SessionThroughBridgeOverTcp(benchmark::State& state) {
    SystemClockManual clock{1700000000000ull, 10000, 0};
    LinkPair pair;
    if (!OpenLoopback(state, &clock, &pair)) return;
    BusSide near;
    near.Open(pair.Carrier(true));
    LinkStack far;
    far.frameRoom = 500;
    far.Start(pair.Carrier(false), kFarID, kNet);
    ComValue own = BenchValue(kBusID);
    ComValue net = BenchValue(kNet);
    ComValue fn = BenchValue("STRING(Core)");
    ComValue ch = BenchValue("STRING(Bench)");
    wComDevice* device = nullptr;
    wComTransport_CreateDevice(near.bus->transport, &own, &net, &device);
    wComSession* caller = nullptr;
    // The caller names the far stack as its peer, while the service on the other side names none.
    // Both use the same function and channel, Core and Bench.
    wComDevice_CreateSession(device, nullptr, &fn, &ch, &far.id, &caller);
    wComSession* service = nullptr;
    wComDevice_CreateSession(far.device, nullptr, &fn, &ch, nullptr, &service);
    service->funcOut.json = AnswerJSON;
    auto work = [&](u64 now) {
        near.Work(now);
        far.Work(now);
    };
    // The connection is brought up before the timed loop, so its cost does not fall on the first
    // message.
    Drive(&clock, &pair, work, [&] { return near.link.state == DataLink_State_Connected && pair.Connected(); });

    // One body serves all iterations and is released after the loop.
    json_t* body = json_pack("{s:s,s:i}", "point", "temperature", "n", 1);
    long answers = 0;
    long sent = 0;
    u64 blocks = 0, copies = 0, copiedBytes = 0;
    for (auto _ : state) {
        ComMessage* m = nullptr;
        // Read before the message is created, so creating it counts too. Both stacks live in this
        // process, so the differences cover the request and the answer on either side.
        const u64 blocks0 = Blocks(), copies0 = g_copies, bytes0 = g_copiedBytes;
        if (wComSession_CreateJSONMessage(caller, nullptr, ComMessage_Type_Request, "Read", body, &m) != 0) {
            state.SkipWithError("create failed");
            break;
        }
        wComSession_SendMessage(caller, m, 3000, 3, CountAnswer, &answers);
        sent++;
        // The next request waits for this answer. Only one is under way at a time, and the rate
        // reflects the length of a round trip.
        if (!Drive(&clock, &pair, work, [&] { return answers == sent; })) {
            state.SkipWithError("answer lost");
            break;
        }
        blocks += Blocks() - blocks0;
        copies += g_copies - copies0;
        copiedBytes += g_copiedBytes - bytes0;
    }
    // Avoids a division by zero when the very first message could not be created.
    const double n = static_cast<double>(sent > 0 ? sent : 1);
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(answers), benchmark::Counter::kIsRate);
    if (kCountsBlocks) state.counters["allocs/msg"] = static_cast<double>(blocks) / n;
    state.counters["copies/msg"] = static_cast<double>(copies) / n;
    state.counters["copiedB/msg"] = static_cast<double>(copiedBytes) / n;
    json_decref(body);
    wComDevice_DestroySession(far.device, service);
    wComDevice_DestroySession(device, caller);
    far.Stop();
    near.Close();
    pair.Close();
    SystemClock_SetSource(nullptr);
}
BENCHMARK(BM_SessionThroughBridgeOverTcp)->Unit(benchmark::kMicrosecond);

void BM_SegmentedTransferOverTcp(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::vector<u8> body = PatternBytes(size);
    SystemClockManual clock{1700000000000ull, 10000, 0};
    LinkPair pair;
    if (!OpenLoopback(state, &clock, &pair)) return;
    LinkStack a, b;
    a.Start(pair.Carrier(true), "UUID(11111111-1111-4111-8111-111111111111)", nullptr);
    b.Start(pair.Carrier(false), "UUID(22222222-2222-4222-8222-222222222222)", nullptr);
    Taker taker;
    taker.device = b.device;
    // The taker is hooked directly into the receiving device, so each body that arrives can be
    // checked in the loop.
    b.device->funcOut = {nullptr, &taker, nullptr, Taker::Received, nullptr};
    auto work = [&](u64 now) {
        a.Work(now);
        b.Work(now);
    };
    Drive(&clock, &pair, work, [&] {
        return a.link.state == DataLink_State_Connected && b.link.state == DataLink_State_Connected &&
               pair.Connected();
    });
    for (auto _ : state) {
        // A new log for each transfer, so the REMOVED event of an earlier one cannot end the wait
        // early.
        EventLog log;
        ComMessage* m = nullptr;
        wComDevice_CreateMessage(a.device, ComMessage_Type_UnAck, static_cast<int>(size), &m);
        m->dst = b.device->ownID;
        Buffer_AddBuffer(&m->buffer, body.data(), static_cast<u32>(size));
        ComMessage_SetCallback(m, EventLog::Callback, &log);
        wComDevice_SendMessage(a.device, m, 4000, 4);
        // The end at the sender is not enough: exactly one message of the full size must have
        // arrived as well. The order of the tests matters, because seen[0] may be read only when
        // there is an element.
        if (!Drive(&clock, &pair, work, [&] { return log.Has(ComMessage_Event_REMOVED); }) ||
            taker.seen.size() != 1 || taker.seen[0].body.size() != size) {
            state.SkipWithError("transfer did not end whole");
            break;
        }
        // Without this the next transfer would find two messages and be taken as failed.
        taker.seen.clear();
    }
    // Counts only the bytes of the body, so headers and acknowledgements show up as a lower rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    a.Stop();
    b.Stop();
    pair.Close();
    SystemClock_SetSource(nullptr);
}
BENCHMARK(BM_SegmentedTransferOverTcp)->Arg(10 * 1024)->Arg(100 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
