// The ground of the cloud client tests: a fresh working folder, the manual clock,
// the task worker (without its sleep) and the bridge handler with its main bus.
// TearDown takes down what a test may have left, in the order of a shutdown.
#pragma once
#include <gtest/gtest.h>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/support/TestSupport.h"

class CloudBusTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = [](u32) {};
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
    }
    void TearDown() override {
        Auth_Client_DisposeGlobal();
        CloudClientNetwork_DisposeGlobal();
        CloudClient_DisposeGlobal();
        BridgeHandler_Dispose();
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }

    SystemClockManual clock_{1700000000000ull, 10000, 0};
};
