// TLSClient steps that need no peer: CA bundle handling, disconnect, the slots.
#include <gtest/gtest.h>

#include <mbedtls/ssl.h>

#include <string>

#include "VanuCore/net/TLSClient.h"
#include "tests/net/TlsTestPem.h"
#include "tests/support/TestSupport.h"

namespace {

// Gives each test a fresh client and a temporary folder for its bundle files. The base SetUp runs
// first and the base TearDown last, so the client exists only while the folder does.
class TLSClientTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // An empty host fails at name resolution, so no step reaches the network.
        ASSERT_EQ(TLSClient_InitializePtr("", 443, &c_), 0);
    }
    void TearDown() override {
        TLSClient_DisposePtr(&c_);
        TempFolderTest::TearDown();
    }
    TLSClient* c_ = nullptr;
};

TEST_F(TLSClientTest, StartsNewWithoutCAPathOrSocket) {
    EXPECT_EQ(c_->state, 0);
    EXPECT_EQ(c_->port, 443);
    EXPECT_STREQ(c_->caPath, "");
    EXPECT_EQ(c_->socket, nullptr);
    EXPECT_EQ(c_->seeded, 0);
    EXPECT_EQ(c_->caLoaded, 0);
}

TEST_F(TLSClientTest, WithoutCAPathEveryStepFails) {
    // The second pass starts from the state -1 that the first one left, so it shows that a failed
    // client can be stepped again and reports the same cause.
    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(TLSClient_Connect(c_, 0), 3);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("TLSClient: CA bundle path not set.\n"), std::string::npos) << log;
        EXPECT_EQ(c_->state, -1);
        EXPECT_EQ(c_->seeded, 1);  // seeding is done once and kept
        EXPECT_EQ(c_->socket, nullptr);
    }
}

TEST_F(TLSClientTest, UnreadableBundleFailsAndIsTriedAgain) {
    TLSClient_SetCABundle(c_, "missing.pem");
    testing::internal::CaptureStdout();
    EXPECT_EQ(TLSClient_Connect(c_, 0), 3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("TLSClient: mbedtls_x509_crt_parse_file failed: "),
              std::string::npos);
    EXPECT_EQ(c_->caLoaded, 0);
    // The same name now holds a certificate. Because caLoaded stayed 0, the next step parses the
    // file again instead of keeping the earlier failure.
    ASSERT_TRUE(WriteWholeFile("missing.pem", kTestCertPem));
    testing::internal::CaptureStdout();
    EXPECT_EQ(TLSClient_Connect(c_, 0), 3);  // now only the empty host fails
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c_->caLoaded, 1);
    // Both connect steps return 3, so only caLoaded and this message tell that the second one got
    // past the bundle to name resolution.
    EXPECT_NE(log.find("TLSClient: DNS resolve failed: 4\n"), std::string::npos) << log;
}

TEST_F(TLSClientTest, BundleWithABadCertificateKeepsTheGoodOnes) {
    std::string broken = kTestCertPem;
    // Overwrites eight characters inside the first certificate with '!', which is not in the
    // base64 alphabet. Its BEGIN and END lines stay intact, so the parser still finds two blocks
    // but can decode only the second.
    broken.replace(broken.find("MIIB") + 4, 8, "!!!!!!!!");
    ASSERT_TRUE(WriteWholeFile("bundle.pem", broken + kTestCertPem));
    TLSClient_SetCABundle(c_, "bundle.pem");
    testing::internal::CaptureStdout();
    TLSClient_Connect(c_, 0);
    testing::internal::GetCapturedStdout();
    // mbedTLS returns a positive count of failed certificates when at least one other was parsed,
    // so a partly bad bundle still counts as loaded.
    EXPECT_EQ(c_->caLoaded, 1);
    int count = 0;
    // An empty mbedTLS chain is still one node, with raw.len 0, so the length test keeps an unused
    // head from being counted.
    for (const mbedtls_x509_crt* crt = &c_->ca; crt != nullptr && crt->raw.len > 0; crt = crt->next) count++;
    EXPECT_EQ(count, 1);
}

TEST_F(TLSClientTest, CAPathIsCutTo255Characters) {
    const std::string longPath(300, 'p');
    TLSClient_SetCABundle(c_, longPath.c_str());
    EXPECT_EQ(std::string(c_->caPath), longPath.substr(0, 255));
    TLSClient_SetCABundle(c_, nullptr);
    EXPECT_STREQ(c_->caPath, "");
}

TEST_F(TLSClientTest, DisconnectBeforeReadyReturnsOneAndReadsFail) {
    // Nothing was connected, yet the result is 1. State 4 then makes reads and writes fail with a
    // negative value instead of 0, which callers take as "try again".
    EXPECT_EQ(TLSClient_Disconnect(c_), 1);
    EXPECT_EQ(c_->state, 4);
    char b[8];
    EXPECT_LT(TLSClient_Read(c_, b, sizeof(b)), 0);
    EXPECT_LT(TLSClient_Write(c_, "x", 1), 0);
}

TEST(TLSClient, DefaultCABundleIsASetting) {
    EXPECT_STREQ(TLSClient_GetDefaultCABundle(), "/etc/ssl/certs/ca-certificates.crt");
    // The default is shared by the whole process. The null call at the end puts the built-in path
    // back; without it later tests would see the cut 255-character path.
    TLSClient_SetDefaultCABundle("/tmp/test-ca.pem");
    EXPECT_STREQ(TLSClient_GetDefaultCABundle(), "/tmp/test-ca.pem");
    const std::string longPath(300, 'q');
    TLSClient_SetDefaultCABundle(longPath.c_str());
    EXPECT_EQ(std::string(TLSClient_GetDefaultCABundle()), longPath.substr(0, 255));
    TLSClient_SetDefaultCABundle(nullptr);
    EXPECT_STREQ(TLSClient_GetDefaultCABundle(), TLSClient_DefaultCABundle);
}

TEST(TLSClient, InterfaceSlotsForwardAndDisposeClears) {
    TLSClient* c = nullptr;
    ASSERT_EQ(TLSClient_InitializePtr("example.test", 8443, &c), 0);
    EXPECT_STREQ(c->host.text, "example.test");
    ClientInterface ci{};
    TLSClient_Interface_Set(&ci, c);
    EXPECT_EQ(ci.handle, c);
    EXPECT_EQ(ci.disconnect(ci.handle), 1);
    EXPECT_EQ(c->state, 4);
    // The slot takes the address of the handle so that it can null it. The local c keeps the old
    // address and must not be used after this.
    ci.dispose(&ci.handle);
    EXPECT_EQ(ci.handle, nullptr);
    ci.dispose(&ci.handle);  // a pointer to null
}

TEST(TLSClient, DisposePtrAcceptsNull) {
    TLSClient_DisposePtr(nullptr);
    TLSClient* c = nullptr;
    TLSClient_DisposePtr(&c);
    ASSERT_EQ(TLSClient_InitializePtr(nullptr, 1, &c), 0);
    EXPECT_STREQ(c->host.text, "");
    TLSClient_DisposePtr(&c);
    EXPECT_EQ(c, nullptr);
}

}  // namespace
