// The bit-banged bus and the sensor driver against a bit-level open-drain
// slave: SDA is the AND of what master and slave release, the slave samples
// on SCL rising and drives on SCL falling, as an I2C bus behaves.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/hardware/APDS9960.h"
#include "VanuCore/hardware/I2C.h"

namespace {

struct FakeSlave {
    enum Phase { Idle, Address, AckAddress, WriteData, AckData, ReadData, ReadAck };

    u8 address7 = 0x39;
    bool present = true;
    int nackDataAfter = -1;  // refuse the data byte with this index in a write (-1 never)
    int stuckLow = 0;        // the slave holds SDA low whatever happens
    u8 regs[256] = {};
    std::deque<u8> fifo;     // bytes read from the gesture FIFO
    std::deque<u8> gstatus;  // successive reads of GSTATUS; 0 once empty
    int fifoBytesRead = 0;
    int gstatusReads = 0;
    std::vector<std::pair<u8, u8>> writes;  // register, value

    int masterSda = 1, scl = 1, slaveSda = 1;
    Phase phase = Idle;
    int bits = 0;
    u8 shift = 0;
    bool reading = false, pointerSet = false, masterAck = false;
    int dataIndex = 0;
    u8 pointer = 0, out = 0;
    int outBit = 7;
    std::string events;  // the master's line operations, for the sequence tests

    int Line() const { return stuckLow != 0 ? 0 : (masterSda & slaveSda); }

    u8 ReadRegister() {
        if (pointer >= APDS9960_GFIFO_U) {
            ++fifoBytesRead;
            if (fifo.empty()) return 0;
            const u8 b = fifo.front();
            fifo.pop_front();
            return b;
        }
        const u8 reg = pointer++;
        if (reg == APDS9960_GSTATUS) {
            ++gstatusReads;
            if (gstatus.empty()) return 0;
            const u8 b = gstatus.front();
            gstatus.pop_front();
            return b;
        }
        return regs[reg];
    }

    void Drive() { slaveSda = (out >> outBit) & 1; }

    void SetSda(int level) {
        const int before = Line();
        masterSda = level;
        const int after = Line();
        if (scl == 1 && before == 1 && after == 0) {  // start or repeated start
            phase = Address;
            bits = 0;
            shift = 0;
            slaveSda = 1;
        } else if (scl == 1 && before == 0 && after == 1) {  // stop
            phase = Idle;
            slaveSda = 1;
        }
    }

    void Rise() {
        scl = 1;
        const int bit = Line();
        if (phase == Address || phase == WriteData) {
            shift = static_cast<u8>((shift << 1) | bit);
            ++bits;
        } else if (phase == ReadAck) {
            masterAck = bit == 0;
        }
    }

    void Fall() {
        scl = 0;
        switch (phase) {
            case Address:
                if (bits < 8) return;
                if (!present || (shift >> 1) != address7) {
                    phase = Idle;
                    return;
                }
                reading = (shift & 1) != 0;
                if (!reading) pointerSet = false;
                slaveSda = 0;
                phase = AckAddress;
                return;
            case WriteData:
                if (bits < 8) return;
                if (!pointerSet) {
                    pointer = shift;
                    pointerSet = true;
                    dataIndex = 0;
                } else {
                    if (dataIndex++ == nackDataAfter) {
                        phase = Idle;
                        return;
                    }
                    writes.emplace_back(pointer, shift);
                    regs[pointer++] = shift;
                }
                slaveSda = 0;
                phase = AckData;
                return;
            case AckAddress:
            case AckData:
                slaveSda = 1;
                bits = 0;
                shift = 0;
                if (reading) {
                    out = ReadRegister();
                    outBit = 7;
                    Drive();
                    phase = ReadData;
                } else {
                    phase = WriteData;
                }
                return;
            case ReadData:
                if (outBit > 0) {
                    --outBit;
                    Drive();
                } else {
                    slaveSda = 1;
                    phase = ReadAck;
                }
                return;
            case ReadAck:
                if (masterAck) {
                    out = ReadRegister();
                    outBit = 7;
                    Drive();
                    phase = ReadData;
                } else {
                    phase = Idle;
                }
                return;
            case Idle:
                return;
        }
    }
};

FakeSlave* g_slave = nullptr;

void SdaHigh() { g_slave->events += "D1 "; g_slave->SetSda(1); }
void SdaLow() { g_slave->events += "D0 "; g_slave->SetSda(0); }
void SclHigh() { g_slave->events += "C1 "; g_slave->Rise(); }
void SclLow() { g_slave->events += "C0 "; g_slave->Fall(); }
int SdaRead() { g_slave->events += "R "; return g_slave->Line(); }
void Hook() { g_slave->events += "H "; }
void Wait() { g_slave->events += "W "; }

SystemClockManual g_clock;
void AdvanceClock(u32 ms) { g_clock.monotonicMS += ms; }

constexpr u8 SensorAddress = 0x39 << 1;

class I2CBus : public ::testing::Test {
protected:
    FakeSlave slave;
    u8 bus = 0;
    APDS9960 sensor{};
    int enabled = 1;

