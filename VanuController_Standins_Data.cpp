// Stand-ins for the point model and data services until each module is built:
// every one logs once that it is missing and reports failure, never success.
#include "VanuController_Services.h"

int WebHookVAPP_Initialize() {
    static u8 logged = 0;
    VanuController_NotBuilt("WebHookVAPP_Initialize", &logged);
    return -1;
}
