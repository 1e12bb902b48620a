// 1003 PIDRegulator: a PID controller on the PID2 core. Inputs replace the held set point,
// tuning and limits; values the core would refuse (not finite, a P band or sample time
// not above 0) leave the held ones. A non-finite Temperature or set point skips the
// computation, so the output holds.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/PID2.h"
#include "VanuCore/logics/blocks/RegulatorBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"

namespace {

// The PID2 record holds pointers to processValue, controllerOutput and setPoint in this same
// record, so an instance must not be moved or copied once initialized. The plain fields such as
// lowLimit and proportional mirror what the core has accepted.
struct PIDRegulator {
    LogicsBlock* block;
    double* temperature;
    double* setPointInput;
    double* proportionalInput;
    double* integralInput;
    double* derivativeInput;
    double* lowLimitInput;
    double* highLimitInput;
    u8* pilot;
    double* position;
    double output;
    double undamped;
    double raw;
    double error;
    u8 integralActive;
    double setPoint, proportional, integral, derivative, lowLimit, highLimit, integrErrLimit, offset, sampleTime,
        deadZone, damping;
    u32 direction;
    double processValue;
    double controllerOutput;
    u8 computedOnce;
    PID2 pid;
    double damped;
    double lastDampingTime;
    double dampingRate;  // per second
    double refusedLow, refusedHigh;  // the last limit pair PID2_limits refused
};

// Only NaN becomes 0; an infinity passes through.
double Clean(double v) { return std::isnan(v) ? 0.0 : v; }

int Logics_PIDRegulator_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* x = static_cast<PIDRegulator*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) *out = &x->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Undamped")) *out = &x->undamped;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Raw")) *out = &x->raw;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Error")) *out = &x->error;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "IntegralActive")) *out = &x->integralActive;
    else return 0;
    return 1;
}

int Logics_PIDRegulator_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* x = static_cast<PIDRegulator*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Pilot")) {
        *out = reinterpret_cast<void**>(&x->pilot);
        return 1;
    }
    // Pilot is the one BOOL input, so after this check the loop needs to compare names only.
    if (kind == nullptr || name == nullptr || strcmp(kind, LogicsPinKind_DEC) != 0) return 0;
    struct Pin {
        const char* name;
        double** slot;
    } pins[] = {{"Temperature", &x->temperature},   {"SetPoint", &x->setPointInput},
                {"Proportional", &x->proportionalInput}, {"Integral", &x->integralInput},
                {"Derivative", &x->derivativeInput}, {"LowLimit", &x->lowLimitInput},
                {"HighLimit", &x->highLimitInput},   {"Position", &x->position}};
    for (const Pin& pin : pins) {
        if (strcmp(name, pin.name) == 0) {
            *out = reinterpret_cast<void**>(pin.slot);
            return 1;
        }
    }
    return 0;
}

// Connected, finite and different from the held value: taken, and true returned.
bool Take(const double* input, double* held) {
    if (input == nullptr || !std::isfinite(*input) || *input == *held) return false;
    *held = *input;
    return true;
}

// An input within its range, else the held value.
double Tuning(const double* input, double held, bool zeroAllowed) {
    // A P band input of 0 or -5 gives the held value; an integral input of 0 is accepted, since it
    // turns that term off.
    if (input == nullptr || !std::isfinite(*input)) return held;
    return *input > 0 || (zeroAllowed && *input == 0) ? *input : held;
}

// Each input falls back on its own, so a bad P band does not block a new integral time. The held
// values change only after the core has accepted them; otherwise the comparison with them would
// hide a difference from the core.
void Tune(PIDRegulator* x) {
    const double pBand = Tuning(x->proportionalInput, x->proportional, false);
    const double integral = Tuning(x->integralInput, x->integral, true);
    const double derivative = Tuning(x->derivativeInput, x->derivative, true);
    if (pBand == x->proportional && integral == x->integral && derivative == x->derivative) return;
    if (PID2_tune(&x->pid, pBand, integral, derivative) != 0) return;
    x->proportional = pBand;
    x->integral = integral;
    x->derivative = derivative;
}

