/*
 * Drives the sensor by keeping its settings in register shadows inside the record: a setter
 * changes its own bits there and writes the whole byte, so neighbouring settings survive without a
 * read first. All transfers go through APDS9960_read and APDS9960_write, which need the bus and
 * the matching enable pointer and slow the bus while they run. Call APDS9960_Initialize first,
 * then fill in those pointers, then APDS9960_Begin, which leaves the chip powered with colour,
 * proximity and gesture sensing off until they are enabled. Gesture steps are counted in the
 * record and can carry over from one APDS9960_readGesture call to the next.
 */
#include "VanuCore/hardware/APDS9960.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/I2C.h"

namespace {

constexpr u8 Bit(int n) { return static_cast<u8>(1u << n); }

// Replaces one bit field and keeps the rest. WithField(0xFF, 2, 2, 1) has mask 0x0C, keeps 0xF3
// and adds 0x04, giving 0xF7. A value too wide for the field loses its upper bits: 5 in two bits
// is stored as 1.
u8 WithField(u8 byte, int shift, u8 width, u8 value) {
    const u8 mask = static_cast<u8>(((1u << width) - 1u) << shift);
    return static_cast<u8>((byte & ~mask) | ((value << shift) & mask));
}

u8 WithBit(u8 byte, int bit, u8 on) { return WithField(byte, bit, 1, on != 0 ? 1 : 0); }

// The sensor is clocked slowly, whatever the bus runs at otherwise.
struct SlowBus {
    // Initialised before the constructor body clears the flag, so it holds the earlier speed,
    // which the destructor puts back on every return path.
    u8 saved = g_I2C_SpeedFast;
    SlowBus() { g_I2C_SpeedFast = 0; }
    ~SlowBus() { g_I2C_SpeedFast = saved; }
    SlowBus(const SlowBus&) = delete;
    SlowBus& operator=(const SlowBus&) = delete;
};

// The first failed transfer's result of several made in order (a braced list runs left
// to right), 0 when all went through.
int FirstFailure(std::initializer_list<int> results) {
    // The transfers have all been made by the time this runs, so a failure doesn't hold back the
    // ones after it.
    for (int result : results) {
        if (result != 0) return result;
    }
    return 0;
}

int WriteEnable(APDS9960* s) { return APDS9960_write8(s, APDS9960_ENABLE, s->shadow.enable); }

// Limits before the cast, because converting a NaN or out-of-range float to u16 is undefined.
// Fractions are dropped: 812.9 gives 812.
u16 ToCount(float value) {
    if (!std::isfinite(value) || value < 0.0f) return 0;
    if (value >= 65535.0f) return 65535;
    return static_cast<u16>(value);
}

// The chip's colour space from the red, green and blue counts.
void ToXYZ(u16 r, u16 g, u16 b, float* x, float* y, float* z) {
    // The negative factors can push a result below zero, as y does for blue alone; ToCount turns
    // that into 0.
    const float rf = r, gf = g, bf = b;
    *x = (-0.14282f * rf) + (1.54924f * gf) + (-0.95641f * bf);
    *y = (-0.32466f * rf) + (1.57837f * gf) + (-0.73191f * bf);
    *z = (-0.68202f * rf) + (0.77073f * gf) + (0.56332f * bf);
}

// Ignores small differences as noise: 120 against 107 is 13 and gives 0, 120 against 106 gives 14.
int Difference(u8 first, u8 second) {
    const int d = static_cast<int>(first) - static_cast<int>(second);
    return (d > -14 && d < 14) ? 0 : d;
}

}  // namespace

void APDS9960_SpinWait(u32 ms) {
    const u64 start = SystemMonotonicMS();
    while (SystemMonotonicMS() - start < ms) {
    }
}

// APDS9960_Delay calls this without a check, so it must point at a function at all times.
void (*g_APDS9960_Wait)(u32 ms) = APDS9960_SpinWait;

int APDS9960_Initialize(APDS9960* s, u8 address) {
    // This also clears the bus and enable pointers, so they are set after this call; until then
    // transfers return APDS9960_NotEnabled.
    memset(s, 0, sizeof(*s));
    s->address = address;
    return 0;
}