    void SetUp() override {
        g_slave = &slave;
        g_I2C_Pins = {SdaHigh, SdaLow, SclHigh, SclLow, SdaRead, Hook};
        g_I2C_Delay = Wait;
        g_clock = {1700000000000ull, 1000000ull, 0};
        SystemClock_UseManual(&g_clock);
        g_APDS9960_Wait = AdvanceClock;
        I2C_Initialize(&bus);
        APDS9960_Initialize(&sensor, SensorAddress);
        sensor.bus = &bus;
        sensor.readEnable = &enabled;
        sensor.writeEnable = &enabled;
    }
    void TearDown() override {
        g_I2C_Pins = I2C_PlaceholderPins;
        g_I2C_Delay = I2C_Delay;
        g_APDS9960_Wait = APDS9960_SpinWait;
        SystemClock_SetSource(nullptr);
        g_slave = nullptr;
    }
};

// The line operations of one byte sent, written out from the bit-level rules:
// each bit is "SDA to the bit, wait, clock pulse" with the pulse "wait, SCL
// high, wait, wait, SCL low, wait"; then SDA is released.
std::string ByteSequence(u8 byte) {
    std::string s;
    for (int bit = 7; bit >= 0; --bit) {
        s += ((byte >> bit) & 1) ? "D1 " : "D0 ";
        s += "W W C1 W W C0 W ";
    }
    return s + "D1 ";
}

TEST_F(I2CBus, LineOperationsFollowTheBitLevelRules) {
    slave.present = false;  // nothing acks: the sequence ends at the first ack check
    EXPECT_EQ(I2C_BeginTransmission(&bus, 0xA5, 0), 1);
    const std::string start = "D1 W D0 W C0 ";
    const std::string noAck = "D1 W R ";
    const std::string stop = "D0 W C1 W D1 ";
    EXPECT_EQ(slave.events, "H " + start + ByteSequence(0xA4) + noAck + stop + "H ");

    slave.events.clear();
    EXPECT_EQ(I2C_BeginTransmission(&bus, 0xA5, 1), 1);
    EXPECT_EQ(slave.events, "H " + start + ByteSequence(0xA5) + noAck + stop + "H ");
}

TEST_F(I2CBus, AcknowledgedByteTakesTheNinthClock) {
    EXPECT_EQ(I2C_BeginTransmission(&bus, SensorAddress, 0), 0);
    EXPECT_EQ(bus, 1);
    const std::string ack = "D1 W R W C1 W W C0 W W ";
    EXPECT_EQ(slave.events, "H D1 W D0 W C0 " + ByteSequence(SensorAddress) + ack + "H ");

    // A second begin while one is open puts nothing on the bus.
    slave.events.clear();
    EXPECT_EQ(I2C_BeginTransmission(&bus, SensorAddress, 0), 2);
    EXPECT_EQ(slave.events, "");
    EXPECT_EQ(I2C_EndTransmission(&bus), 0);
    EXPECT_EQ(bus, 0);
}

TEST_F(I2CBus, ReceivedBytesAreAnsweredAckThenNoAck) {
    slave.regs[0x10] = 0x5A;
    slave.regs[0x11] = 0xC3;
    u8 buffer[2] = {};
    ASSERT_EQ(I2C_ReadBuffer(&bus, SensorAddress, 0x10, 1, buffer, 2), 0);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(buffer[1], 0xC3);
    // The master's answers: SDA low, wait, pulse, SDA high, wait after the first;
    // SDA high, wait, pulse, SDA low, wait after the last, then the stop.
    const std::string tail = "D1 W W C1 W W C0 W D0 W D0 W C1 W D1 H ";
    ASSERT_GE(slave.events.size(), tail.size());
    EXPECT_EQ(slave.events.substr(slave.events.size() - tail.size()), tail);
    EXPECT_NE(slave.events.find("D0 W W C1 W W C0 W D1 W "), std::string::npos);
}

TEST_F(I2CBus, TransferResultsNameTheStepThatWasNotAcked) {
    const u8 data[3] = {0x81, 1, 2};
    struct Case {
        const char* name;
        bool present;
        int nackDataAfter;
        int write, writeBuffer, read, readBuffer;
    };
    const Case cases[] = {
        {"all acked", true, -1, 0, 0, 0, 0},
        {"no device", false, -1, 1, 1, 1, 1},
        // I2C_Write's first data byte is the register pointer; the second byte is refused.
        {"second data byte refused", true, 0, 2, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slave.present = c.present;
        slave.nackDataAfter = c.nackDataAfter;
        u8 buffer[2];
        EXPECT_EQ(I2C_Write(&bus, SensorAddress, data, 3), c.write);
        EXPECT_EQ(I2C_WriteBuffer(&bus, SensorAddress, 0x81, 1, data + 1, 2), c.writeBuffer);
        EXPECT_EQ(I2C_Read(&bus, SensorAddress, buffer, 2), c.read);
        EXPECT_EQ(I2C_ReadBuffer(&bus, SensorAddress, 0x81, 1, buffer, 2), c.readBuffer);
    }
}

TEST_F(I2CBus, MultiByteRegisterGoesMostSignificantFirst) {
    const u8 data[1] = {0x77};
    ASSERT_EQ(I2C_WriteBuffer(&bus, SensorAddress, 0x0102, 2, data, 1), 0);
    // The slave takes the first register byte as its pointer and the rest as data.
    ASSERT_EQ(slave.writes.size(), 2u);
    EXPECT_EQ(slave.writes[0], std::make_pair(u8{0x01}, u8{0x02}));
    EXPECT_EQ(slave.writes[1], std::make_pair(u8{0x02}, u8{0x77}));
}

// Without the ninth clock after the register byte the slave kept SDA low, the
// stop never happened and the read that followed was taken as a write.
TEST_F(I2CBus, ReadFromRegisterReleasesTheBusBeforeReading) {
    slave.regs[0x92] = 0xAB;
    slave.regs[0x93] = 0x11;
    u8 buffer[2] = {};
    ASSERT_EQ(I2C_ReadFromReg(&bus, SensorAddress, 0x92, buffer, 2), 0);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer[1], 0x11);
    EXPECT_TRUE(slave.writes.empty());
    EXPECT_EQ(bus, 0);

    slave.present = false;
    EXPECT_EQ(I2C_ReadFromReg(&bus, SensorAddress, 0x92, buffer, 2), 1);
}

TEST(I2CPlaceholders, EveryTransferMissesItsAck) {
    ASSERT_EQ(g_I2C_Pins.sdaRead, I2C_PlaceholderPins.sdaRead);
    u8 bus = 0;
    const u8 data[1] = {1};
    u8 buffer[1] = {0xEE};
    EXPECT_EQ(I2C_Write(&bus, 0x72, data, 1), 1);
    EXPECT_EQ(I2C_BeginTransmission(&bus, 0x72, 0), 1);
    EXPECT_EQ(bus, 0);
    EXPECT_EQ(I2C_Read(&bus, 0x72, buffer, 1), 1);
    EXPECT_EQ(I2C_ReadBuffer(&bus, 0x72, 0x92, 1, buffer, 1), 1);

    APDS9960 sensor;
    APDS9960_Initialize(&sensor, 0x72);
    int enabled = 1;
    sensor.bus = &bus;
    sensor.readEnable = &enabled;
    sensor.writeEnable = &enabled;
    u8 id = 0xEE;
    EXPECT_EQ(APDS9960_read8(&sensor, APDS9960_ID, &id), 1);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(APDS9960_Begin(&sensor, 10, 1), 1);
}

TEST_F(I2CBus, SensorSetUpLeavesTheRegistersAsTheChipWantsThem) {
    slave.regs[APDS9960_ID] = 0xAB;
    const u64 before = g_clock.monotonicMS;
    ASSERT_EQ(APDS9960_Begin(&sensor, 10, 1), 0);
    EXPECT_EQ(g_clock.monotonicMS - before, 20u);  // two 10 ms power waits
    EXPECT_EQ(slave.regs[APDS9960_ATIME], 252);
    EXPECT_EQ(slave.regs[APDS9960_CONTROL], 0x01);  // ADC gain 1, proximity gain 0
    EXPECT_EQ(slave.regs[APDS9960_ENABLE], 0x01);   // powered, every engine off
    EXPECT_EQ(slave.regs[APDS9960_GCONF3], 0x00);
    EXPECT_EQ(slave.regs[APDS9960_GCONF1], 0x40);   // FIFO threshold 1
    EXPECT_EQ(slave.regs[APDS9960_GCONF2], 0x40);   // gesture gain 2
    EXPECT_EQ(slave.regs[APDS9960_GPENTH], 50);
    EXPECT_EQ(slave.regs[APDS9960_GPULSE], 0xC9);
    EXPECT_EQ(slave.regs[APDS9960_GCONF4], 0x00);

    slave.regs[APDS9960_ID] = 0xAC;
    EXPECT_EQ(APDS9960_Begin(&sensor, 10, 1), 1);
}

TEST_F(I2CBus, RegisterFieldsAndLimits) {
    struct Case {
        const char* name;
        int (*apply)(APDS9960*);
        u8 reg;
        u8 value;
    };
    const Case cases[] = {
        {"10 ms", [](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, 10); }, APDS9960_ATIME, 252},
        {"1000 ms", [](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, 1000); }, APDS9960_ATIME, 0},
        {"0 ms", [](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, 0); }, APDS9960_ATIME, 255},
        {"pulses 0", [](APDS9960* s) { return APDS9960_setProxPulse(s, 2, 0); }, APDS9960_PPULSE, 0x80},
        {"pulses 200", [](APDS9960* s) { return APDS9960_setProxPulse(s, 1, 200); }, APDS9960_PPULSE, 0x7F},
        {"persistence 9", [](APDS9960* s) { return APDS9960_setProximityInterruptThreshold(s, 1, 2, 9); },
         APDS9960_PERS, 0x70},
        {"LED", [](APDS9960* s) { return APDS9960_setLED(s, 2, 3); }, APDS9960_CONFIG2, 0x30},
        {"proximity gain", [](APDS9960* s) { return APDS9960_setProxGain(s, 3); }, APDS9960_CONTROL, 0x0C},
        {"colour interrupt", [](APDS9960* s) { return APDS9960_enableColorInterrupt(s); }, APDS9960_ENABLE, 0x10},
        {"gestures on", [](APDS9960* s) { return APDS9960_enableGesture(s, 1); }, APDS9960_ENABLE, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        APDS9960_Initialize(&sensor, SensorAddress);
        sensor.bus = &bus;
        sensor.readEnable = &enabled;
        sensor.writeEnable = &enabled;
        EXPECT_EQ(c.apply(&sensor), 0);
        EXPECT_EQ(slave.regs[c.reg], c.value);
    }
    EXPECT_EQ(APDS9960_setADCIntegrationTime(&sensor, NAN), -2);

    slave.regs[APDS9960_ATIME] = 252;
    float ms = 0;
    ASSERT_EQ(APDS9960_getADCIntegrationTime(&sensor, &ms), 0);
    EXPECT_FLOAT_EQ(ms, 4 * 2.78f);
}

