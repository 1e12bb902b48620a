/*
 * Composes I2C transfers from small line sequences (start, byte, ack check, repeated start, stop)
 * that act through the shared g_I2C_Pins table and are paced by g_I2C_Delay. The whole-transfer
 * calls run from Start to Finish, which sends the stop and calls the hook on success and failure
 * alike, and they ignore the caller's bus byte. The begin, write, end path keeps the bus open
 * between calls instead, with that byte at 1 until the end.
 */
#include "VanuCore/hardware/I2C.h"

#include "VanuCore/core/VanuCore.h"

namespace {

void PlaceholderSdaHigh() { g_VC_PlaceHolder_Value_INT = 1; }
void PlaceholderSdaLow() { g_VC_PlaceHolder_Value_INT = 0; }
void PlaceholderScl() {}
int PlaceholderSdaRead() { return g_VC_PlaceHolder_Value_INT; }

void Wait() { g_I2C_Delay(); }

// SDA falling while SCL is high is the start condition. SCL is not raised here, so the bus must be
// idle with SCL high, as Stop leaves it.
void Start() {
    g_I2C_Pins.sdaHigh();
    Wait();
    g_I2C_Pins.sdaLow();
    Wait();
    g_I2C_Pins.sclLow();
}

// Entered with SCL low after a clock pulse. SDA has to rise before SCL does: rising afterwards, it
// would signal a stop.
void RepeatedStart() {
    g_I2C_Pins.sdaHigh();
    Wait();
    g_I2C_Pins.sclHigh();
    Wait();
    Wait();
    g_I2C_Pins.sdaLow();
    Wait();
    g_I2C_Pins.sclLow();
}

// SDA is pulled low first so that it can rise while SCL is high, which is the stop condition.
void Stop() {
    g_I2C_Pins.sdaLow();
    Wait();
    g_I2C_Pins.sclHigh();
    Wait();
    g_I2C_Pins.sdaHigh();
}

// Leaves SCL low, so the caller may change SDA next without making a start or stop condition.
void ClockPulse() {
    Wait();
    g_I2C_Pins.sclHigh();
    Wait();
    Wait();
    g_I2C_Pins.sclLow();
    Wait();
}

// 0 when the receiver pulled SDA low; 1 when it stayed high (no ninth clock then).
int CheckAck() {
    // SDA must be released before the read; a line still held low by the master would look like an
    // ack.
    g_I2C_Pins.sdaHigh();
    Wait();
    if (g_I2C_Pins.sdaRead() != 0) return 1;
    ClockPulse();
    Wait();
    return 0;
}

void SendByte(u8 byte) {
    // The highest bit goes first: 0xA0 sends high, low, high, then five lows.
    for (int bit = 7; bit >= 0; --bit) {
        if ((byte >> bit) & 1) {
            g_I2C_Pins.sdaHigh();
        } else {
            g_I2C_Pins.sdaLow();
        }
        Wait();
        ClockPulse();
    }
    g_I2C_Pins.sdaHigh();
}

// The master's answer after a received byte: ack when more follow.
void Answer(bool more) {
    if (more) {
        g_I2C_Pins.sdaLow();
    } else {
        g_I2C_Pins.sdaHigh();
    }
    Wait();
    ClockPulse();
    // After an ack SDA is released for the sender's next byte; after the last byte it is held low,
    // ready for the stop.
    if (more) {
        g_I2C_Pins.sdaHigh();
    } else {
        g_I2C_Pins.sdaLow();
    }
    Wait();
}

void ReceiveBytes(u8* buffer, int length) {
    for (int i = 0; i < length; ++i) {
        buffer[i] = I2C_ReadByte();
        // The last byte gets no ack, which tells the slave to stop sending: of two bytes, the
        // first is acked and the second is not.
        Answer(i + 1 < length);
    }
}

// Sends the bytes of reg, most significant first; 0 when every one was acked.
int SendRegister(u32 reg, int regLength) {
    // With reg 0x1234 and regLength 2 this sends 0x12, then 0x34.
    for (int i = regLength - 1; i >= 0; --i) {
        SendByte(static_cast<u8>(reg >> (8 * i)));
        if (CheckAck() != 0) return 1;
    }
    return 0;
}

int Finish(int result) {
    Stop();
    g_I2C_Pins.hook();
    return result;
}

}  // namespace

const I2C_Pins I2C_PlaceholderPins = {PlaceholderSdaHigh, PlaceholderSdaLow, PlaceholderScl,
                                      PlaceholderScl,     PlaceholderSdaRead, g_VC_PlaceHolder_Function_VOID};