int APDS9960_read(APDS9960* s, u8 reg, u8* buffer, int length) {
    if (s->readEnable == nullptr || s->bus == nullptr) {
        memset(buffer, 0, static_cast<size_t>(length));
        return APDS9960_NotEnabled;
    }
    SlowBus slow;
    const int rc = I2C_ReadBuffer(s->bus, s->address, reg, 1, buffer, length);
    // Clears what a broken transfer may have left, so callers can use the buffer without testing
    // rc first.
    if (rc != 0) memset(buffer, 0, static_cast<size_t>(length));
    return rc;
}

int APDS9960_write(APDS9960* s, u8 reg, const u8* data, int length) {
    if (s->writeEnable == nullptr || s->bus == nullptr) return APDS9960_NotEnabled;
    SlowBus slow;
    return I2C_WriteBuffer(s->bus, s->address, reg, 1, data, length);
}

int APDS9960_read8(APDS9960* s, u8 reg, u8* out) { return APDS9960_read(s, reg, out, 1); }

int APDS9960_read16(APDS9960* s, u8 reg, u16* out) {
    u8 b[2];
    const int rc = APDS9960_read(s, reg, b, 2);
    *out = static_cast<u16>((b[0] << 8) | b[1]);
    return rc;
}

// Bytes 0x12, 0x34 give 0x3412 here and 0x1234 in APDS9960_read16. The colour registers need this
// form, as their low byte comes first.
int APDS9960_read16R(APDS9960* s, u8 reg, u16* out) {
    u8 b[2];
    const int rc = APDS9960_read(s, reg, b, 2);
    *out = static_cast<u16>((b[1] << 8) | b[0]);
    return rc;
}

// Each upper byte is widened to u32 before its shift; a u8 would be promoted to int, and 0x80
// shifted by 24 doesn't fit in one.
int APDS9960_read32(APDS9960* s, u8 reg, u32* out) {
    u8 b[4];
    const int rc = APDS9960_read(s, reg, b, 4);
    *out = (static_cast<u32>(b[0]) << 24) | (static_cast<u32>(b[1]) << 16) | (static_cast<u32>(b[2]) << 8) | b[3];
    return rc;
}

int APDS9960_write8(APDS9960* s, u8 reg, u8 value) { return APDS9960_write(s, reg, &value, 1); }

int APDS9960_Begin(APDS9960* s, u16 iTimeMS, u8 gain) {
    u8 id = 0;
    // The result can be dropped: a failed read leaves id 0, which doesn't match and ends the
    // set-up with 1.
    APDS9960_read8(s, APDS9960_ID, &id);
    wrintf("APDS9960 ID = %u\r\n", id);
    if (id != APDS9960_ID_Expected) return 1;

    int failed = 0;
    // Notes a failure without stopping, so the remaining steps are still tried and the caller gets
    // a single 2 at the end.
    auto step = [&failed](int rc) { failed |= rc != 0 ? 1 : 0; };
    APDS9960_resetCounts(s);
    step(APDS9960_setADCIntegrationTime(s, iTimeMS));
    step(APDS9960_setADCGain(s, gain));
    step(APDS9960_enableGesture(s, 0));
    step(APDS9960_enableProximity(s, 0));
    step(APDS9960_enableColor(s, 0));
    step(APDS9960_disableColorInterrupt(s));
    step(APDS9960_disableProximityInterrupt(s));
    step(APDS9960_clearInterrupt(s));
    // The power bit goes off and on again with a pause after each, so the chip restarts with
    // sensing and interrupts already off. The gesture settings follow once it is up.
    step(APDS9960_enable(s, 0));
    APDS9960_Delay(10);
    step(APDS9960_enable(s, 1));
    APDS9960_Delay(10);
    step(APDS9960_setGestureDimensions(s, 0));
    step(APDS9960_setGestureFIFOThreshold(s, 1));
    step(APDS9960_setGestureGain(s, 2));
    step(APDS9960_setGestureProximityThreshold(s, 50));
    step(APDS9960_setProxGain(s, 0));
    APDS9960_resetCounts(s);
    s->shadow.gpulse = static_cast<u8>((3u << 6) | 9u);  // 32 us pulses, 10 of them
    step(APDS9960_write8(s, APDS9960_GPULSE, APDS9960_gpulse_get(s)));
    return failed != 0 ? 2 : 0;
}