TEST_F(I2CBus, MultiByteReadsTakeTheirByteOrder) {
    const u8 bytes[] = {0x12, 0x34, 0x56, 0x78};
    for (int i = 0; i < 4; ++i) slave.regs[0x94 + i] = bytes[i];
    u16 high = 0, low = 0;
    u32 word = 0;
    ASSERT_EQ(APDS9960_read16(&sensor, 0x94, &high), 0);
    ASSERT_EQ(APDS9960_read16R(&sensor, 0x94, &low), 0);
    ASSERT_EQ(APDS9960_read32(&sensor, 0x94, &word), 0);
    EXPECT_EQ(high, 0x1234);
    EXPECT_EQ(low, 0x3412);
    EXPECT_EQ(word, 0x12345678u);

    const u8 colour[] = {1, 0, 2, 0, 3, 0, 4, 1};  // clear, red, green, blue, low byte first
    for (int i = 0; i < 8; ++i) slave.regs[APDS9960_CDATAL + i] = colour[i];
    u16 r, g, b, c;
    ASSERT_EQ(APDS9960_getColorData(&sensor, &r, &g, &b, &c), 0);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(r, 2);
    EXPECT_EQ(g, 3);
    EXPECT_EQ(b, 0x104);
}

// A failed transfer or a record nobody enabled gives a result apart from the
// data, and the data 0: never a valid-looking reading.
TEST_F(I2CBus, FailedReadsAreResultsNotValues) {
    slave.regs[APDS9960_PDATA] = 77;
    u8 proximity = 0xEE;
    APDS9960 idle;
    APDS9960_Initialize(&idle, SensorAddress);
    EXPECT_EQ(APDS9960_readProximity(&idle, &proximity), APDS9960_NotEnabled);
    EXPECT_EQ(proximity, 0);
    EXPECT_EQ(APDS9960_write8(&idle, APDS9960_ENABLE, 1), APDS9960_NotEnabled);
    EXPECT_TRUE(slave.events.empty());

    proximity = 0xEE;
    slave.present = false;
    EXPECT_EQ(APDS9960_readProximity(&sensor, &proximity), 1);
    EXPECT_EQ(proximity, 0);

    slave.present = true;
    ASSERT_EQ(APDS9960_readProximity(&sensor, &proximity), 0);
    EXPECT_EQ(proximity, 77);
}

