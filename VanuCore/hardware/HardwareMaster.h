// HardwareMaster: runs the board link in the controller. A priority task steps the
// board line on every worker pass, a session on the cloud network answers
// "Discover" for the hardware, and an hourly check keeps the system clock, the
// board's clock ("INT/RTC") and an NTP server in agreement.
#pragma once
#include "VanuCore/Libs/Types.h"

struct ComMessage;
struct Hardware;
struct NTPClient;
struct StateMachineTask;
struct wComSession;

constexpr char HardwareMaster_SessionUUID[] = "420e25aa-b2ae-4ea8-9db0-5487dc11fb35";
constexpr u64 HardwareMaster_ClockCheckMS = 3600000;
constexpr u64 HardwareMaster_ClockToleranceMS = 4000;
constexpr u64 HardwareMaster_AnswerTimeoutMS = 1000;
constexpr u32 HardwareMaster_DiscoverTextMax = 200;  // "name" and "area" are cut to this

struct HardwareMaster {
    Hardware* hardware;
    wComSession* session;     // "STRING(Hardware)" / "UI8(1)" on the cloud network's device
    StateMachineTask* task;   // priority
};

// 0; -1 the session could not be made, -2 the task could not be made. The task and
// the timer are made even without the session, so the board line runs regardless.
int  HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware);
int  HardwareMaster_InitializePtr(Hardware* hardware, HardwareMaster** out);  // 0, -1, -2
void HardwareMaster_Dispose(HardwareMaster* master);
void HardwareMaster_DisposePtr(HardwareMaster** master);

void HardwareMaster_Work(StateMachineTask* task, u64 nowMS);
int  HardwareMaster_MessageReceived(void* master, ComMessage* message, u64 nowMS);  // 1 a "Discover"
void HardwareMaster_SchedulerTask(void* master, u64 monotonicNow, u64 wallNow, u64 nextDue);
void HardwareMaster_NTP_Callback(NTPClient* client, u64 nowMS, int failed, void* master, u64 ntpTimeMS);