// The shadow changes before the transfer and stays changed if that fails, so the next write of
// ENABLE by any of these functions carries the bit again.
int APDS9960_enable(APDS9960* s, u8 on) {
    s->shadow.enable = WithBit(s->shadow.enable, 0, on);
    return WriteEnable(s);
}

int APDS9960_enableProximity(APDS9960* s, u8 on) {
    s->shadow.enable = WithBit(s->shadow.enable, 2, on);
    return WriteEnable(s);
}

int APDS9960_enableColor(APDS9960* s, u8 on) {
    s->shadow.enable = WithBit(s->shadow.enable, 1, on);
    return WriteEnable(s);
}

int APDS9960_enableGesture(APDS9960* s, u8 on) {
    int rc = 0;
    // Turning gestures off first takes the chip out of gesture mode (GMODE), then clears GEN.
    // Turning them on leaves GMODE alone.
    if (on == 0) {
        s->shadow.gconf4 = WithBit(s->shadow.gconf4, 0, 0);
        rc = APDS9960_write8(s, APDS9960_GCONF4, APDS9960_gconf4_get(s));
    }
    s->shadow.enable = WithBit(s->shadow.enable, 6, on);
    const int written = WriteEnable(s);
    // Steps counted before the switch must not complete a gesture after it.
    APDS9960_resetCounts(s);
    return FirstFailure({rc, written});
}

int APDS9960_enableProximityInterrupt(APDS9960* s) {
    s->shadow.enable = WithBit(s->shadow.enable, 5, 1);
    // The clear comes second, so an interrupt already pending doesn't show up as a new one.
    return FirstFailure({WriteEnable(s), APDS9960_clearInterrupt(s)});
}

int APDS9960_disableProximityInterrupt(APDS9960* s) {
    s->shadow.enable = WithBit(s->shadow.enable, 5, 0);
    return WriteEnable(s);
}

int APDS9960_enableColorInterrupt(APDS9960* s) {
    s->shadow.enable = WithBit(s->shadow.enable, 4, 1);
    return WriteEnable(s);
}

int APDS9960_disableColorInterrupt(APDS9960* s) {
    s->shadow.enable = WithBit(s->shadow.enable, 4, 0);
    return WriteEnable(s);
}

// Sends the register address with no data; addressing AICLEAR is what clears the interrupts.
int APDS9960_clearInterrupt(APDS9960* s) { return APDS9960_write(s, APDS9960_AICLEAR, nullptr, 0); }

int APDS9960_setADCIntegrationTime(APDS9960* s, float ms) {
    // NaN would slip through both limits below, since comparisons with it are false, and reach the
    // cast.
    if (!std::isfinite(ms)) {
        wrintf("APDS9960_setADCIntegrationTime: not a time\r\n");
        return -2;
    }
    // The register counts up to 256 in steps of 2.78 ms. 10 ms gives 252.4, stored as 252, which
    // is 4 steps or 11.12 ms when read back. 0 ms is held at 255, one step; 1000 ms is held at 0,
    // the longest time.
    float atime = 256.0f - (ms / 2.78f);
    if (atime > 255.0f) atime = 255.0f;
    if (atime < 0.0f) atime = 0.0f;
    return APDS9960_write8(s, APDS9960_ATIME, static_cast<u8>(atime));
}

// A failed read gives 0.0, which no register value can produce, as the shortest time is 2.78 ms.
int APDS9960_getADCIntegrationTime(APDS9960* s, float* ms) {
    u8 atime = 0;
    const int rc = APDS9960_read8(s, APDS9960_ATIME, &atime);
    *ms = rc == 0 ? static_cast<float>(256 - atime) * 2.78f : 0.0f;
    return rc;
}

int APDS9960_setADCGain(APDS9960* s, u8 gain) {
    // CONTROL also holds the proximity gain and LED drive, which the shadow keeps.
    s->shadow.control = WithField(s->shadow.control, 0, 2, gain);
    return APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s));
}

// Asks the chip, not the shadow. A failed read also gives 0, a valid gain code, so rc has to be
// checked.
int APDS9960_getADCGain(APDS9960* s, u8* gain) {
    const int rc = APDS9960_read8(s, APDS9960_CONTROL, gain);
    *gain = static_cast<u8>(*gain & 0x03);
    return rc;
}

