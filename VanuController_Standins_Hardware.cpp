// Stand-ins for the field-device apps until each module is built: every one logs
// once that it is missing and reports failure, never success.
#include "VanuController_Services.h"

int TarvoVAPP_Initialize(const char*) {
    static u8 logged = 0;
    VanuController_NotBuilt("TarvoVAPP_Initialize", &logged);
    return -1;
}
