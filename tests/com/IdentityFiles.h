// Identity files as the key set-up leaves them: a wrap key, the locked private
// record and its public record, all in the current working folder.
#pragma once
#include <gtest/gtest.h>

#include "tests/com/LockedIdentity.h"

// Writes a locked private record and its public record for id, as the key set-up does.
inline void WriteLockedIdentity(const char* id, const unsigned char* der, size_t derLength, u8 wrapByte) {
    ASSERT_EQ(WriteLockedIdentityFiles(id, der, derLength, wrapByte), 0) << id;
}
