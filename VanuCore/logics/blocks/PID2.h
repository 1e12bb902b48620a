// PID2: the PID controller core of the regulator block. It works on a record owned by
// its user and on three doubles the user owns: process value, output and set point.
// The integral is one term in output units, advanced by the trapezoid rule; a clamped
// computation keeps it (anti-windup), and nothing non-finite ever enters the record.
#pragma once
#include "VanuCore/Libs/Types.h"

struct PID2 {
    double* input;           // process value (read)
    double* output;          // controller output (written)
    double* setpoint;        // set point (read)
    double raw;              // provisional output of the last computation, or the limit it was clamped to
    double pBand;            // proportional band, in process-value units (> 0)
    double integralTime;     // s; 0 turns the integral off
    double derivative;       // derivative gain (>= 0)
    double max, min;         // output limits
    double integralErrLimit; // the integral acts only when |error| is at least this
    double offset;           // added to the output
    double integral;         // output units
    double previousError;    // for the trapezoid rule
    double lastError;        // for the derivative
    double lastComputeTime;  // s; 0 = timing not started
    double sampleTime;       // s (> 0)
    int direction;           // 0 direct; 1 reverse (the error is negated)
    u8 integralActive;       // the integral advanced in the last computation
};

int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double pBand, double integralTime,
              double derivative, double integralErrLimit, double offset);
// 1 when a computation is due; the first call only starts the timing (0).
int PID2_need_compute(PID2* pid, double now);
// 1 computed; 0 skipped because the process value or the set point is not finite.
int PID2_compute(PID2* pid, double now);
// Bumpless manual output: 0 set; -1 refused (not finite).
int PID2_setOutput(PID2* pid, double value);
// 0 stored; -1 refused: P band not above 0, integral time or derivative below 0, or one not finite.
int PID2_tune(PID2* pid, double pBand, double integralTime, double derivative);
int PID2_setsampletime(PID2* pid, double seconds);  // 0; -1 refused (not above 0 or not finite)
int PID2_limits(PID2* pid, double min, double max); // 0; -1 refused (min not below max, or not finite)
void PID2_direction(PID2* pid, int direction);
