// TarvoVAPP: the app "Tarvo". Its start builds the serial device network on its
// port and loads the devices of the folder "Tarvo"; its stop takes it down.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/hardware/Tarvo.h"

struct App;

constexpr char TarvoVAPP_AppUUID[] = "6d6f90ce-ba4c-4431-8d40-97641758cfe9";
constexpr char TarvoVAPP_Icon[] = "5881095";

struct TarvoVAPP {
    App* app;
    char port[Serial_PathMax + 1];
    Tarvo* network;  // null while stopped
};

extern TarvoVAPP* g_TarvoVAPP;

int  TarvoVAPP_Initialize(const char* defaultPort);  // 0; 1 exists; -1 out of memory or no port; -2 registration
int  TarvoVAPP_Start(void* context);                 // 0; -1 no app record; -2 the network failed
int  TarvoVAPP_Stop(void* context);                  // 0; -1 no app record
void TarvoVAPP_Dispose();
