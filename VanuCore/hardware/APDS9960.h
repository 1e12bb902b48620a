// APDS9960: driver for the APDS-9960 proximity, ambient-light, colour and
// gesture sensor on the bit-banged I2C bus. Every register access is one
// transfer at the slow bus speed. It busy-waits (10 ms twice while setting up,
// 30 ms per gesture FIFO read), so it is not for the main loop as it stands.
//
// Reads give the I2C result and pass the data out apart, so a failed transfer
// never reads as a valid 0: the data is then 0.
#pragma once
#include "VanuCore/Libs/Types.h"

constexpr u8 APDS9960_ID_Expected = 0xAB;
constexpr int APDS9960_NotEnabled = -1;  // the record's read or write enable is null

enum : u8 {
    APDS9960_ENABLE = 0x80, APDS9960_ATIME = 0x81, APDS9960_AILTL = 0x84, APDS9960_AILTH = 0x85,
    APDS9960_AIHTL = 0x86, APDS9960_AIHTH = 0x87, APDS9960_PILT = 0x89, APDS9960_PIHT = 0x8B,
    APDS9960_PERS = 0x8C, APDS9960_CONFIG1 = 0x8D, APDS9960_PPULSE = 0x8E, APDS9960_CONTROL = 0x8F,
    APDS9960_CONFIG2 = 0x90, APDS9960_ID = 0x92, APDS9960_STATUS = 0x93, APDS9960_CDATAL = 0x94,
    APDS9960_RDATAL = 0x96, APDS9960_GDATAL = 0x98, APDS9960_BDATAL = 0x9A, APDS9960_PDATA = 0x9C,
    APDS9960_CONFIG3 = 0x9F, APDS9960_GPENTH = 0xA0, APDS9960_GCONF1 = 0xA2, APDS9960_GCONF2 = 0xA3,
    APDS9960_GOFFSET_U = 0xA4, APDS9960_GOFFSET_D = 0xA5, APDS9960_GPULSE = 0xA6, APDS9960_GOFFSET_L = 0xA7,
    APDS9960_GOFFSET_R = 0xA9, APDS9960_GCONF3 = 0xAA, APDS9960_GCONF4 = 0xAB, APDS9960_GFLVL = 0xAE,
    APDS9960_GSTATUS = 0xAF, APDS9960_AICLEAR = 0xE7, APDS9960_GFIFO_U = 0xFC,
};

// Gestures read: 0 none.
enum : u8 { APDS9960_GESTURE_NONE = 0, APDS9960_UP = 1, APDS9960_DOWN = 2, APDS9960_LEFT = 3, APDS9960_RIGHT = 4 };

// Register shadows, each packed as the chip lays out its register.
struct APDS9960_Shadows {
    u8 enable;   // PON 0, AEN 1, PEN 2, WEN 3, AIEN 4, PIEN 5, GEN 6
    u8 pers;     // APERS 3-0, PPERS 7-4
    u8 config1;  // WLONG 1
    u8 ppulse;   // PPULSE 5-0 (count - 1), PPLEN 7-6
    u8 control;  // AGAIN 1-0, PGAIN 3-2, LDRIVE 7-6
    u8 config2;  // LED_BOOST 5-4, CPSIEN 6, PSIEN 7
    u8 status;   // AVALID 0, PVALID 1, GINT 2, AINT 4, PINT 5, PGSAT 6, CPSAT 7 (as read)
    u8 config3;  // PMASK_R 0, PMASK_L 1, PMASK_D 2, PMASK_U 3, SAI 4, PCMP 5
    u8 gconf1;   // GEXPERS 1-0, GEXMSK 5-2, GFIFOTH 7-6
    u8 gconf2;   // GWTIME 2-0, GLDRIVE 4-3, GGAIN 6-5
    u8 gpulse;   // GPULSE 5-0 (count - 1), GPLEN 7-6
    u8 gconf3;   // GDIMS 1-0
    u8 gconf4;   // GMODE 0, GIEN 1
    u8 gstatus;  // GVALID 0, GFOV 1 (as read)
};

struct APDS9960 {
    u8* bus;             // the I2C bus state, passed to every transfer
    void* writeEnable;   // writes only when not null
    void* readEnable;    // reads only when not null
    u8 address;          // 7-bit address shifted left by one; reads add 1
    u8 counts[5];        // spare, then the up, down, left and right steps
    APDS9960_Shadows shadow;
};

// The wait behind APDS9960_Delay: spins on the monotonic clock by default;
// tests install one that moves their clock.
extern void (*g_APDS9960_Wait)(u32 ms);
void APDS9960_SpinWait(u32 ms);

