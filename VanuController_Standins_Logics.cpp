// Stand-ins for the logic engine's app until it is built: each logs once that it
// is missing and reports failure, never success.
#include "VanuController_Services.h"

int LogicsVAPP_Initialize() {
    static u8 logged = 0;
    VanuController_NotBuilt("LogicsVAPP_Initialize", &logged);
    return -1;
}

void LogicsVAPP_Dispose() {
    static u8 logged = 0;
    VanuController_NotBuilt("LogicsVAPP_Dispose", &logged);
}
