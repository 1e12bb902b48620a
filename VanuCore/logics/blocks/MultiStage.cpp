// 610 MultiStage: steps through eight timed stages with a gap between them; Pause
// and Inhibit hold the time, ForceStage shows one stage, NextStage ends the current one.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/ActuatorBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Zero has a meaning in three of the time fields: nextSwitch 0 is a sequence not yet started,
// gapEnd 0 is no gap running, and pausedRemainder 0 is no remaining time captured. stageTime holds
// the constants until a connected stageTimeIn overwrites them.
struct MultiStage {
    LogicsBlock* block;
    u8* enabled;
    u8* pause;
    u8* nextStage;
    u8* inhibit;
    double* forceStage;
    double* stageTimeIn[8];
    u8 active;
    double currentStage;
    double timeToNext;
    u8 stage[8];
    double delay;
    double stageTime[8];
    i32 index;          // -1 none
    double nextSwitch;  // monotonic s
    double gapEnd;
    double pausedRemainder;
    u8 nextStageEdge;
};

void ClearStages(MultiStage* m) { memset(m->stage, 0, sizeof(m->stage)); }

// LogicsPin_StageNumber gives 1 to 8 for a match and 0 otherwise, also for a null name, so the
// index after subtracting 1 stays inside the array.
int Logics_MultiStage_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* m = static_cast<MultiStage*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Active")) *out = &m->active;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "CurrentStage")) *out = &m->currentStage;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToNext")) *out = &m->timeToNext;
    else if (kind != nullptr && strcmp(kind, LogicsPinKind_BOOL) == 0 && LogicsPin_StageNumber(name, "Stage", "") > 0)
        *out = &m->stage[LogicsPin_StageNumber(name, "Stage", "") - 1];
    else return 0;
    return 1;
}

int Logics_MultiStage_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* m = static_cast<MultiStage*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Enabled")) *out = reinterpret_cast<void**>(&m->enabled);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Pause")) *out = reinterpret_cast<void**>(&m->pause);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "NextStage")) *out = reinterpret_cast<void**>(&m->nextStage);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Inhibit")) *out = reinterpret_cast<void**>(&m->inhibit);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "ForceStage")) *out = reinterpret_cast<void**>(&m->forceStage);
    else if (kind != nullptr && strcmp(kind, LogicsPinKind_DEC) == 0 && LogicsPin_StageNumber(name, "Stage", "Time") > 0)
        *out = reinterpret_cast<void**>(&m->stageTimeIn[LogicsPin_StageNumber(name, "Stage", "Time") - 1]);
    else return 0;
    return 1;
}

// Finds the next stage with a non-zero time, wrapping after the eighth. From index 2 with times 3
// and 4 at zero, the search starts at 3 and settles on 5, which is stage 6. If only the current
// stage has a time, the eighth step comes back to it.
void ChooseNext(MultiStage* m, double now) {
    m->gapEnd = 0;
    // Must be read before index is set to -1 below. An index of -1 from an earlier search gives 0,
    // so the search restarts at the first stage.
    const int first = m->nextSwitch == 0 ? 0 : (m->index + 1) % 8;
    m->index = -1;
    for (int k = 0; k < 8; k++) {
        const int i = (first + k) % 8;
        if (m->stageTime[i] != 0) {
            m->index = i;
            break;
        }
    }
    // With all times zero no stage is chosen, and the one second makes Work search again a second
    // later. A negative time is not zero, so its stage is chosen and runs for one second.
    double t = m->index >= 0 ? m->stageTime[m->index] : 1.0;
    // A time that is not a number of seconds counts as one second.
    if (!(t >= 0) || !std::isfinite(t)) t = 1.0;
    m->nextSwitch = now + t;
}

