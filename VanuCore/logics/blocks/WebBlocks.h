// Web and schedule block types: the constructors the runtime's type table calls by
// code (1601 Weather, 608 ZLKBokning, 801 AdvancedSchedule). Each sets the block's
// four operations; 0, or -1 when the instance cannot be allocated.
#pragma once
#include "VanuCore/logics/LogicsApp.h"

struct SimpleHTTPClient;
struct wHTTPClient;

int Logics_Weather_Initialize(LogicsBlock* block, void** instance);
int Logics_ZLKBokning_Initialize(LogicsBlock* block, void** instance);
int Logics_AdvancedSchedule_Initialize(LogicsBlock* block, void** instance);

// The forecast host when "services/weatherHost" is not set.
inline constexpr char Logics_Weather_DefaultHost[] = "api.open-meteo.com";
inline constexpr u64 Logics_ZLKBokning_MaxReply = 64u * 1024u;

// The HTTP completions (user is the block's request record, or the instance).
void Logics_Weather_Callback(void* user, int event, SimpleHTTPClient* client);
int  Logics_ZLKBokning_PostStatus(wHTTPClient* client, int event, void* user);

// A weather reply body applied to the instance, as on a completed request
// (also what the fuzz target feeds): 0 a reading taken, -1 an error recorded.
int  Logics_Weather_ApplyReply(void* instance, const char* body, u64 monotonicMS);
// A booking reply text applied to the instance: 0.
int  Logics_ZLKBokning_ApplyReply(void* instance, const char* text, size_t length);
// 1 when the text may be sent as a booking host, port or path.
int  Logics_ZLKBokning_ValidHost(const char* host);
int  Logics_ZLKBokning_ValidPath(const char* path);
// The next weather fetch as wall-clock seconds (for tests and the console).
double Logics_Weather_NextFetchWall(void* instance);