TEST_F(I2CBus, DriverRunsTheBusSlowlyAndRestoresTheSpeed) {
    int slowDelays = 0;
    static int* counter;
    counter = &slowDelays;
    g_I2C_Delay = [] { *counter += g_I2C_SpeedFast == 0 ? 1 : 0; };
    g_I2C_SpeedFast = 1;
    u8 value;
    APDS9960_read8(&sensor, APDS9960_ID, &value);
    EXPECT_GT(slowDelays, 0);
    EXPECT_EQ(g_I2C_SpeedFast, 1);
}

struct GestureCase {
    const char* name;
    std::vector<u8> gstatus;  // one per validity check
    std::vector<u8> levels;   // GFLVL per round
    std::vector<u8> fifo;     // the bytes the FIFO gives, in order
    u8 gesture;
};

// Two rounds whose up-down differences are +20 then -20: the first raises the
// down count, the second finds it set. Bytes (10, 30) give -20, not 236.
TEST_F(I2CBus, GestureReadsFollowTheFifoSamples) {
    const GestureCase cases[] = {
        {"down then up gives up", {1, 1}, {1, 1}, {30, 10, 0, 0, 10, 30, 0, 0}, APDS9960_UP},
        {"up then down gives down", {1, 1}, {1, 1}, {10, 30, 0, 0, 30, 10, 0, 0}, APDS9960_DOWN},
        {"right then left gives left", {1, 1}, {1, 1}, {0, 0, 40, 0, 0, 0, 0, 40}, APDS9960_LEFT},
        {"left then right gives right", {1, 1}, {1, 1}, {0, 0, 0, 40, 0, 0, 40, 0}, APDS9960_RIGHT},
        {"difference 13 is no movement", {1}, {1}, {23, 10, 10, 23}, APDS9960_GESTURE_NONE},
        {"no valid gesture", {0}, {}, {}, APDS9960_GESTURE_NONE},
        {"movement then the sensor stops", {1, 0}, {1}, {30, 10, 0, 0}, APDS9960_GESTURE_NONE},
    };
    for (const GestureCase& c : cases) {
        SCOPED_TRACE(c.name);
        APDS9960_resetCounts(&sensor);
        slave.gstatus.assign(c.gstatus.begin(), c.gstatus.end());
        slave.fifo.clear();
        size_t at = 0;
        for (u8 level : c.levels) {
            (void)level;
            for (int i = 0; i < 4; ++i) slave.fifo.push_back(c.fifo[at++]);
        }
        slave.regs[APDS9960_GFLVL] = 1;
        u8 gesture = 0xEE;
        EXPECT_EQ(APDS9960_readGesture(&sensor, &gesture), 0);
        EXPECT_EQ(gesture, c.gesture);
    }
}

