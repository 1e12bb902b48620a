// Displays: the registry of display descriptions that running logic applications
// offer, and its app. Its session "Displays" lists them, hands one out as a file
// through the file-transfer client (the client asks again until it gets the URL)
// and stores the controller's start page, startpage.widget.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"

struct App;
struct ComMessage;
struct wComSession;

constexpr char Displays_AppUUID[] = "383375b8-09c4-4b0e-8add-ace43cf7e2b6";  // also the session kind
constexpr char Displays_StartpageFile[] = "startpage.widget";

struct Displays {
    wString folder;
    wComSession* session;  // null when it could not be spawned
    LinkedList displays;   // json_t*, one reference each, registration order
};

struct DisplaysVAPP {
    App* app;
};

extern Displays g_Displays;
extern DisplaysVAPP* g_DisplaysVAPP;

// App: 0; -1 no memory; -2 the app could not be registered.
int  DisplaysVAPP_Initialize();
int  DisplaysVAPP_Start(void* context);  // 0; -1
int  DisplaysVAPP_Stop(void* context);   // 0; -1 without the app
void DisplaysVAPP_Dispose();

// Registry: 0; -1 the folder cannot be created (-1 no memory, -2 failed for the Ptr form).
int  Displays_Initialize(Displays* registry, const char* folder);
int  Displays_InitializeGlobal();
int  Displays_InitializePtr(const char* folder, Displays** out);
// 0 added (a reference taken); 1 that "uuid" is registered already; -1 no "uuid" text.
int  Displays_RegisterDisplay(Displays* registry, json_t* display);
void Displays_UnregisterDisplay(Displays* registry, json_t* display);
json_t* Displays_GetDisplay(Displays* registry, const char* uuid);  // borrowed, or null
// 1 while displays are registered (nothing released); else 0.
int  Displays_Dispose(Displays* registry);
int  Displays_DisposeGlobal();
int  Displays_DisposePtr(Displays** registry);
int  Displays_JSONMessageReceived(void* context, ComMessage* request, json_t* body, json_t** outData, u64 nowMS);
