// The Hardware app's settings and registration.
#include "VanuCore/hardware/HardwareVAPP.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "VanuCore/core/VanuCore.h"
#include "VanuCore/hardware/Serial.h"

namespace {

// Swaps in a configuration for one scope, or none for a null text. The destructor frees it,
// restores the old one and resets the board path, so a path accepted in one case cannot leak into
// the next.
struct ConfigScope {
    json_t* saved = g_VanuCore.config;
    explicit ConfigScope(const char* text) { g_VanuCore.config = text != nullptr ? json_loads(text, 0, nullptr) : nullptr; }
    ~ConfigScope() {
        json_decref(g_VanuCore.config);
        g_VanuCore.config = saved;
        Serial_SetBoardPath(Serial_DefaultBoardPath);
    }
};

TEST(HardwareVAPP, BoardPortComesFromTheServicesAndABadOneKeepsTheDefault) {
    // A missing key or a missing configuration is no error and leaves the default path. A number,
    // or a name without its leading directory, gives -1, and the default stays in force as well.
    const struct {
        const char* config;
        int result;
        const char* path;
    } cases[] = {
        {"{\"services\":{\"boardPort\":\"/dev/ttyACM1\"}}", 0, "/dev/ttyACM1"},
        {"{\"services\":{}}", 0, "/dev/ttyUSB4"},
        {nullptr, 0, "/dev/ttyUSB4"},
        {"{\"services\":{\"boardPort\":5}}", -1, "/dev/ttyUSB4"},
        {"{\"services\":{\"boardPort\":\"ttyUSB1\"}}", -1, "/dev/ttyUSB4"},
    };
    for (const auto& c : cases) {
        ConfigScope scope(c.config);
        testing::internal::CaptureStdout();
        EXPECT_EQ(HardwareVAPP_ReadSettings(), c.result) << (c.config != nullptr ? c.config : "none");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(Serial_GetBoardPath(), c.path) << (c.config != nullptr ? c.config : "none");
        if (c.result != 0) {
            EXPECT_NE(out.find("\"services/boardPort\" refused"), std::string::npos) << out;
        }
    }
}

TEST(HardwareVAPP, RegistrationFailsWithoutTheRegistryAndLogsIt) {
    testing::internal::CaptureStdout();
    // The registry was never set up, so registration gives -2 and leaves g_HardwareVAPP null.
    // Start and Stop then have no record to work on and return -1.
    EXPECT_EQ(HardwareVAPP_Initialize(), -2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Apps_Register: Failed to initialize App for Hardware. Errorocode:"), std::string::npos) << out;
    EXPECT_EQ(g_HardwareVAPP, nullptr);
    EXPECT_EQ(HardwareVAPP_Start(nullptr), -1);
    EXPECT_EQ(HardwareVAPP_Stop(nullptr), -1);
}

}  // namespace
