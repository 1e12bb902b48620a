// VanuController: the controller app, the composition root. Init finds the
// gateway's MAC address, starts the core and the remote command service and
// registers the controller as an app; its Start brings up the point model, the
// data services and the apps of the field devices and the logic engine; it also
// installs downloaded program files for the update module.
#pragma once
#include "VanuCore/Libs/Types.h"

struct App;
struct SimpleHTTPClient;

constexpr char VanuController_AppID[] = "b3c99a29-8a48-4cd1-8236-475447509b44";
constexpr char VanuController_ProgramFile[] = "VanuController";
// The download lands in the working folder's own tmp/, not in a world-writable /tmp.
constexpr char VanuController_DownloadFile[] = "tmp/software.bin";
constexpr u64 VanuController_DownloadTimeoutMS = 30000;
constexpr size_t VanuController_URLMax = 1023;

extern App* g_VanuController;

// Exits with status 1 when no MAC address can be found; else 0, or -1 when the
// controller app cannot be registered.
int  VanuController_Init(void* argument);
int  VanuController_DaemonWork(void* argument);  // 2 restart, else 0
void VanuController_Dispose(void* argument);
int  VanuController_Start(void* context);
void VanuController_Work(void* context, u64 nowMS);
int  VanuController_Stop(void* context);
// The update module's start hook: 0 download started, -1 not.
int  VanuController_OTAStart(const char* url, const u8 md5[16]);
void VanuController_OTAStartCallback(void* user, int event, SimpleHTTPClient* client);
// Installs the verified download over the program file: 0 installed (the restart is
// armed); negative when a step failed (the old program file is back in place).
int  VanuController_Install(const char* download, const char* program, const u8 md5[16]);

// 0 with the default-route interface's name in out[16]; -1.
int  get_default_route_interface(char* out);
int  get_mac_address(const char* interfaceName, u8* mac);  // 0, -1
// 0 with the MAC address of the default-route interface; -1 also for all zeros.
int  get_mac_default_route(u8* mac);