// Gesture reads stop after this many FIFO rounds or this long, whatever the sensor reports.
constexpr int APDS9960_GestureMaxRounds = 32;
constexpr u64 APDS9960_GestureBudgetMS = 2000;

int APDS9960_Initialize(APDS9960* s, u8 address);

int APDS9960_read(APDS9960* s, u8 reg, u8* buffer, int length);
int APDS9960_write(APDS9960* s, u8 reg, const u8* data, int length);
int APDS9960_read8(APDS9960* s, u8 reg, u8* out);
int APDS9960_read16(APDS9960* s, u8 reg, u16* out);   // first byte high
int APDS9960_read16R(APDS9960* s, u8 reg, u16* out);  // first byte low
int APDS9960_read32(APDS9960* s, u8 reg, u32* out);   // first byte highest
int APDS9960_write8(APDS9960* s, u8 reg, u8 value);

// 0 set up; 1 the ID is not 0xAB (or could not be read); 2 a set-up transfer failed.
int APDS9960_Begin(APDS9960* s, u16 iTimeMS, u8 gain);

int APDS9960_enable(APDS9960* s, u8 on);
int APDS9960_enableProximity(APDS9960* s, u8 on);
int APDS9960_enableColor(APDS9960* s, u8 on);
int APDS9960_enableGesture(APDS9960* s, u8 on);
int APDS9960_enableProximityInterrupt(APDS9960* s);
int APDS9960_disableProximityInterrupt(APDS9960* s);
int APDS9960_enableColorInterrupt(APDS9960* s);
int APDS9960_disableColorInterrupt(APDS9960* s);
int APDS9960_clearInterrupt(APDS9960* s);

int APDS9960_setADCIntegrationTime(APDS9960* s, float ms);
int APDS9960_getADCIntegrationTime(APDS9960* s, float* ms);
int APDS9960_setADCGain(APDS9960* s, u8 gain);
int APDS9960_getADCGain(APDS9960* s, u8* gain);
int APDS9960_setProxGain(APDS9960* s, u8 gain);
int APDS9960_getProxGain(APDS9960* s, u8* gain);  // the PGAIN bits in place
int APDS9960_setLED(APDS9960* s, u8 drive, u8 boost);
int APDS9960_setProxPulse(APDS9960* s, u8 length, u8 pulses);
int APDS9960_setProximityInterruptThreshold(APDS9960* s, u8 low, u8 high, u8 persistence);
int APDS9960_getProximityInterrupt(APDS9960* s, u8* pending);
int APDS9960_colorDataReady(APDS9960* s, u8* ready);
int APDS9960_readProximity(APDS9960* s, u8* proximity);
int APDS9960_getColorData(APDS9960* s, u16* r, u16* g, u16* b, u16* c);
int APDS9960_setIntLimits(APDS9960* s, u16 low, u16 high);

int APDS9960_setGestureDimensions(APDS9960* s, u8 dims);
int APDS9960_setGestureFIFOThreshold(APDS9960* s, u8 threshold);
int APDS9960_setGestureGain(APDS9960* s, u8 gain);
int APDS9960_setGestureProximityThreshold(APDS9960* s, u8 threshold);
int APDS9960_setGestureOffset(APDS9960* s, u8 up, u8 down, u8 left, u8 right);
int APDS9960_gestureValid(APDS9960* s, u8* valid);
// One gesture (APDS9960_UP .. _RIGHT, or none) into *gesture; the first failed transfer's result.
int APDS9960_readGesture(APDS9960* s, u8* gesture);

// 0 for a non-finite or negative result (darkness: r = g = b = 0); at most 65535.
u16 APDS9960_calculateColorTemperature(u16 r, u16 g, u16 b);
u16 APDS9960_calculateLux(u16 r, u16 g, u16 b);
void APDS9960_resetCounts(APDS9960* s);
void APDS9960_Delay(u32 ms);

u8 APDS9960_enabled_get(const APDS9960* s);
u8 APDS9960_pers_get(const APDS9960* s);
u8 APDS9960_config1_get(const APDS9960* s);
u8 APDS9960_ppulse_get(const APDS9960* s);
u8 APDS9960_control_get(const APDS9960* s);
u8 APDS9960_config2_get(const APDS9960* s);
void APDS9960_status_set(APDS9960* s, u8 value);
u8 APDS9960_config3_get(const APDS9960* s);
u8 APDS9960_gconf1_get(const APDS9960* s);
u8 APDS9960_gconf2_get(const APDS9960* s);
u8 APDS9960_gpulse_get(const APDS9960* s);
u8 APDS9960_gconf3_get(const APDS9960* s);
u8 APDS9960_gconf4_get(const APDS9960* s);
void APDS9960_gconf4_set(APDS9960* s, u8 value);
void APDS9960_gstatus_set(APDS9960* s, u8 value);
