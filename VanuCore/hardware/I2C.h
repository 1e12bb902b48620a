// I2C: a bit-banged I2C master on two general-purpose lines (open-drain SDA
// and SCL). It busy-waits for its bit timing, so it must never run inside the
// main loop's passes; nothing calls it yet.
#pragma once
#include "VanuCore/Libs/Types.h"

// The line operations a board port provides; each returns at once. The
// default binds every level to the core's placeholder, so SDA reads back the
// last level written and no acknowledge is ever seen.
struct I2C_Pins {
    void (*sdaHigh)();  // release SDA
    void (*sdaLow)();
    void (*sclHigh)();
    void (*sclLow)();
    int (*sdaRead)();   // 0 low, else high
    void (*hook)();     // at the start and the end of every transfer
};

extern I2C_Pins g_I2C_Pins;
extern const I2C_Pins I2C_PlaceholderPins;
// 1: half-bit delay of 16 no-operations; 0: 63.
extern u8 g_I2C_SpeedFast;
// The half-bit delay; tests install their own.
extern void (*g_I2C_Delay)();

void I2C_Delay();
// Busy-waits n no-operation instructions.
void I2C_Spin(int n);

int I2C_Initialize(u8* bus);
// 2 a transmission is open (nothing sent); 1 no ack (stopped); 0 acked (state 1).
int I2C_BeginTransmission(u8* bus, u8 address, u8 read);
int I2C_EndTransmission(u8* bus);
// Sends the byte and clocks its ack: 0 acked, 1 not.
int I2C_WriteByte(u8* bus, u8 byte);
u8  I2C_ReadByte();
// 1 no ack at the address, 2 at a data byte; 0 all acked.
int I2C_Write(u8* bus, u8 address, const u8* data, int length);
// 1 address, 2 register, 3 data not acked; 0.
int I2C_WriteBuffer(u8* bus, u8 address, u32 reg, int regLength, const u8* data, int length);
// 1 address, 3 read address not acked; 0.
int I2C_Read(u8* bus, u8 address, u8* buffer, int length);
// 1 address, 2 register, 3 read address not acked; 0.
int I2C_ReadBuffer(u8* bus, u8 address, u32 reg, int regLength, u8* buffer, int length);
// Sets the register pointer, then I2C_Read: the begin's result when it failed
// (1 no ack, 2 a transmission is open), 2 the register was not acked, else I2C_Read's.
int I2C_ReadFromReg(u8* bus, u8 address, u8 reg, u8* buffer, int length);
void I2C_Dispose();
