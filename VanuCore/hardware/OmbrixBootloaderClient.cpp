#include "VanuCore/hardware/OmbrixBootloaderClient.h"

#include <cstring>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/SimpleHTTPClient.h"

const char* const OmbrixBootloaderClient_State_Str[OmbrixBootloaderClient_State_Count + 1] = {
    "Idle",    "GetLatest",  "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",   "Erasing",    "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
    "Restart", "Restarting", "ERROR",         "ERRORWAIT", "SPRCHALT",        nullptr,
};

void OmbrixBootloader_HWInfo_Print(const OmbrixBootloader_HWInfo* info) { (void)info; }

void OmbrixBootloader_HWInfo_Clear(OmbrixBootloader_HWInfo* info) {
    if (info != nullptr) std::memset(info, 0, sizeof(*info));
}

int OmbrixBootloader_HWInfo_Read(OmbrixBootloader_HWInfo* info, const u8* body, u32 length) {
    (void)info, (void)body, (void)length;
    return -1;
}

int OmbrixBootloader_IsPlainName(const char* text) {
    (void)text;
    return 0;
}

int OmbrixBootloader_Image_Parse(const u8* data, u32 size, OmbrixBootloader_Image* out) {
    (void)data, (void)size, (void)out;
    return -1;
}

int OmbrixBootloaderClient_Initialize(const char* folder, const char* baseURL, wComSession* session,
                                      const ComValue* destination, OmbrixBootloader_HWInfo* info,
                                      OmbrixBootloaderClient** out) {
    (void)folder, (void)baseURL, (void)session, (void)destination, (void)info, (void)out;
    return -1;
}

int OmbrixBootloaderClient_Work(OmbrixBootloaderClient* client, u64 nowMS) {
    (void)nowMS;
    return client != nullptr ? client->state : 0;
}

int OmbrixBootloaderClient_NextMessage(OmbrixBootloaderClient* client, ComMessage* out, u64 nowMS) {
    (void)client, (void)out, (void)nowMS;
    return 0;
}

int OmbrixBootloaderClient_MessageReceived(OmbrixBootloaderClient* client, ComMessage* message, u64 nowMS) {
    (void)client, (void)message, (void)nowMS;
    return 0;
}

int OmbrixBootloaderClient_IsTransferring(const OmbrixBootloaderClient* client) {
    return client != nullptr && client->state >= OmbrixBootloaderClient_State_Erase &&
           client->state <= OmbrixBootloaderClient_State_Restarting;
}

void OmbrixBootloaderClient_Dispose(OmbrixBootloaderClient* client) { (void)client; }

const char* OmbrixBootloaderClient_GetQWFPath(OmbrixBootloaderClient* client, const OmbrixBootloader_HWInfo* info) {
    (void)client, (void)info;
    return "";
}

void OmbrixBootloaderClient_GetLatest_Callback(void* user, int event, SimpleHTTPClient* http) {
    (void)user, (void)event, (void)http;
}

void OmbrixBootloaderClient_DownloadFirmware_Callback(void* user, int event, SimpleHTTPClient* http) {
    (void)user, (void)event, (void)http;
}