void Logics_MultiStage_Work(void* p, double now, int) {
    auto* m = static_cast<MultiStage*>(p);
    // An unconnected Enabled counts as enabled. Setting nextSwitch to 0 makes the sequence begin
    // again at the first stage, without a gap, once it is enabled.
    if (m->enabled != nullptr && *m->enabled != 1) {
        m->active = 0;
        m->currentStage = 0;
        m->timeToNext = 0;
        ClearStages(m);
        m->nextSwitch = 0;
        m->index = 0;
        return;
    }
    const bool held = LogicsPin_IsOne(m->inhibit);
    const bool paused = LogicsPin_IsOne(m->pause);
    // The first held pass captures the time left, and later ones push nextSwitch ahead by it. With
    // nextSwitch 100 at time 94 the remainder is 6; at 97 nextSwitch becomes 103, so the stage
    // still has 6 s.
    if (held || paused) {
        if (m->pausedRemainder != 0) m->nextSwitch = now + m->pausedRemainder;
        else m->pausedRemainder = m->nextSwitch - now;
    } else {
        // Cleared so that the next hold captures a fresh remainder.
        m->pausedRemainder = 0;
    }
    for (int i = 0; i < 8; i++)
        if (m->stageTimeIn[i] != nullptr) m->stageTime[i] = *m->stageTimeIn[i];
    // NaN fails both range tests and leaves the sequence in charge. The return comes before the
    // switching step, so index is kept and the sequence goes on from it when the force ends. A
    // value such as 2.5 passes the range test but equals no stage number, so no stage is lit.
    if (m->forceStage != nullptr && *m->forceStage >= 1.0 && *m->forceStage <= 8.0) {
        for (int i = 0; i < 8; i++) m->stage[i] = (i + 1) == *m->forceStage ? 1 : 0;
        m->currentStage = *m->forceStage;
        m->timeToNext = 0;
        return;
    }
    // Only a change to 1 acts; a held 1 does not skip further stages. Moving nextSwitch to now
    // lets the test below end the stage in this same pass.
    if (m->nextStage != nullptr) {
        if (*m->nextStage != 1) {
            m->nextStageEdge = 0;
        } else if (!m->nextStageEdge) {
            m->nextStageEdge = 1;
            m->nextSwitch = now;
        }
    }
    // A stage that ends at 100 with a delay of 1 sets gapEnd to 101 and darkens the outputs;
    // passes before 101 do nothing, and the first at or after it chooses the next stage, which
    // clears gapEnd. On the very first pass nextSwitch is 0, so a stage is chosen at once.
    if (now >= m->nextSwitch) {
        if (m->nextSwitch > 0 && m->delay > 0 && m->gapEnd == 0) {
            m->gapEnd = now + m->delay;
            ClearStages(m);
        } else if (!(m->nextSwitch != 0 && m->delay != 0 && now < m->gapEnd)) {
            ChooseNext(m, now);
        }
    }
    // The delay is added because the next stage lights only after the gap: 6 s left with a delay
    // of 1 shows 7. Inside the gap nextSwitch is past, so 0.4 s into it shows 0.6.
    if (m->index < 0) {
        m->currentStage = 0;
        m->timeToNext = 0;
    } else {
        m->currentStage = m->index + 1;
        m->timeToNext = (m->nextSwitch - now) + m->delay;
    }
    // Unlike Pause, Inhibit also darkens the outputs. It must return before the step below, which
    // would light the stage again; index is kept for the release.
    if (held) {
        m->active = 0;
        m->currentStage = 0;
        ClearStages(m);
        return;
    }
    // During a gap the stages stay cleared and Active keeps its earlier value.
    if (m->gapEnd == 0) {
        for (int i = 0; i < 8; i++) m->stage[i] = i == m->index ? 1 : 0;
        m->active = 1;
    }
}

void Logics_MultiStage_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

// Reads the number between prefix and suffix: "Stage3Time" gives 3, while "Stage12" gives 0 as out
// of range. The length test ensures at least one character between them and keeps the suffix
// pointer inside the name. The test for a value above 8 stops long digit strings before they could
// overflow.
int LogicsPin_StageNumber(const char* name, const char* prefix, const char* suffix) {
    if (name == nullptr) return 0;
    const size_t np = strlen(prefix), ns = strlen(suffix), n = strlen(name);
    if (n <= np + ns || strncmp(name, prefix, np) != 0 || strcmp(name + n - ns, suffix) != 0) return 0;
    int value = 0;
    for (size_t i = np; i < n - ns; i++) {
        if (name[i] < '0' || name[i] > '9' || value > 8) return 0;
        value = value * 10 + (name[i] - '0');
    }
    return value >= 1 && value <= 8 ? value : 0;
}

int Logics_MultiStage_Initialize(LogicsBlock* block, void** instance) {
    auto* m = static_cast<MultiStage*>(WAllocator_Alloc(sizeof(MultiStage)));
    if (m == nullptr) return -1;
    *m = {};
    m->block = block;
    block->ops = {Logics_MultiStage_GetOutputPtr, Logics_MultiStage_GetInputPtr, Logics_MultiStage_Work,
                  Logics_MultiStage_Dispose};
    // The defaults of 1 s for the gap and 10 s for each stage are set before the constants are
    // read into the same fields.
    m->delay = 1.0;
    LogicsBlock_GetConstant_WLDEC(block, "Delay", &m->delay);
    for (int i = 0; i < 8; i++) {
        m->stageTime[i] = 10.0;
        // The longest name, "Stage8Time", needs 11 bytes with its terminator.
        char name[16];
        snprintf(name, sizeof(name), "Stage%iTime", i + 1);
        LogicsBlock_GetConstant_WLDEC(block, name, &m->stageTime[i]);
    }
    *instance = m;
    return 0;
}
