// Segmented transfers between two devices in memory (network layer included):
// bytes per second of the large body, for a few body sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComTransport.h"
#include "tests/com/TransportPair.h"

namespace {

// Each iteration sends one body from device a to device b and steps the pair until the sender's
// log shows REMOVED. No socket is involved, so the rate reflects the cost of the stack itself.
void BM_SegmentedTransfer(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::vector<u8> body = PatternBytes(size);
    TransportPair pair;
    pair.Open();
    for (auto _ : state) {
        // Starts empty for each transfer, so only this message's REMOVED event can end the run.
        EventLog log;
        ComMessage* m = nullptr;
        wComDevice_CreateMessage(pair.a.device, ComMessage_Type_UnAck, static_cast<int>(size), &m);
        m->dst = pair.b.device->ownID;
        Buffer_AddBuffer(&m->buffer, body.data(), static_cast<u32>(size));
        ComMessage_SetCallback(m, EventLog::Callback, &log);
        wComDevice_SendMessage(pair.a.device, m, 4000, 4);
        // The limit of 100000 stops a transfer that makes no progress; the benchmark then reports
        // an error.
        const bool done = pair.Run(100000, [&] { return log.Has(ComMessage_Event_REMOVED); });
        if (!done) {
            state.SkipWithError("transfer did not end");
            break;
        }
        // Drops the received bodies, which would otherwise pile up with every iteration.
        pair.b.taker.seen.clear();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    pair.Close();
}
BENCHMARK(BM_SegmentedTransfer)->Arg(2 * 1024)->Arg(10 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024);

}  // namespace
