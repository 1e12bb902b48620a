// ModbusDaemon: supervises one Modbus daemon process (a separate program) serving one
// bus in one role, and the Unix stream socket of length-prefixed frames to it. Each
// record runs as one worker task: start, connect, read, and restart after a back-off.
#pragma once
#include "VanuCore/Libs/Types.h"

struct StateMachineTask;

enum ModbusDaemonKind : i32 {
    ModbusDaemonKind_MasterRTU = 0,
    ModbusDaemonKind_MasterTCP = 1,
    ModbusDaemonKind_SlaveRTU = 2,
    ModbusDaemonKind_SlaveTCP = 3,
};

enum ModbusDaemonState : i32 {
    ModbusDaemonState_START = 0,
    ModbusDaemonState_STARTED = 1,
    ModbusDaemonState_CONNECTING = 2,
    ModbusDaemonState_READY = 3,
    ModbusDaemonState_DEAD = 4,
};

// Frame types: type (u8), payload length (u16 big-endian), payload.
enum ModbusDaemonFrame : u8 {
    ModbusDaemonFrame_Subscribe = 1,
    ModbusDaemonFrame_Unsubscribe = 2,
    ModbusDaemonFrame_Write = 3,
    ModbusDaemonFrame_Values = 4,
    ModbusDaemonFrame_Error = 5,
    ModbusDaemonFrame_Status = 6,
    ModbusDaemonFrame_SetRegister = 7,
    ModbusDaemonFrame_ExternalWrite = 8,
};

constexpr int ModbusDaemon_BufferSize = 4096;
constexpr int ModbusDaemon_MaxPayload = ModbusDaemon_BufferSize - 3;
constexpr u64 ModbusDaemon_FirstBackoffMS = 2000;
constexpr u64 ModbusDaemon_MaxBackoffMS = 60000;
constexpr u64 ModbusDaemon_KillGraceMS = 50;
constexpr char ModbusDaemon_DefaultProgram[] = "/usr/bin/ModbusDaemon";

// frame: type at byte 0, length at bytes 1-2; payload at byte 3. Valid only during the call.
typedef void (*ModbusDaemon_FrameCallback)(const u8* frame, const u8* payload, void* user);
typedef void (*ModbusDaemon_ReadyCallback)(int ready, void* user);

struct ModbusDaemon {
    i32 kind;                // ModbusDaemonKind
    char name[64];           // serial path, "%s:%d" or "slave:%s:%d"; log name and task sub-name
    i32 baud;
    i32 parity;              // a character such as 'N'
    i32 dataBits;
    i32 stopBits;
    char host[64];
    i32 tcpPort;
    i32 coilCount;           // slave kinds: the four map sizes
    i32 discreteInputCount;
    i32 holdingRegisterCount;
    i32 inputRegisterCount;
    char programPath[256];
    char socketPath[64];
    i32 state;               // ModbusDaemonState
    i32 pid;                 // -1 none
    u64 backoff;             // ms to sleep after the next death
    i32 attempts;            // deaths since the last connection
    i32 socket;              // -1 none
    u8 buffer[ModbusDaemon_BufferSize];
    i32 fill;
    StateMachineTask* task;
    ModbusDaemon_FrameCallback frameCallback;
    ModbusDaemon_ReadyCallback readyCallback;
    void* user;
    u8 registered;           // holds its socket path in the table of daemons
};

// 0; -1 the task cannot be created; -2 a text longer than its field, a host outside
// [A-Za-z0-9.:-], or a number out of range; -3 another daemon uses the same socket path.
int ModbusDaemon_Initialize(ModbusDaemon* d, const char* device, int baud, int parity, int dataBits, int stopBits,
                            const char* program, ModbusDaemon_FrameCallback frameCallback,
                            ModbusDaemon_ReadyCallback readyCallback, void* user);
int ModbusDaemon_InitializeTCP(ModbusDaemon* d, const char* host, int port, const char* program,
                               ModbusDaemon_FrameCallback frameCallback, ModbusDaemon_ReadyCallback readyCallback,
                               void* user);
int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* d, const char* device, int baud, int parity, int dataBits,
                                    int stopBits, int coils, int discreteInputs, int holdingRegisters,
                                    int inputRegisters, const char* program, ModbusDaemon_FrameCallback frameCallback,
                                    ModbusDaemon_ReadyCallback readyCallback, void* user);
int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* d, const char* host, int port, int coils, int discreteInputs,
                                    int holdingRegisters, int inputRegisters, const char* program,
                                    ModbusDaemon_FrameCallback frameCallback,
                                    ModbusDaemon_ReadyCallback readyCallback, void* user);
// One step of the state machine; the task calls it on every turn it gets.
void ModbusDaemon_Work(ModbusDaemon* d, u64 nowMS);
int ModbusDaemon_IsReady(const ModbusDaemon* d);
// -1 not ready; -2 header not sent whole; -3 payload not sent whole (both mark it dead); 0 sent.
int ModbusDaemon_Send(ModbusDaemon* d, const u8 header[3], const u8* payload);
// Several whole frames (type, length, payload each) in one write, for bursts. -1 not
// ready or not whole frames; -3 not sent whole (dead then); 0 sent.
int ModbusDaemon_SendFrames(ModbusDaemon* d, const u8* frames, int length);
void ModbusDaemon_SendSubscribe(ModbusDaemon* d, const u8 payload[10]);
void ModbusDaemon_SendUnsubscribe(ModbusDaemon* d, const u8 payload[6]);
int ModbusDaemon_SendWrite(ModbusDaemon* d, const u8* payload);
int ModbusDaemon_SendSetRegister(ModbusDaemon* d, const u8* payload);
// Takes bytes as if received on the socket: frames are checked and delivered. 0; -1 a
// protocol error (a length above the buffer), after which the daemon is dead.
int ModbusDaemon_Deliver(ModbusDaemon* d, const u8* bytes, int n);
// 0 when a frame of this type may have this payload; -1 a type the controller does not
// take; -2 a payload shorter than its fields or whose count disagrees with its length.
int ModbusDaemon_CheckFrame(u8 type, const u8* payload, int length);
// Closes the socket, hands the process to the reaper (SIGTERM now, SIGKILL 50 ms later),
// deletes the task; the state is START. Never waits.
void ModbusDaemon_Dispose(ModbusDaemon* d);
// Children still being killed or not yet collected.
int ModbusDaemon_PendingReaps();