int APDS9960_setProxGain(APDS9960* s, u8 gain) {
    s->shadow.control = WithField(s->shadow.control, 2, 2, gain);
    return APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s));
}

// The bits aren't shifted down: gain 2 reads back as 8, and must be shifted right by two before it
// goes to APDS9960_setProxGain.
int APDS9960_getProxGain(APDS9960* s, u8* gain) {
    const int rc = APDS9960_read8(s, APDS9960_CONTROL, gain);
    *gain = static_cast<u8>(*gain & 0x0C);
    return rc;
}

int APDS9960_setLED(APDS9960* s, u8 drive, u8 boost) {
    s->shadow.config2 = WithField(s->shadow.config2, 4, 2, boost);
    s->shadow.control = WithField(s->shadow.control, 6, 2, drive);
    return FirstFailure({APDS9960_write8(s, APDS9960_CONFIG2, APDS9960_config2_get(s)),
                         APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s))});
}

int APDS9960_setProxPulse(APDS9960* s, u8 length, u8 pulses) {
    // The register holds the count less one, so 1 to 64 fits six bits: length 2 with 8 pulses
    // gives 0x87. Without the lower limit, 0 pulses would become -1 and set every bit, the length
    // included.
    if (pulses < 1) pulses = 1;
    if (pulses > 64) pulses = 64;
    s->shadow.ppulse = static_cast<u8>(((length & 0x03) << 6) | (pulses - 1));
    return APDS9960_write8(s, APDS9960_PPULSE, APDS9960_ppulse_get(s));
}

int APDS9960_setProximityInterruptThreshold(APDS9960* s, u8 low, u8 high, u8 persistence) {
    // Held at 7 although the field has four bits; the colour persistence in the low half is kept.
    if (persistence > 7) persistence = 7;
    s->shadow.pers = WithField(s->shadow.pers, 4, 4, persistence);
    return FirstFailure({APDS9960_write8(s, APDS9960_PILT, low), APDS9960_write8(s, APDS9960_PIHT, high),
                         APDS9960_write8(s, APDS9960_PERS, APDS9960_pers_get(s))});
}

int APDS9960_getProximityInterrupt(APDS9960* s, u8* pending) {
    u8 status = 0;
    const int rc = APDS9960_read8(s, APDS9960_STATUS, &status);
    // A failed read leaves the last good status in the shadow, so the line below also tests rc to
    // keep an old bit from being reported as new.
    if (rc == 0) APDS9960_status_set(s, status);
    *pending = rc == 0 && (s->shadow.status & Bit(5)) != 0 ? 1 : 0;
    return rc;
}

int APDS9960_colorDataReady(APDS9960* s, u8* ready) {
    u8 status = 0;
    const int rc = APDS9960_read8(s, APDS9960_STATUS, &status);
    if (rc == 0) APDS9960_status_set(s, status);
    *ready = rc == 0 && (s->shadow.status & Bit(0)) != 0 ? 1 : 0;
    return rc;
}

int APDS9960_readProximity(APDS9960* s, u8* proximity) { return APDS9960_read8(s, APDS9960_PDATA, proximity); }

// Four separate two-byte transfers, clear channel first. A failed one zeroes just its own channel,
// so on a non-zero result the set is not a usable colour.
int APDS9960_getColorData(APDS9960* s, u16* r, u16* g, u16* b, u16* c) {
    return FirstFailure({APDS9960_read16R(s, APDS9960_CDATAL, c), APDS9960_read16R(s, APDS9960_RDATAL, r),
                         APDS9960_read16R(s, APDS9960_GDATAL, g), APDS9960_read16R(s, APDS9960_BDATAL, b)});
}

// Low byte first for both limits: 0x1234 goes out as 0x34, then 0x12. If a transfer fails, the
// chip may hold a mix of old and new limits.
int APDS9960_setIntLimits(APDS9960* s, u16 low, u16 high) {
    return FirstFailure({APDS9960_write8(s, APDS9960_AILTL, static_cast<u8>(low & 0xFF)),
                           APDS9960_write8(s, APDS9960_AILTH, static_cast<u8>(low >> 8)),
                           APDS9960_write8(s, APDS9960_AIHTL, static_cast<u8>(high & 0xFF)),
                           APDS9960_write8(s, APDS9960_AIHTH, static_cast<u8>(high >> 8))});
}

