// Shared test fixtures: a fresh working folder per test, captured standard output,
// hex texts, a time zone for the test's length, parsed jansson documents.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "VanuCore/Libs/Types.h"

struct json_t;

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
// Descriptors the process holds open (entries of /proc/self/fd), -1 when unknown.
int OpenDescriptorCount();
// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& command, int* status = nullptr);

// Lower-case hex of n bytes, the pairs joined by separator.
std::string ToHex(const void* bytes, size_t n, const char* separator = "");
// The bytes of the hex digit pairs in text; anything between the digits is skipped.
std::vector<u8> FromHex(const std::string& text);

// Central European time with its daylight saving rule, as the expected values
// of the date tests were computed (GNU date, Python's time module).
inline constexpr char kCentralEuropeTZ[] = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

// Sets TZ while it lives, then puts the old value (or its absence) back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool hadTZ_ = false;
    std::string oldTZ_;
};

// Epoch seconds of a local wall-clock time through the platform's own calendar
// (mktime, daylight saving decided by it); month 1-12.
i64 LocalEpochSeconds(int year, int month, int day, int hour, int minute, int second);

// Owns one document parsed by jansson; v is null when the text does not parse.
struct JsonDoc {
    explicit JsonDoc(const char* text);
    ~JsonDoc();
    JsonDoc(const JsonDoc&) = delete;
    JsonDoc& operator=(const JsonDoc&) = delete;
    json_t* v;
};