// A refused pair (low not below high) is tried, and logged, once until an input changes.
void Limit(PIDRegulator* x) {
    // Works on copies so that a refused pair leaves the held limits alone. With 0 to 100 held, a
    // LowLimit input of 120 makes the pair 120 and 100, which is refused; when HighLimit then
    // becomes 150 the pair is new and is accepted.
    double low = x->lowLimit, high = x->highLimit;
    const bool lowChanged = Take(x->lowLimitInput, &low);
    // Taken in its own statement because joining both calls with || would skip this one whenever
    // the low limit had changed.
    const bool highChanged = Take(x->highLimitInput, &high);
    const bool changed = lowChanged || highChanged;
    if (!changed || (low == x->refusedLow && high == x->refusedHigh)) return;
    if (PID2_limits(&x->pid, low, high) != 0) {
        x->refusedLow = low;
        x->refusedHigh = high;
        return;
    }
    x->lowLimit = low;
    x->highLimit = high;
}

// Moves damped towards the controller output by at most dampingRate per second. At rate 1, from 40
// towards 60 after 2 s, it reaches 42; fmin and fmax stop it at the target.
void Damp(PIDRegulator* x, double t) {
    // The first call has no earlier time, so it moves nothing.
    const double dt = x->lastDampingTime > 0 ? t - x->lastDampingTime : 0;
    x->lastDampingTime = t;
    // The limits may have changed since the last pass, and damped must obey them at once instead
    // of drifting into range.
    if (x->damped < x->lowLimit) x->damped = x->lowLimit;
    else if (x->damped > x->highLimit) x->damped = x->highLimit;
    const double target = x->controllerOutput;
    if (target > x->damped) x->damped = std::fmin(target, x->damped + dt * x->dampingRate);
    else if (target < x->damped) x->damped = std::fmax(target, x->damped - dt * x->dampingRate);
    // Cut, not rounded, to two decimals: 42.119 becomes 42.11. damped keeps full precision, so
    // steps smaller than 0.01 still add up over the passes.
    x->output = std::trunc(x->damped * 100.0) / 100.0;
}

void Logics_PIDRegulator_Work(void* p, double t, int) {
    auto* x = static_cast<PIDRegulator*>(p);
    // The core is not run here, so its integral and last output stay as they were for when
    // Temperature is connected.
    if (x->temperature == nullptr) {
        x->output = 0;
        x->error = 0;
    } else {
        x->processValue = *x->temperature;
        if (x->setPointInput != nullptr) {
            // A non-finite set point input keeps the held number, but usable below still turns
            // false, so no computation uses it.
            if (std::isfinite(*x->setPointInput)) x->setPoint = *x->setPointInput;
        }
        const bool usable = std::isfinite(x->processValue) &&
                            (x->setPointInput == nullptr || std::isfinite(*x->setPointInput));
        // Limits and tuning come before the computation because the gain depends on both.
        Limit(x);
        Tune(x);
        // Pilot alone is not enough: without a connected Position the controller stays automatic.
        const bool manual = x->pilot != nullptr && x->position != nullptr && *x->pilot == 1;
        if (manual) {
            // Writes controllerOutput through the core's pointer, clamped to the limits. Repeating
            // it on each pass keeps the integral matched to the current error, so the return to
            // automatic starts near this output. A non-finite Position is refused and the output
            // holds.
            PID2_setOutput(&x->pid, *x->position);
        } else if (usable && !x->computedOnce) {
            // The first usable pass computes at once, regardless of dead zone and sample time, so
            // the output does not wait for a full interval. The core notes the time, from which
            // the next interval runs.
            PID2_compute(&x->pid, t);
            x->computedOnce = 1;
        } else if (usable && std::fabs(x->processValue - x->setPoint) > x->deadZone &&
                   PID2_need_compute(&x->pid, t) == 1) {
            // Inside the dead zone the core is not even asked for its timing, so output and
            // integral stand still. With a dead zone of 2 and set point 20, values from 18 to 22
            // cause no computation.
            PID2_compute(&x->pid, t);
        }
        x->integralActive = x->pid.integralActive;
        x->undamped = x->controllerOutput;
        if (manual) {
            x->output = x->controllerOutput;
            // Lets damping continue from the manual output after the release, not from an older
            // damped value.
            x->damped = x->controllerOutput;
        } else if (x->damping <= 0) {
            x->output = x->controllerOutput;
        } else {
            Damp(x, t);
        }
        x->error = x->processValue - x->setPoint;
    }
    // Runs on both paths, since an unconnected Temperature also ends here.
    x->output = Clean(x->output);
    x->undamped = Clean(x->undamped);
    x->raw = Clean(x->pid.raw);
}