int APDS9960_setGestureDimensions(APDS9960* s, u8 dims) {
    s->shadow.gconf3 = WithField(s->shadow.gconf3, 0, 2, dims);
    return APDS9960_write8(s, APDS9960_GCONF3, APDS9960_gconf3_get(s));
}

// A two-bit code in the top bits, so 1 is stored as 0x40; the exit settings below it are kept.
int APDS9960_setGestureFIFOThreshold(APDS9960* s, u8 threshold) {
    s->shadow.gconf1 = WithField(s->shadow.gconf1, 6, 2, threshold);
    return APDS9960_write8(s, APDS9960_GCONF1, APDS9960_gconf1_get(s));
}

int APDS9960_setGestureGain(APDS9960* s, u8 gain) {
    s->shadow.gconf2 = WithField(s->shadow.gconf2, 5, 2, gain);
    return APDS9960_write8(s, APDS9960_GCONF2, APDS9960_gconf2_get(s));
}

int APDS9960_setGestureProximityThreshold(APDS9960* s, u8 threshold) {
    // The value fills the whole register, so no shadow is needed.
    return APDS9960_write8(s, APDS9960_GPENTH, threshold);
}

int APDS9960_setGestureOffset(APDS9960* s, u8 up, u8 down, u8 left, u8 right) {
    return FirstFailure({APDS9960_write8(s, APDS9960_GOFFSET_U, up), APDS9960_write8(s, APDS9960_GOFFSET_D, down),
                           APDS9960_write8(s, APDS9960_GOFFSET_L, left),
                           APDS9960_write8(s, APDS9960_GOFFSET_R, right)});
}

int APDS9960_gestureValid(APDS9960* s, u8* valid) {
    u8 status = 0;
    const int rc = APDS9960_read8(s, APDS9960_GSTATUS, &status);
    if (rc == 0) APDS9960_gstatus_set(s, status);
    *valid = rc == 0 && (s->shadow.gstatus & Bit(0)) != 0 ? 1 : 0;
    return rc;
}

// Recognises a gesture from two opposite imbalances: the first is counted, a later one the other
// way names the direction. Each round waits, empties the FIFO and compares one dataset, until
// there is a gesture, a pause, no valid data, a failed transfer or a spent limit.
int APDS9960_readGesture(APDS9960* s, u8* gesture) {
    *gesture = APDS9960_GESTURE_NONE;
    const u64 start = SystemMonotonicMS();
    // Stays 0 until something moves, so a first round without movement ends the read at once when
    // the clock is past 300 ms.
    u64 moved = 0;
    // Room for 32 datasets of four bytes: up, down, left, right.
    u8 fifo[4 * 32];
    for (int round = 0; round < APDS9960_GestureMaxRounds; ++round) {
        u8 valid = 0;
        int rc = APDS9960_gestureValid(s, &valid);
        // Returns without resetting the counts, so a gesture half seen can be completed by the
        // next call.
        if (rc != 0 || valid == 0) return rc;
        APDS9960_Delay(30);
        u8 level = 0;
        rc = APDS9960_read8(s, APDS9960_GFLVL, &level);
        if (rc != 0) return rc;
        // Keeps the read inside fifo whatever level the chip reports.
        const int samples = level < 32 ? level : 32;
        int upDown = 0, leftRight = 0;
        if (samples > 0) {
            // Reads all waiting datasets to empty the FIFO, though just the first is compared
            // below.
            rc = APDS9960_read(s, APDS9960_GFIFO_U, fifo, 4 * samples);
            if (rc != 0) return rc;
            upDown = Difference(fifo[0], fifo[1]);
            leftRight = Difference(fifo[2], fifo[3]);
        }
        u8 result = APDS9960_GESTURE_NONE;
        // Up 40 and down 90 give -50 and count one up step; a later 90 and 40 give +50, and with
        // that step counted the result is DOWN.
        if (upDown < 0) {
            if (s->counts[2] != 0) result = APDS9960_UP; else s->counts[1]++;
        } else if (upDown > 0) {
            if (s->counts[1] != 0) result = APDS9960_DOWN; else s->counts[2]++;
        }
        // Comes after the up/down test, so when both finish in one round, left or right wins.
        if (leftRight < 0) {
            if (s->counts[4] != 0) result = APDS9960_LEFT; else s->counts[3]++;
        } else if (leftRight > 0) {
            if (s->counts[3] != 0) result = APDS9960_RIGHT; else s->counts[4]++;
        }
        const u64 now = SystemMonotonicMS();
        if (upDown != 0 || leftRight != 0) moved = now;
        // More than 300 ms without movement ends the read with no gesture and drops the
        // half-counted steps.
        if (result != APDS9960_GESTURE_NONE || now - moved > 300) {
            APDS9960_resetCounts(s);
            *gesture = result;
            return 0;
        }
        // Tested after a full round, so the call can overrun the budget by one round.
        if (now - start > APDS9960_GestureBudgetMS) break;
    }
    APDS9960_resetCounts(s);
    return 0;
}

