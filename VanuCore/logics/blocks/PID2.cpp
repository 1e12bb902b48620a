/*
 * Turns the error between set point and process value into an output: the sum of proportional,
 * integral and derivative terms and an offset, clamped to the limits. PID2_init must come first,
 * since the other functions read or write through the pointers or settings it stores. The user
 * then asks PID2_need_compute whether a sample time has passed and calls PID2_compute, which
 * restarts that interval. The integral and the last errors carry over between calls, and
 * PID2_setOutput rewrites the integral so that automatic control continues from a given output.
 */
#include "VanuCore/logics/blocks/PID2.h"

#include <cmath>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/core/wrintf.h"

namespace {

// With set point 20 and process value 18 the error is 2, or -2 when reversed.
double Error(const PID2* pid) {
    const double e = *pid->setpoint - *pid->input;
    return pid->direction == 1 ? -e : e;
}

// Limits 0 to 100 with a P band of 4 give 25 output units per unit of error, so changing the
// limits also changes the gain. The band is kept above 0 by PID2_tune.
double Gain(const PID2* pid) { return (pid->max - pid->min) / pid->pBand; }

}  // namespace

int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double pBand, double integralTime,
              double derivative, double integralErrLimit, double offset) {
    *pid = PID2{};
    pid->sampleTime = 1;
    pid->integralErrLimit = std::isfinite(integralErrLimit) ? integralErrLimit : 0;
    pid->offset = std::isfinite(offset) ? offset : 0;
    pid->input = input;
    pid->output = output;
    pid->setpoint = setpoint;
    pid->max = 100;  // PID2_limits below logs and clamps the output
    // Keeps Gain from dividing by zero if PID2_tune refuses the arguments; the integral time and
    // derivative then stay 0, and this function still returns 0.
    pid->pBand = 1;
    PID2_limits(pid, 0, 100);
    PID2_direction(pid, 0);
    PID2_tune(pid, pBand, integralTime, derivative);
    return 0;
}

int PID2_need_compute(PID2* pid, double now) {
    if (pid->lastComputeTime == 0) {
        pid->lastComputeTime = now;
        return 0;
    }
    // Stays 1 on repeated calls until PID2_compute stores a new time.
    return now - pid->lastComputeTime >= pid->sampleTime ? 1 : 0;
}

int PID2_compute(PID2* pid, double now) {
    if (!std::isfinite(*pid->input) || !std::isfinite(*pid->setpoint)) return 0;
    const double e = Error(pid);
    const double k = Gain(pid);
    const double p = k * e;
    // Divides by the nominal sample time, not by the time really elapsed. lastError starts at 0,
    // so the first computation treats the whole error as a change.
    const double d = pid->derivative * (e - pid->lastError) / pid->sampleTime;
    double integral = pid->integral;
    u8 active = 0;
    // With gain 25, sample time 1, both errors 2 and integral time 1200, the step is 25 * 4 /
    // 2400, about 0.042. An error below the limit freezes the integral and forgets the previous
    // error.
    if (pid->integralTime > 0 && std::fabs(e) >= pid->integralErrLimit) {
        // The trapezoid rule over one sample time, in output units.
        integral += k * pid->sampleTime * (e + pid->previousError) / (2.0 * pid->integralTime);
        pid->previousError = e;
        active = 1;
    } else if (pid->integralTime > 0) {
        pid->previousError = 0;
    }
    const double u = p + integral + d + pid->offset;
    double value = u;
    if (u > pid->max) value = pid->max;
    else if (u < pid->min) value = pid->min;
    // A clamped computation keeps the integral, so a saturated output stays at its limit.
    if (value == u && std::isfinite(integral)) {
        pid->integral = integral;
        pid->integralActive = active;
    } else {
        pid->integralActive = 0;
    }
    pid->raw = value;
    pid->lastComputeTime = now;
    pid->lastError = e;
    *pid->output = value;
    return 1;
}

int PID2_setOutput(PID2* pid, double value) {
    if (!std::isfinite(value)) return -1;
    if (value < pid->min) value = pid->min;
    else if (value > pid->max) value = pid->max;
    // Without a usable error the whole output goes into the integral.
    double p = 0, d = 0;
    if (std::isfinite(*pid->input) && std::isfinite(*pid->setpoint)) {
        const double e = Error(pid);
        p = Gain(pid) * e;
        d = pid->derivative * (e - pid->lastError) / pid->sampleTime;
    }
    // Solves the output sum for the integral: for value 40, p 25, d 0 and offset 5 it becomes 10,
    // so a computation with the same terms gives 40 again.
    pid->integral = value - p - d - pid->offset;
    // Restarts the timing, so PID2_need_compute waits a full sample time before the next
    // computation.
    pid->lastComputeTime = 0;
    *pid->output = p + pid->integral + d + pid->offset;
    return 0;
}

int PID2_tune(PID2* pid, double pBand, double integralTime, double derivative) {
    if (!std::isfinite(pBand) || !std::isfinite(integralTime) || !std::isfinite(derivative)) return -1;
    // One bad value refuses all three, so the stored tuning is never a mixture of old and new.
    if (pBand <= 0 || integralTime < 0 || derivative < 0) return -1;
    pid->pBand = pBand;
    pid->integralTime = integralTime;
    pid->derivative = derivative;
    return 0;
}

int PID2_setsampletime(PID2* pid, double seconds) {
    wrintf("PID2_setsampletime: %u\r\n", FloatConvert_ToUInt32(seconds));
    if (!std::isfinite(seconds) || seconds <= 0) return -1;
    pid->sampleTime = seconds;
    return 0;
}

int PID2_limits(PID2* pid, double min, double max) {
    wrintf("PID2_limits: %2.2lf - %2.2lf\r\n", min, max);
    if (!std::isfinite(min) || !std::isfinite(max) || !(min < max)) return -1;
    pid->min = min;
    pid->max = max;
    // An output outside the new range is moved into it at once, without waiting for a computation;
    // the integral is left as it is.
    if (*pid->output > max) *pid->output = max;
    else if (*pid->output < min) *pid->output = min;
    return 0;
}

void PID2_direction(PID2* pid, int direction) { pid->direction = direction == 1 ? 1 : 0; }