void Logics_PIDRegulator_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_PIDRegulator_Initialize(LogicsBlock* block, void** instance) {
    auto* x = static_cast<PIDRegulator*>(WAllocator_Alloc(sizeof(PIDRegulator)));
    if (x == nullptr) return -1;
    // Clears the pointers, so that all pins count as unconnected, and sets lastDampingTime to 0,
    // which Damp takes as no earlier call.
    memset(x, 0, sizeof(PIDRegulator));
    x->block = block;
    x->setPoint = LogicsBlock_ConstantOr(block, "SetPoint", 20);
    x->proportional = LogicsBlock_ConstantOr(block, "Proportional", 1);
    // Corrected before the core sees it: PID2_tune would refuse it, and the held value would then
    // differ from the one in use.
    if (x->proportional <= 0) x->proportional = 1;
    x->integral = LogicsBlock_ConstantOr(block, "Integral", 1200);
    if (x->integral < 0) x->integral = 1200;
    // 0 is a PI controller; a negative gain is not a derivative.
    x->derivative = LogicsBlock_ConstantOr(block, "Derivative", 1);
    if (x->derivative < 0) x->derivative = 1;
    x->lowLimit = LogicsBlock_ConstantOr(block, "LowLimit", 0);
    x->highLimit = LogicsBlock_ConstantOr(block, "HighLimit", 100);
    x->integrErrLimit = LogicsBlock_ConstantOr(block, "IntegrErrLimit", 0);
    x->offset = LogicsBlock_ConstantOr(block, "Offset", 0);
    x->sampleTime = LogicsBlock_ConstantOr(block, "SampleTime", 1);
    x->deadZone = LogicsBlock_ConstantOr(block, "DeadZone", 0);
    x->damping = LogicsBlock_ConstantOr(block, "Damping", 100);
    // Read but not applied: the core always runs direct-acting.
    x->direction = LogicsBlock_ConstantWhole(block, "Direction", 0);
    // Needs setPoint and the tuning already filled in. controllerOutput is still 0 from the
    // clearing, and PID2_limits inside this call reads it.
    PID2_init(&x->pid, &x->processValue, &x->controllerOutput, &x->setPoint, x->proportional, x->integral,
              x->derivative, x->integrErrLimit, x->offset);
    // A refused pair such as 50 and 50 leaves the core at the 0 to 100 set by PID2_init, and the
    // held limits take those over so that both agree.
    if (PID2_limits(&x->pid, x->lowLimit, x->highLimit) != 0) {
        x->lowLimit = x->pid.min;
        x->highLimit = x->pid.max;
    }
    if (PID2_setsampletime(&x->pid, x->sampleTime) != 0) x->sampleTime = x->pid.sampleTime;
    // NaN equals nothing, so the first changed pair is always tried.
    x->refusedLow = x->refusedHigh = std::nan("");
    x->dampingRate = 1;
    // Damping is the number of seconds for the full range: 0 to 100 with damping 50 gives 2 per
    // second. The rate is fixed here, so limits changed later by inputs do not alter it.
    if (x->damping > 0 && x->highLimit != x->lowLimit) x->dampingRate = std::fabs(x->highLimit - x->lowLimit) / x->damping;
    block->ops = {Logics_PIDRegulator_GetOutputPtr, Logics_PIDRegulator_GetInputPtr, Logics_PIDRegulator_Work,
                  Logics_PIDRegulator_Dispose};
    *instance = x;
    return 0;
}
