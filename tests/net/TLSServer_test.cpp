// TLSServer certificate loading and the Listen checks before any socket is bound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VanuCore/net/TLSServer.h"
#include "tests/net/TlsTestPem.h"
#include "tests/support/TestSupport.h"

namespace {

const u8* Bytes(const char* text) { return reinterpret_cast<const u8*>(text); }

class TLSServerTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(TLSServer_InitializePtr(1, nullptr, &s_), 0);
        ASSERT_TRUE(WriteWholeFile("cert.pem", kTestCertPem));
        ASSERT_TRUE(WriteWholeFile("key.pem", kTestKeyPem));
    }
    void TearDown() override {
        TLSServer_DisposePtr(&s_);
        TempFolderTest::TearDown();
    }
    // Runs f with standard output captured and returns what it logged.
    template <typename F>
    std::string Logged(F f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
    TLSServer* s_ = nullptr;
};

TEST_F(TLSServerTest, ListenWithoutCertificateFails) {
    int r = 0;
    std::string log = Logged([&] { r = TLSServer_Listen(s_, 1, nullptr); });
    EXPECT_EQ(r, -2);
    EXPECT_NE(log.find("TLSServer: certificate not loaded\r\n"), std::string::npos) << log;
    EXPECT_EQ(s_->seeded, 1);
}

TEST_F(TLSServerTest, CertificateFilesLoadAndMissingOnesFail) {
    struct Case {
        const char* cert;
        const char* key;
        int expected;
        const char* log;
    } cases[] = {
        {"nothere.pem", "key.pem", -1, "TLSServer: mbedtls_x509_crt_parse_file failed: "},
        {"cert.pem", "nothere.pem", -2, "TLSServer: mbedtls_pk_parse_keyfile failed: "},
        {"key.pem", "key.pem", -1, "TLSServer: mbedtls_x509_crt_parse_file failed: "},
        {"cert.pem", "cert.pem", -2, "TLSServer: mbedtls_pk_parse_keyfile failed: "},
        {"cert.pem", "key.pem", 0, nullptr},
    };
    for (const Case& k : cases) {
        int r = 0;
        std::string log = Logged([&] { r = TLSServer_SetCertificate(s_, k.cert, k.key); });
        EXPECT_EQ(r, k.expected) << k.cert << " " << k.key;
        EXPECT_EQ(s_->certLoaded, k.expected == 0 ? 1 : 0);
        if (k.log != nullptr) {
            EXPECT_NE(log.find(k.log), std::string::npos) << log;
        }
    }
    // Loading again replaces the chain instead of growing it.
    EXPECT_EQ(TLSServer_SetCertificate(s_, "cert.pem", "key.pem"), 0);
    EXPECT_EQ(s_->cert.next, nullptr);
}

TEST_F(TLSServerTest, CertificateDataLoadsWithOrWithoutTerminatingZero) {
    EXPECT_EQ(TLSServer_SetCertificateData(s_, Bytes(kTestCertPem), strlen(kTestCertPem), Bytes(kTestKeyPem),
                                           strlen(kTestKeyPem)),
              0);
    EXPECT_EQ(s_->certLoaded, 1);
    EXPECT_EQ(TLSServer_SetCertificateData(s_, Bytes(kTestCertPem), sizeof(kTestCertPem), Bytes(kTestKeyPem),
                                           sizeof(kTestKeyPem)),
              0);
    std::string log = Logged([&] {
        EXPECT_EQ(TLSServer_SetCertificateData(s_, Bytes("garbage"), 7, Bytes(kTestKeyPem), sizeof(kTestKeyPem)), -1);
    });
    EXPECT_NE(log.find("TLSServer: mbedtls_x509_crt_parse failed: "), std::string::npos);
    EXPECT_EQ(s_->certLoaded, 0);
    log = Logged([&] {
        EXPECT_EQ(TLSServer_SetCertificateData(s_, Bytes(kTestCertPem), sizeof(kTestCertPem), nullptr, 0), -2);
    });
    EXPECT_NE(log.find("TLSServer: mbedtls_pk_parse_key failed: "), std::string::npos);
    EXPECT_EQ(s_->certLoaded, 0);
}

TEST_F(TLSServerTest, ConnectionCallsAreSafeOnNothing) {
    char b[4];
    EXPECT_LT(TLSServer_Connection_Read(nullptr, b, sizeof(b)), 0);
    EXPECT_LT(TLSServer_Connection_Write(nullptr, "x", 1), 0);
    TLSServer_Connection_DisposePtr(nullptr);
    TLSServer_Connection* none = nullptr;
    TLSServer_Connection_DisposePtr(&none);
    TLSServer_DisposePtr(nullptr);
}

}  // namespace