I2C_Pins g_I2C_Pins = I2C_PlaceholderPins;
u8 g_I2C_SpeedFast = 1;
void (*g_I2C_Delay)() = I2C_Delay;

void I2C_Spin(int n) {
    // The volatile writes keep the compiler from dropping the loop.
    volatile int spins = 0;
    for (int i = 0; i < n; ++i) spins = i;
    (void)spins;
}

void I2C_Delay() { I2C_Spin(g_I2C_SpeedFast != 0 ? 16 : 63); }

int I2C_Initialize(u8* bus) {
    *bus = 0;
    return 0;
}

int I2C_BeginTransmission(u8* bus, u8 address, u8 read) {
    if (*bus == 1) return 2;
    g_I2C_Pins.hook();
    Start();
    // The address is in its 8-bit form with the direction in bit 0: 0xA0 stays 0xA0 for a write
    // and becomes 0xA1 for a read.
    SendByte(static_cast<u8>((address & 0xFE) | (read != 0 ? 1 : 0)));
    if (CheckAck() != 0) return Finish(1);
    *bus = 1;
    g_I2C_Pins.hook();
    return 0;
}

int I2C_EndTransmission(u8* bus) {
    Stop();
    *bus = 0;
    return 0;
}

int I2C_WriteByte(u8*, u8 byte) {
    SendByte(byte);
    // The receiver holds SDA low for its ack until a ninth clock: without one the stop that
    // follows never reaches the bus.
    return CheckAck();
}

// Samples each bit before its clock pulse, after the wait that ended the pulse before. The ack is
// left to the caller.
u8 I2C_ReadByte() {
    u8 byte = 0;
    g_I2C_Pins.sdaHigh();
    for (int bit = 7; bit >= 0; --bit) {
        if (g_I2C_Pins.sdaRead() != 0) byte = static_cast<u8>(byte | (1u << bit));
        Wait();
        ClockPulse();
    }
    return byte;
}

// A length of 0 sends just the address, so the result tells whether a device answers there.
int I2C_Write(u8*, u8 address, const u8* data, int length) {
    g_I2C_Pins.hook();
    Start();
    SendByte(address);
    if (CheckAck() != 0) return Finish(1);
    for (int i = 0; i < length; ++i) {
        SendByte(data[i]);
        if (CheckAck() != 0) return Finish(2);
    }
    return Finish(0);
}

int I2C_WriteBuffer(u8*, u8 address, u32 reg, int regLength, const u8* data, int length) {
    g_I2C_Pins.hook();
    Start();
    SendByte(address);
    if (CheckAck() != 0) return Finish(1);
    if (SendRegister(reg, regLength) != 0) return Finish(2);
    for (int i = 0; i < length; ++i) {
        SendByte(data[i]);
        if (CheckAck() != 0) return Finish(3);
    }
    return Finish(0);
}

int I2C_Read(u8*, u8 address, u8* buffer, int length) {
    g_I2C_Pins.hook();
    Start();
    SendByte(address);
    if (CheckAck() != 0) return Finish(1);
    RepeatedStart();
    // Adding 1 sets the read bit only when the address is even: 0xA0 gives 0xA1.
    SendByte(static_cast<u8>(address + 1));
    if (CheckAck() != 0) return Finish(3);
    ReceiveBytes(buffer, length);
    return Finish(0);
}

int I2C_ReadBuffer(u8*, u8 address, u32 reg, int regLength, u8* buffer, int length) {
    g_I2C_Pins.hook();
    Start();
    SendByte(address);
    if (CheckAck() != 0) return Finish(1);
    if (SendRegister(reg, regLength) != 0) return Finish(2);
    RepeatedStart();
    Wait();
    Wait();
    SendByte(static_cast<u8>(address + 1));
    if (CheckAck() != 0) return Finish(3);
    Wait();
    Wait();
    Wait();
    ReceiveBytes(buffer, length);
    return Finish(0);
}

int I2C_ReadFromReg(u8* bus, u8 address, u8 reg, u8* buffer, int length) {
    // Without the register pointer set, the read would take another register's bytes as these.
    const int begun = I2C_BeginTransmission(bus, address, 0);
    if (begun != 0) return begun;
    const int acked = I2C_WriteByte(bus, reg);
    // The stop goes out before the ack is judged, so the bus is closed and its byte is 0 on both
    // outcomes.
    I2C_EndTransmission(bus);
    if (acked != 0) return 2;
    return I2C_Read(bus, address, buffer, length);
}

void I2C_Dispose() {}
