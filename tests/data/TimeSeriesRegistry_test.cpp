// The registry: one writer and many readers per open series, readers that never
// make files, the release rules and shutdown with entries still open.
#include "VanuCore/data/TimeSeriesRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VanuCore/data/TimeSeries.h"
#include "tests/support/TestSupport.h"

namespace {

// Checks how the registry counts the holders of an open series, judging mostly by return codes.
// MakeSeries leaves a formatted, closed series on disk, and tests then acquire it as writer or
// reader, look it up and release it. Entries live in the global g_TimeSeriesRegistry, which
// Acquire sets up by itself when no test has called Initialize. Each role must be released with
// the flag it was acquired with, since writer and readers are counted apart.
constexpr char kId[] = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr char kPath[] = "TS/0123abcd-4567-89ef-0123-456789abcdef.ts";
constexpr u64 kStart = 1767261600000ull;

class TimeSeriesRegistryTest : public TempFolderTest {
protected:
    // Disposing here closes entries that a failed ASSERT left open and resets the global, which
    // InitializesOnce needs to find null. Some tests have already disposed by then, so a second
    // Dispose must be harmless.
    void TearDown() override {
        TimeSeriesRegistry_Dispose();
        TempFolderTest::TearDown();
    }
    // Acquire gives 1 while the file still has to be formatted by TimeSeries_Create; after that,
    // the same call gives 0.
    void MakeSeries() {
        TimeSeries* s = nullptr;
        ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &s), 1);
        ASSERT_EQ(TimeSeries_Create(s, kStart, 60000, ComValue_Type_FLOAT), 0);
        ASSERT_EQ(TimeSeriesRegistry_Release(kId, 1), 0);
    }
};

TEST_F(TimeSeriesRegistryTest, InitializesOnce) {
    EXPECT_EQ(g_TimeSeriesRegistry, nullptr);
    EXPECT_EQ(TimeSeriesRegistry_Initialize(), 0);
    EXPECT_NE(g_TimeSeriesRegistry, nullptr);
    EXPECT_EQ(TimeSeriesRegistry_Initialize(), 1);
    TimeSeriesRegistry_Dispose();
    EXPECT_EQ(g_TimeSeriesRegistry, nullptr);
}

TEST_F(TimeSeriesRegistryTest, OneWriterManyReadersClosesAfterTheLast) {
    MakeSeries();
    TimeSeries* w = nullptr;
    TimeSeries* r1 = nullptr;
    TimeSeries* r2 = nullptr;
    TimeSeries* again = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &w), 0);
    EXPECT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &again), -1);
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 0, &r1), 0);
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 2, &r2), 0);  // anything but 1 reads
    // All holders share one object, so a pointer stays usable until the last holder releases,
    // whichever role it had.
    EXPECT_EQ(w, r1);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(TimeSeriesRegistry_HasWriter(kId), 1);

    // From one writer and two readers: this leaves 0 and 2, a second writer release is refused
    // with -2, and the reader releases go 2, 1, 0. Only the last one removes the entry, after
    // which Release gives -1.
    EXPECT_EQ(TimeSeriesRegistry_Release(kId, 1), 0);
    EXPECT_EQ(TimeSeriesRegistry_HasWriter(kId), 0);
    EXPECT_EQ(TimeSeriesRegistry_Release(kId, 1), -2);
    EXPECT_EQ(TimeSeriesRegistry_Release(kId, 0), 0);
    TimeSeries* found = nullptr;
    EXPECT_EQ(TimeSeriesRegistry_Find(kId, &found), 0);
    EXPECT_EQ(found, w);
    EXPECT_EQ(TimeSeriesRegistry_Release(kId, 0), 0);
    EXPECT_EQ(TimeSeriesRegistry_Find(kId, &found), 1);
    EXPECT_EQ(TimeSeriesRegistry_Release(kId, 0), -1);
    EXPECT_EQ(TimeSeriesRegistry_Release(nullptr, 0), -1);
    EXPECT_EQ(TimeSeriesRegistry_Acquire(nullptr, 0, &found), -3);
    EXPECT_EQ(TimeSeriesRegistry_Acquire(kId, 0, nullptr), -3);
}

