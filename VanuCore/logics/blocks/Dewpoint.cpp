// 707 Dewpoint: the Magnus form over a temperature and a relative humidity.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/MathBlocks.h"

namespace {

// Computes a dew point from two connected inputs. Work only checks the pins and passes their
// values on; the formula and its guards sit in Logics_Dewpoint_Compute, which keeps no state and
// needs no block instance.
constexpr double kA = 17.625;
// Rounding to float first makes this about 243.039993; a plain double literal would shift the
// results slightly.
constexpr double kB = static_cast<double>(243.04f);  // the coefficient as it was always carried

struct Dewpoint {
    LogicsBlock* block;
    double* temperature;
    double* humidity;
    double output;
};

int Logics_Dewpoint_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) return 0;
    *out = &static_cast<Dewpoint*>(p)->output;
    return 1;
}

int Logics_Dewpoint_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* d = static_cast<Dewpoint*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Temperature")) *out = reinterpret_cast<void**>(&d->temperature);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Humidity")) *out = reinterpret_cast<void**>(&d->humidity);
    else return 0;
    return 1;
}

void Logics_Dewpoint_Work(void* p, double, int) {
    auto* d = static_cast<Dewpoint*>(p);
    // With either pin unconnected the output keeps its last value, 0 at the start.
    if (d->temperature == nullptr || d->humidity == nullptr) return;
    d->output = Logics_Dewpoint_Compute(*d->temperature, *d->humidity);
}

void Logics_Dewpoint_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

double Logics_Dewpoint_Compute(double t, double rh) {
    // The logarithm below needs a positive humidity. A NaN humidity passes this test and comes out
    // as NaN.
    if (rh <= 0) return 0;
    // Either zero denominator has no dew point: NaN, never an infinity that looks like a reading.
    if (t + kB == 0) return NAN;
    // At 100 % the logarithm is 0 and the result is t itself. For t = 20 and rh = 50, lg is -0.693
    // + 1.340 = 0.647, and the result is 243.04 * 0.647 / 16.978, about 9.26. Humidity above 100
    // is not capped and gives a result above t.
    const double lg = std::log(rh / 100.0) + kA * t / (t + kB);
    const double denominator = kA - lg;
    if (denominator == 0) return NAN;
    return kB * lg / denominator;
}

int Logics_Dewpoint_Initialize(LogicsBlock* block, void** instance) {
    auto* d = static_cast<Dewpoint*>(WAllocator_Alloc(sizeof(Dewpoint)));
    if (d == nullptr) return -1;
    // Zeroed pin slots are what Work recognises as unconnected.
    memset(d, 0, sizeof(Dewpoint));
    d->block = block;
    block->ops = {Logics_Dewpoint_GetOutputPtr, Logics_Dewpoint_GetInputPtr, Logics_Dewpoint_Work,
                  Logics_Dewpoint_Dispose};
    *instance = d;
    return 0;
}
