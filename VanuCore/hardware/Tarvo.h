// Tarvo: the serial device network on the gateway's second serial line. The
// wCom stack runs over a DataLink framing on the port; per remote device a
// TarvoDevice keeps its peripherals in step with points of the point model.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/hardware/Serial.h"
#include "VanuCore/hardware/TarvoDevice.h"

struct StateMachineTask;
struct wComDevice;
struct wComSession;

constexpr char Tarvo_Folder[] = "Tarvo";
constexpr char Tarvo_SessionUUID[] = "4dadc5de-c799-4c85-bbbc-f03003ed7241";
constexpr i32 Tarvo_BaudRate = 9600;
constexpr int Tarvo_MaxBodySize = 500;
constexpr size_t Tarvo_PathMax = 4096;
// Message prints a peer can cause: at most this many a second, the rest counted.
constexpr u32 Tarvo_PrintsPerSecond = 4;

struct Tarvo_PrintLimit {
    u64 windowEnd;    // monotonic ms
    u32 shown;        // prints in this window
    u32 suppressed;   // prints left out since the last summary
};

struct Tarvo {
    wString folder;
    Serial serial;
    DataLink dataLink;
    wComNetwork network;
    wComTransport transport;
    wComDevice* endpoint;
    wComSession* session;
    StateMachineTask* task;
    LinkedList devices;       // TarvoDevice*, owned
    u64 listenUntil;          // monotonic ms; 0 not listening
    u8 savedThisTurn;         // a device file was written in this turn
    Tarvo_PrintLimit prints;
};

// port: the device path (the controller passes its argument "port", else /dev/ttyUSB0).
// 0; -1 the folder cannot be created; -2 the task cannot be created; -3 the port is the board line.
int  Tarvo_Initialize(Tarvo* network, const char* folder, const char* port);
int  Tarvo_InitializePtr(Tarvo** out, const char* folder, const char* port);  // 0, -1 memory, -2 failure
void Tarvo_Work(Tarvo* network, u64 nowMS);
int  Tarvo_Load(Tarvo* network, const char* folder);  // devices created
TarvoDevice* Tarvo_CreateDevice(Tarvo* network, const char* path, const TarvoBindRecord* record);
TarvoDevice* Tarvo_GetDevice(Tarvo* network, const ComID* id);
TarvoPeripheral* Tarvo_GetPeripheral(Tarvo* network, const ComID* id);
void Tarvo_ListenForDevices(Tarvo* network, u64 durationMS);
void Tarvo_StopListeningForDevices(Tarvo* network);
int  Tarvo_MessageReceived(void* network, ComMessage* message, u64 nowMS);  // 1 answered
// 1 when a message print may go out now; a suppressed run is summed up in one line.
int  Tarvo_MayPrint(Tarvo* network, u64 nowMS);
void Tarvo_Dispose(Tarvo* network);
void Tarvo_DisposePtr(Tarvo** network);