TEST_F(TimeSeriesRegistryTest, ReaderReleaseWithoutReaderIsRefused) {
    MakeSeries();
    TimeSeries* w = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &w), 0);
    // The entry exists but has no readers, so the release is refused and the writer's hold stays
    // intact, as the next line shows.
    EXPECT_EQ(TimeSeriesRegistry_Release(kId, 0), -3);
    EXPECT_EQ(TimeSeriesRegistry_Release(kId, 1), 0);
}

// A reader of a series nobody wrote gets "absent": no file, no entry, so no
// unformatted file whose interval 0 the slot arithmetic would divide by.
TEST_F(TimeSeriesRegistryTest, ReaderOfAMissingSeriesCreatesNothing) {
    // Starts non-null so that the check below proves Acquire clears the output when it fails.
    TimeSeries* r = reinterpret_cast<TimeSeries*>(0x1);
    EXPECT_EQ(TimeSeriesRegistry_Acquire(kId, 0, &r), -4);
    EXPECT_EQ(r, nullptr);
    EXPECT_FALSE(std::filesystem::exists(kPath));
    // Find takes a null output when only presence matters; 1 means no entry.
    EXPECT_EQ(TimeSeriesRegistry_Find(kId, nullptr), 1);

    // An empty file (a writer that never formatted it) is absent for readers too.
    TimeSeries* w = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &w), 1);
    ASSERT_EQ(TimeSeriesRegistry_Release(kId, 1), 0);
    ASSERT_TRUE(std::filesystem::exists(kPath));
    EXPECT_EQ(TimeSeriesRegistry_Acquire(kId, 0, &r), -4);
    EXPECT_EQ(TimeSeriesRegistry_Find(kId, nullptr), 1);

    // Bad text: neither opened nor made.
    EXPECT_EQ(TimeSeriesRegistry_Acquire("not-a-uuid", 0, &r), -4);
    EXPECT_EQ(TimeSeriesRegistry_Acquire("not-a-uuid", 1, &r), -2);
}

// Another spelling of an open series' UUID would open its file a second time, with a second writer.
TEST_F(TimeSeriesRegistryTest, OnlyTheLowerCaseTextNamesASeries) {
    MakeSeries();
    TimeSeries* w = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &w), 0);
    TimeSeries* other = nullptr;
    // The second spelling begins with the full valid id, so a check of just the leading characters
    // would let it through.
    for (const char* spelling : {"0123ABCD-4567-89EF-0123-456789ABCDEF", "0123abcd-4567-89ef-0123-456789abcdef.ts"}) {
        // A result of -1 would mean the spelling had been matched to the entry that already has a
        // writer; -2 shows the text itself was refused.
        EXPECT_EQ(TimeSeriesRegistry_Acquire(spelling, 1, &other), -2) << spelling;
        EXPECT_EQ(TimeSeriesRegistry_Acquire(spelling, 0, &other), -4) << spelling;
    }
    EXPECT_EQ(g_TimeSeriesRegistry->count, 1);
    EXPECT_EQ(TimeSeriesRegistry_Release(kId, 1), 0);
}

TEST_F(TimeSeriesRegistryTest, DisposeClosesAndReportsWhatIsStillOpen) {
    MakeSeries();
    TimeSeries* r = nullptr;
    // Left unreleased on purpose, to give the readers=1 in the message below.
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 0, &r), 0);
    testing::internal::CaptureStdout();
    TimeSeriesRegistry_Dispose();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TimeSeriesRegistry: Dangling entry for 0123abcd-4567-89ef-0123-456789abcdef at shutdown "
                       "(writer=0, readers=1)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("TimeSeriesRegistry: Disposed"), std::string::npos);
    EXPECT_EQ(g_TimeSeriesRegistry, nullptr);
}

}  // namespace
