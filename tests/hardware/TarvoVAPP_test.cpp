// The app "Tarvo": registration, and its start and stop building and freeing the network.
#include "VanuCore/hardware/TarvoVAPP.h"

#include <string>

#include "VanuCore/core/Apps.h"
#include "tests/hardware/TarvoFixture.h"

// Checks the life of the app: registration, a start that builds the network from a port path and
// the device folder, and a stop that frees it. All of it goes through the global g_TarvoVAPP,
// which stays null when registration fails. This first test must run without the registry, so it
// doesn't use the fixture below.
TEST(TarvoVAPP, RegistrationFailsWithoutTheRegistryAndLogsIt) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(TarvoVAPP_Initialize("/dev/ttyUSB0"), -2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Apps_Register: Failed to initialize App for Tarvo. Errorocode:"), std::string::npos) << out;
    EXPECT_EQ(g_TarvoVAPP, nullptr);
    EXPECT_EQ(TarvoVAPP_Start(nullptr), -1);
    EXPECT_EQ(TarvoVAPP_Stop(nullptr), -1);
}

class TarvoVAPPTest : public TarvoTest {
protected:
    void SetUp() override {
        TarvoTest::SetUp();
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
    }
    void TearDown() override {
        // Disposed of in reverse order of set-up, so the registry still exists while the app goes.
        TarvoVAPP_Dispose();
        Apps_DisposeGlobal();
        TarvoTest::TearDown();
    }
};

TEST_F(TarvoVAPPTest, StartOpensTheGivenPortAndLoadsTheFolderStopFreesItAndStartAgainWorks) {
    Seed("a.json", File(RemoteText(1)));
    ASSERT_EQ(TarvoVAPP_Initialize("/dev/ttyS1"), 0);
    // Registering again returns 1 and is harmless.
    EXPECT_EQ(TarvoVAPP_Initialize("/dev/ttyS1"), 1);
    App* app = nullptr;
    ASSERT_EQ(Apps_Get(TarvoVAPP_AppUUID, &app), 0);
    EXPECT_EQ(app, g_TarvoVAPP->app);
    // The second round shows that a stop leaves nothing in the way of a new start.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(TarvoVAPP_Start(nullptr), 0);
        ASSERT_NE(g_TarvoVAPP->network, nullptr);
        EXPECT_STREQ(g_TarvoVAPP->network->serial.path.text, "/dev/ttyS1");
        EXPECT_EQ(g_TarvoVAPP->network->serial.baudRate, 9600);
        EXPECT_EQ(g_TarvoVAPP->network->devices.count, 1);
        EXPECT_EQ(TarvoVAPP_Stop(nullptr), 0);
        EXPECT_EQ(g_TarvoVAPP->network, nullptr);
    }
}
