// 1304 MoldRisk: accumulates a mould-risk figure over time and switches its alarm
// output by a threshold with hysteresis. The risk rate is not modelled yet (0), and
// the accumulation divides elapsed seconds by 1000.
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/AlarmBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// The pointers are null while a pin is unconnected; the fields ending in Value hold the constant
// or the last number read from the pin. accumulated is the running sum, and cumulative is its copy
// for the output pin.
struct MoldRisk {
    LogicsBlock* block;
    double* temperature;
    double* humidity;
    double* speed;
    double* trigThreshold;
    double* trigHysteresis;
    double* tempThreshold;
    double* humidThreshold;
    u8* reset;
    u8 alarm;
    double risk;
    double cumulative;
    double speedValue;
    double trigThresholdValue;
    double trigHysteresisValue;
    double tempThresholdValue;
    double humidThresholdValue;
    double accumulated;
    double lastSample;  // monotonic s; 0 for none
};

// A BOOL request gets the alarm whatever its name, as long as a name is given; the two DEC outputs
// are matched by name.
int Logics_MoldRisk_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* m = static_cast<MoldRisk*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Risk")) *out = &m->risk;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Cumulative")) *out = &m->cumulative;
    else if (kind != nullptr && name != nullptr && strcmp(kind, LogicsPinKind_BOOL) == 0) *out = &m->alarm;
    else return 0;
    return 1;
}

int Logics_MoldRisk_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* m = static_cast<MoldRisk*>(p);
    // The table holds addresses of this instance's own fields, so it is built anew on each call
    // and cannot be made static.
    struct Pin {
        const char* name;
        double** slot;
    } pins[] = {{"Temperature", &m->temperature},     {"Humidity", &m->humidity},
                {"Speed", &m->speed},                 {"TrigThreshold", &m->trigThreshold},
                {"TrigHysteresis", &m->trigHysteresis}, {"TempThreshold", &m->tempThreshold},
                {"HumidThreshold", &m->humidThreshold}};
    for (const Pin& pin : pins) {
        if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, pin.name)) {
            *out = reinterpret_cast<void**>(pin.slot);
            return 1;
        }
    }
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Reset")) return 0;
    *out = reinterpret_cast<void**>(&m->reset);
    return 1;
}

void Logics_MoldRisk_Work(void* p, double nowS, int) {
    auto* m = static_cast<MoldRisk*>(p);
    // Both sensors must be connected. Setting lastSample to 0 makes the next working pass start
    // the timing afresh, so the time spent here is not counted as elapsed.
    if (m->temperature == nullptr || m->humidity == nullptr || LogicsPin_IsOne(m->reset)) {
        m->alarm = 0;
        m->risk = 0;
        m->cumulative = 0;
        m->lastSample = 0;
        return;
    }
    // The first pass has no earlier sample to measure from, so it only notes the time; without
    // this the whole monotonic time would count as one interval.
    if (m->lastSample == 0) {
        m->lastSample = nowS;
        return;
    }
    // Connected inputs overwrite the held values, so a pin that is disconnected later leaves its
    // last number in force, not the configured constant.
    if (m->speed != nullptr) m->speedValue = *m->speed;
    if (m->trigThreshold != nullptr) m->trigThresholdValue = *m->trigThreshold;
    if (m->trigHysteresis != nullptr) m->trigHysteresisValue = *m->trigHysteresis;
    if (m->tempThreshold != nullptr) m->tempThresholdValue = *m->tempThreshold;
    if (m->humidThreshold != nullptr) m->humidThresholdValue = *m->humidThreshold;
    m->risk = 0;
    const double rate = Logics_MoldRisk_CalculateRisk(*m->temperature, *m->humidity, m->tempThresholdValue,
                                                      m->humidThresholdValue);
    // With 10 s since the last sample and speed 1, the rate is weighted by 10 / 1000 = 0.01.
    m->accumulated += ((nowS - m->lastSample) / 1000.0) * rate * m->speedValue;
    // Both comparisons are strict, and between the two levels the alarm keeps its state. With
    // threshold 5 and hysteresis 1 it switches on above 5 and off below 4; exactly 5 or exactly 4
    // changes nothing. The test of the present state makes each change log once.
    if (m->accumulated > m->trigThresholdValue) {
        if (!m->alarm) {
            m->alarm = 1;
            wrintf("ALARM ON: %2.2lf\r\n", m->accumulated);
        }
    } else if (m->accumulated < m->trigThresholdValue - m->trigHysteresisValue && m->alarm) {
        m->alarm = 0;
        wrintf("ALARM OFF: %2.2lf\r\n", m->accumulated);
    }
    // Moved on only after the sum has used the old value, so each interval is counted once.
    m->lastSample = nowS;
    m->cumulative = m->accumulated;
}

void Logics_MoldRisk_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

// The result is 0 for all arguments, so with a finite speed the sum stays at its starting 0. The
// alarm then depends on the threshold alone: 0 is not above a threshold of 0, but it is above one
// of -1.
double Logics_MoldRisk_CalculateRisk(double, double, double, double) { return 0.0; }

int Logics_MoldRisk_Initialize(LogicsBlock* block, void** instance) {
    auto* m = static_cast<MoldRisk*>(WAllocator_Calloc(sizeof(MoldRisk)));
    if (m == nullptr) return -1;
    m->block = block;
    // The defaults go in before the constants are read, since those reads write to the same
    // fields. The trigger threshold and hysteresis have no line here and start from the zeroed
    // memory.
    m->speedValue = 1.0;
    m->tempThresholdValue = 20.0;
    m->humidThresholdValue = 60.0;
    block->ops = {Logics_MoldRisk_GetOutputPtr, Logics_MoldRisk_GetInputPtr, Logics_MoldRisk_Work,
                  Logics_MoldRisk_Dispose};
    LogicsBlock_GetConstant_WLDEC(block, "Speed", &m->speedValue);
    LogicsBlock_GetConstant_WLDEC(block, "TrigThreshold", &m->trigThresholdValue);
    LogicsBlock_GetConstant_WLDEC(block, "TrigHysteresis", &m->trigHysteresisValue);
    LogicsBlock_GetConstant_WLDEC(block, "TempThreshold", &m->tempThresholdValue);
    LogicsBlock_GetConstant_WLDEC(block, "HumidThreshold", &m->humidThresholdValue);
    *instance = m;
    return 0;
}
