// Numbers in expressions under a locale whose decimal separator is the comma: a
// German locale is compiled with localedef into the test's folder and made the
// process's locale; the texts must read as they do in the C locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "VanuCore/data/MetricsExpression.h"
#include "tests/support/TestSupport.h"

namespace {

class MetricsExpressionLocale : public TempFolderTest {
protected:
    void TearDown() override {
        setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        TempFolderTest::TearDown();
    }
};

TEST_F(MetricsExpressionLocale, NumbersReadTheSameUnderADecimalComma) {
    int status = 0;
    RunCommand("localedef -i de_DE -f UTF-8 " + folder_ + "/de_DE.UTF-8 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "localedef cannot build de_DE here";
    setenv("LOCPATH", folder_.c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    // The locale is in force: the C library now reads a comma, not a point.
    ASSERT_EQ(strtod("1,5", nullptr), 1.5);
    ASSERT_EQ(strtod("1.5", nullptr), 1.0);

    testing::internal::CaptureStdout();
    MetricsExpression* tree = MetricsExpression_Parse("1.5*2+0.25", nullptr, 0);
    MetricsExpression* comma = MetricsExpression_Parse("1,5", nullptr, 0);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(tree, nullptr) << log;
    MetricsSourceStats none{};
    EXPECT_EQ(MetricsExpression_Evaluate(tree, &none, 1), 3.25f);
    EXPECT_EQ(comma, nullptr);
    EXPECT_NE(log.find("Parse error in \"1,5\" at position 1"), std::string::npos) << log;
    MetricsExpression_Dispose(tree);
}

}  // namespace