u16 APDS9960_calculateColorTemperature(u16 r, u16 g, u16 b) {
    float x, y, z;
    ToXYZ(r, g, b, &x, &y, &z);
    const float sum = x + y + z;
    // McCamy's approximation from the x and y chromaticities. Counts of 100 each give n near 0.405
    // and about 8890 K. With all counts 0 the sum is 0, the divisions give NaN, and ToCount
    // returns 0.
    const float n = ((x / sum) - 0.3320f) / (0.1858f - (y / sum));
    return ToCount((449.0f * n * n * n) + (3525.0f * n * n) + (6823.3f * n) + 5520.33f);
}

u16 APDS9960_calculateLux(u16 r, u16 g, u16 b) {
    float x, y, z;
    ToXYZ(r, g, b, &x, &y, &z);
    // Lux is the Y value alone: counts of 100 each give 52.18, returned as 52.
    return ToCount(y);
}

void APDS9960_resetCounts(APDS9960* s) { memset(s->counts, 0, sizeof(s->counts)); }

void APDS9960_Delay(u32 ms) { g_APDS9960_Wait(ms); }

// The getters mask off bits the shadow layout doesn't name, so those go out as 0 where a setter
// writes through them.
u8 APDS9960_enabled_get(const APDS9960* s) { return static_cast<u8>(s->shadow.enable & 0x7F); }
u8 APDS9960_pers_get(const APDS9960* s) { return s->shadow.pers; }
u8 APDS9960_config1_get(const APDS9960* s) { return static_cast<u8>(s->shadow.config1 & Bit(1)); }
u8 APDS9960_ppulse_get(const APDS9960* s) { return s->shadow.ppulse; }
u8 APDS9960_control_get(const APDS9960* s) { return static_cast<u8>(s->shadow.control & 0xCF); }
u8 APDS9960_config2_get(const APDS9960* s) { return static_cast<u8>(s->shadow.config2 & 0xF0); }
void APDS9960_status_set(APDS9960* s, u8 value) { s->shadow.status = static_cast<u8>(value & 0xF7); }
u8 APDS9960_config3_get(const APDS9960* s) { return static_cast<u8>(s->shadow.config3 & 0x3F); }
u8 APDS9960_gconf1_get(const APDS9960* s) { return s->shadow.gconf1; }
u8 APDS9960_gconf2_get(const APDS9960* s) { return static_cast<u8>(s->shadow.gconf2 & 0x7F); }
u8 APDS9960_gpulse_get(const APDS9960* s) { return s->shadow.gpulse; }
u8 APDS9960_gconf3_get(const APDS9960* s) { return static_cast<u8>(s->shadow.gconf3 & 0x03); }
u8 APDS9960_gconf4_get(const APDS9960* s) { return static_cast<u8>(s->shadow.gconf4 & 0x03); }
// Changes the shadow alone; the chip sees it at the next write of GCONF4.
void APDS9960_gconf4_set(APDS9960* s, u8 value) { s->shadow.gconf4 = static_cast<u8>(value & 0x03); }
void APDS9960_gstatus_set(APDS9960* s, u8 value) { s->shadow.gstatus = static_cast<u8>(value & 0x03); }