TEST_F(I2CBus, GestureReadIsBoundedWhateverTheSensorReports) {
    // A full FIFO level of 255 reads 32 samples into the 128-byte buffer.
    slave.gstatus = {1};
    slave.regs[APDS9960_GFLVL] = 255;
    u8 gesture = 0xEE;
    EXPECT_EQ(APDS9960_readGesture(&sensor, &gesture), 0);
    EXPECT_EQ(slave.fifoBytesRead, 128);

    // Movement in one direction for ever: at most 32 rounds, nothing reported, counts cleared.
    slave.gstatus.assign(100, 1);
    slave.regs[APDS9960_GFLVL] = 1;
    slave.fifo.clear();
    for (int i = 0; i < 100; ++i) slave.fifo.insert(slave.fifo.end(), {30, 10, 0, 0});
    slave.gstatusReads = 0;
    EXPECT_EQ(APDS9960_readGesture(&sensor, &gesture), 0);
    EXPECT_EQ(gesture, APDS9960_GESTURE_NONE);
    EXPECT_EQ(slave.gstatusReads, APDS9960_GestureMaxRounds);
    for (u8 count : sensor.counts) EXPECT_EQ(count, 0);

    // A bus held low acks everything and reads zeros: no valid gesture.
    slave.stuckLow = 1;
    EXPECT_EQ(APDS9960_readGesture(&sensor, &gesture), 0);
    EXPECT_EQ(gesture, APDS9960_GESTURE_NONE);

    // Nobody on the bus: the transfer's result, no gesture.
    slave.stuckLow = 0;
    slave.phase = FakeSlave::Idle;
    slave.slaveSda = 1;
    slave.present = false;
    gesture = 0xEE;
    EXPECT_EQ(APDS9960_readGesture(&sensor, &gesture), 1);
    EXPECT_EQ(gesture, APDS9960_GESTURE_NONE);
}

TEST(APDS9960Colour, TemperatureAndIlluminance) {
    struct Case {
        u16 r, g, b;
        int temperature, lux;  // single-precision figures worked out step by step
    };
    const Case cases[] = {
        {100, 120, 80, 4526, 98},
        {1000, 800, 600, 3499, 498},
        {500, 400, 900, 1834, 0},     // negative illuminance
        {65535, 65535, 65535, 8890, 34196},
        {100, 0, 0, 40943, 0},
        {0, 100, 150, 65535, 48},     // past the 16 bits: the largest count
        {0, 0, 0, 0, 0},              // darkness: 0 / 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
        EXPECT_NEAR(APDS9960_calculateColorTemperature(c.r, c.g, c.b), c.temperature, 1);
        EXPECT_NEAR(APDS9960_calculateLux(c.r, c.g, c.b), c.lux, 1);
    }
}

}  // namespace
