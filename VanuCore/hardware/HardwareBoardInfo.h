// The board information the board link holds for the bootloader client: the
// client's own record where its module is built in, else the same fields here so
// that the link builds and runs without a client.
#pragma once
#include "VanuCore/Libs/Types.h"

#if __has_include("VanuCore/hardware/OmbrixBootloaderClient.h")
#include "VanuCore/hardware/OmbrixBootloaderClient.h"
#define HARDWARE_WITH_BOOTLOADER 1
#else
#define HARDWARE_WITH_BOOTLOADER 0
struct OmbrixBootloader_HWInfo {
    u8 mode;             // 1 bootloader, 2 firmware
    u8 modelID;
    char modelName[33];
    u8 hwVersion;
    u8 hwBeta;
    u32 fwVersion;
    u32 fwTarget;        // 0 newest, 1 updates off, 2 or more that version
    char fwRelease[17];
};
struct OmbrixBootloaderClient;
#endif
