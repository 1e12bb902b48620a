/*
 * Feeds made-up command lines to the argument table and checks what lookups by name return. The
 * fixture builds an argument vector, Args_Init fills the shared g_Args from it, and Args_Dispose
 * empties it again after each test. The tests pin down where an argument is split, how an absent
 * one differs from an empty one, and which of two equal names wins.
 */
#include "Args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ArgsTest : public ::testing::Test {
protected:
    // argv_ points into the strings of words_, so words_ must be complete before the pointers are
    // taken. The closing null is not counted in argc, as in a real main.
    void Init(std::vector<std::string> words) {
        words_ = std::move(words);
        argv_.clear();
        for (auto& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
        Args_Init((int)words_.size(), argv_.data());
    }
    void TearDown() override { Args_Dispose(); }
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

struct SplitCase {
    const char* argument;
    const char* name;
    const char* value;
};

TEST_F(ArgsTest, SplitsNameAndValueAtTheFirstEqualsElseTheFirstColon) {
    const SplitCase cases[] = {
        {"port=/dev/ttyUSB1", "port", "/dev/ttyUSB1"},
        {"port:/dev/ttyUSB1", "port", "/dev/ttyUSB1"},
        {"a=b:c", "a", "b:c"},
        {"a:b=c", "a:b", "c"},
        {"port=", "port", ""},
        {"daemon", "daemon", ""},
        {"x==y", "x", "=y"},
    };
    for (const auto& c : cases) {
        Init({"./VanuController", c.argument});
        EXPECT_EQ(Args_Exist(c.name), 1) << c.argument;
        EXPECT_STREQ(Args_Read(c.name), c.value) << c.argument;
        Args_Dispose();
    }
}

TEST_F(ArgsTest, AbsentArgumentReadsEmptyAndExistTellsItApart) {
    Init({"./VanuController", "port"});
    EXPECT_STREQ(Args_Read("port"), "");
    EXPECT_EQ(Args_Exist("port"), 1);
    EXPECT_STREQ(Args_Read("baud"), "");
    EXPECT_EQ(Args_Exist("baud"), 0);
    EXPECT_EQ(Args_Get("baud"), nullptr);
    EXPECT_EQ(Args_Exist("Port"), 0) << "names are case-sensitive";
}

TEST_F(ArgsTest, KeepsCommandLineOrderAndFirstOfRepeatedNamesWins) {
    Init({"/opt/vanu/VanuController", "a=1", "b=2", "a=3"});
    EXPECT_STREQ(Args_Read("app_path"), "/opt/vanu/VanuController");
    EXPECT_STREQ(Args_Read("a"), "1");
    // The program path takes an entry of its own, so three arguments make four entries, the second
    // "a" included.
    ASSERT_EQ(g_Args.entries.count, 4);
    const char* expected[] = {"app_path", "a", "b", "a"};
    int i = 0;
    for (LinkedListNode* n = g_Args.entries.head; n != nullptr; n = n->next, i++) {
        EXPECT_STREQ(static_cast<ArgsEntry*>(n->item)->name, expected[i]);
    }
    // A terminator written over the "=" would leave "a" here.
    EXPECT_STREQ(argv_[1], "a=1") << "the argument vector is left as received";
}

TEST_F(ArgsTest, NoArgumentsAtAllGivesTheDefaultProgramPath) {
    Args_Init(0, nullptr);
    ASSERT_EQ(g_Args.entries.count, 1);
    EXPECT_STREQ(Args_Read("app_path"), "./VanuController");
}

}  // namespace
