// Stand-ins for the point model and data services until each module is built:
// every one logs once that it is missing and reports failure, never success.
#include "VanuController_Services.h"

int Replay_Initialize() {
    static u8 logged = 0;
    VanuController_NotBuilt("Replay_Initialize", &logged);
    return -1;
}

int WebHookVAPP_Initialize() {
    static u8 logged = 0;
    VanuController_NotBuilt("WebHookVAPP_Initialize", &logged);
    return -1;
}

int MetricsVAPP_Initialize() {
    static u8 logged = 0;
    VanuController_NotBuilt("MetricsVAPP_Initialize", &logged);
    return -1;
}

void MetricsVAPP_Dispose() {
    static u8 logged = 0;
    VanuController_NotBuilt("MetricsVAPP_Dispose", &logged);
}

int ReportVAPP_Initialize() {
    static u8 logged = 0;
    VanuController_NotBuilt("ReportVAPP_Initialize", &logged);
    return -1;
}

void ReportVAPP_Dispose() {
    static u8 logged = 0;
    VanuController_NotBuilt("ReportVAPP_Dispose", &logged);
}
