// Shared test fixtures: a fresh working folder per test, captured standard output.
#pragma once
#include <gtest/gtest.h>

#include <string>

// Runs each test in a fresh temporary folder, removed afterwards.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string folder_;
    std::string previous_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Writes a whole file, replacing it; false on failure.
bool WriteWholeFile(const std::string& path, const std::string& content);
// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& command, int* status = nullptr);
