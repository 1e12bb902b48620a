// 713 SineWave: Offset + Amplitude × sin of a phase running at Frequency cycles per
// second; Sync restarts the phase, Pause holds it.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/BlockConstants.h"
#include "VanuCore/logics/blocks/CounterBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Work accumulates the phase from the time elapsed since the previous pass, so a changed frequency
// bends the wave from its current phase instead of making it jump. Enable, Sync and Pause are
// handled in that order before the wave is computed, and each can alter the phase or the time
// reference the calculation uses. Output and Phase are exposed directly from the instance.
struct SineWave {
    LogicsBlock* block;
    u8* enable;
    u8* sync;
    u8* pause;
    double* frequencyIn;
    double* amplitudeIn;
    double* offsetIn;
    double output;
    double phase;  // degrees
    double frequency;
    double amplitude;
    double offset;
    double lastTime;  // monotonic s, 0 before the first pass
    u8 syncEdge;
};

int Logics_SineWave_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* s = static_cast<SineWave*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) *out = &s->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Phase")) *out = &s->phase;
    else return 0;
    return 1;
}

int Logics_SineWave_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<SineWave*>(p);
    void* slot = nullptr;
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Enable")) slot = &s->enable;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Sync")) slot = &s->sync;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Pause")) slot = &s->pause;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Frequency")) slot = &s->frequencyIn;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Amplitude")) slot = &s->amplitudeIn;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Offset")) slot = &s->offsetIn;
    else return 0;
    *out = static_cast<void**>(slot);
    return 1;
}

void Logics_SineWave_Work(void* p, double t, int) {
    auto* s = static_cast<SineWave*>(p);
    if (s->enable != nullptr && *s->enable == 0) {
        // A disabled block outputs 0, not Offset, and Sync and Pause are not looked at.
        s->output = 0;
        s->phase = 0;
        return;
    }
    if (s->sync != nullptr) {
        // syncEdge makes the restart happen once per rising edge: it is set when Sync becomes 1
        // and cleared when Sync is back at 0, so a Sync held at 1 lets the wave run on.
        if (s->syncEdge) {
            if (*s->sync == 0) s->syncEdge = 0;
        } else if (*s->sync == 1) {
            s->lastTime = t;
            s->phase = 0;
            s->syncEdge = 1;
        }
    }
    if (LogicsPin_IsOne(s->pause)) {
        // Moving the time reference along keeps the paused time out of the phase when the wave
        // resumes.
        s->lastTime = t;
        return;
    }
    const double frequency = LogicsPin_Held(s->frequencyIn, &s->frequency);
    const double amplitude = LogicsPin_Held(s->amplitudeIn, &s->amplitude);
    const double offset = LogicsPin_Held(s->offsetIn, &s->offset);
    if (s->lastTime == 0) {
        // The first pass takes the start of the current second as its reference and produces no
        // output. Starting at t = 12.7, a pass at 12.8 with 1 cycle per second gives 0.8 * 360 =
        // 288 degrees. Below t = 1 the floor is 0, so the next pass comes here again.
        s->lastTime = std::floor(t);
        return;
    }
    // A frequency of 0.25 over one second adds 90 degrees, where the output is amplitude + offset.
    // fmod keeps the sign, so a negative frequency gives phases from 0 down towards -360.
    s->phase = std::fmod(s->phase + 360 * frequency * (t - s->lastTime), 360);
    s->output = std::sin(s->phase * M_PI / 180) * amplitude + offset;
    s->lastTime = t;
}

void Logics_SineWave_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_SineWave_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<SineWave*>(WAllocator_Alloc(sizeof(SineWave)));
    if (s == nullptr) return -1;
    memset(s, 0, sizeof(SineWave));
    s->block = block;
    s->frequency = LogicsBlock_ConstantOr(block, "Frequency", 1);
    s->amplitude = LogicsBlock_ConstantOr(block, "Amplitude", 1);
    // With the defaults the wave swings between 0 and 2.
    s->offset = LogicsBlock_ConstantOr(block, "Offset", 1);
    block->ops = {Logics_SineWave_GetOutputPtr, Logics_SineWave_GetInputPtr, Logics_SineWave_Work,
                  Logics_SineWave_Dispose};
    *instance = s;
    return 0;
}
