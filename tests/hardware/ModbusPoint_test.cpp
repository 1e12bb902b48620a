// Register images are written out by hand from the register layout; the IEEE-754
// images come from Python's struct module (struct.pack('>f', ...), '>d', '>q').
#include "VanuCore/hardware/ModbusPoint.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <string>
#include <vector>

#include "VanuCore/virtual/VirtualPoint.h"
#include "tests/support/TestSupport.h"

namespace {

// The point is built directly, without ModbusPoint_Read, so its fields hold exactly what a case
// asks for. No VirtualPoint is attached, which is why log texts for these points show an empty
// name. The register count follows the list length and the loop has no bound of its own, so a list
// must fit the registers array of ModbusPoint.
ModbusPoint MakePoint(ModbusCombine combine, std::vector<u16> regs, float scale = 1.0f, float offset = 0.0f) {
    ModbusPoint mp{};
    mp.combine = combine;
    mp.scale = scale;
    mp.offset = offset;
    mp.registerCount = static_cast<i32>(regs.size());
    // Function and address are just plausible fillers here; the combine and decompose cases depend
    // on the value and on the position in the list.
    for (size_t i = 0; i < regs.size(); i++) {
        mp.registers[i].function = 3;
        mp.registers[i].address = static_cast<u16>(i);
        mp.registers[i].value = regs[i];
    }
    return mp;
}

// The type is set before the call because ModbusPoint_CombineToComValue reads it as the declared
// type to convert into. The payload starts at zero, so a refused conversion can be checked against
// 0.
ComValue Typed(u8 type) {
    ComValue v{};
    v.type = type;
    return v;
}

// One register image with the number it must yield. The length of regs becomes the register count,
// so a case can also give a mode fewer registers than it wants.
struct CombineCase {
    const char* what;
    ModbusCombine combine;
    // Words stand in register order, the first register first, whatever the word order of the
    // mode.
    std::vector<u16> regs;
    // The result is raw * scale + offset, so 1 and 0 leave the raw number as it is.
    float scale, offset;
    u8 type;
    double expected;   // read through ComValue_ToDouble, except the exact 64-bit cases
};

// The suffix gives the word order: {1, 2} is 1 * 65536 + 2 = 65538 as be and 2 * 65536 + 1 =
// 131073 as le. Scaling comes before the conversion to the declared type: raw -1 at 0.5 and 10
// gives 9.5, which an I16 cuts to 9, and 0xC0E80000 is -7.25, cut toward zero to -7. 0xFFFFFF38 is
// -200, and the odd digits of -20.0000002980232 come from 0.1f not being exactly 0.1. 16777217 is
// the first whole number a single-precision float cannot hold, so it shows that raw integers don't
// pass through one.
const CombineCase kCombineCases[] = {
    {"raw16 unsigned", ModbusCombine_RAW16, {0xFFFF}, 1, 0, ComValue_Type_UI16, 65535},
    {"raw16 extends into I32 without sign", ModbusCombine_RAW16, {0xFFFF}, 1, 0, ComValue_Type_I32, 65535},
    {"raw16s sign", ModbusCombine_RAW16S, {0xFFFF}, 1, 0, ComValue_Type_I32, -1},
    {"raw16s scaled on FLOAT", ModbusCombine_RAW16S, {0xFFFF}, 0.5f, 10, ComValue_Type_FLOAT, 9.5},
    {"raw16s scaled on I16 truncates", ModbusCombine_RAW16S, {0xFFFF}, 0.5f, 10, ComValue_Type_I16, 9},
    {"uint32_be", ModbusCombine_UINT32_BE, {0x0001, 0x0002}, 1, 0, ComValue_Type_UI32, 65538},
    {"uint32_le swaps words", ModbusCombine_UINT32_LE, {0x0001, 0x0002}, 1, 0, ComValue_Type_UI32, 131073},
    {"uint32 2^24+1 exact", ModbusCombine_UINT32_BE, {0x0100, 0x0001}, 1, 0, ComValue_Type_UI32, 16777217},
    {"uint32 4294967167 exact", ModbusCombine_UINT32_BE, {0xFFFF, 0xFF7F}, 1, 0, ComValue_Type_UI32, 4294967167.0},
    {"uint32 on 1 register uses r1 = 0", ModbusCombine_UINT32_BE, {0x0001}, 1, 0, ComValue_Type_UI32, 65536},
    {"int32_be -2", ModbusCombine_INT32_BE, {0xFFFF, 0xFFFE}, 1, 0, ComValue_Type_I32, -2},
    {"int32_le -2", ModbusCombine_INT32_LE, {0xFFFE, 0xFFFF}, 1, 0, ComValue_Type_I32, -2},
    {"int32 scaled", ModbusCombine_INT32_BE, {0xFFFF, 0xFF38}, 0.1f, 0, ComValue_Type_DOUBLE, -20.0000002980232},
    {"float32_be pi-ish", ModbusCombine_FLOAT32_BE, {0x4048, 0xF5C3}, 1, 0, ComValue_Type_FLOAT, 3.140000104904175},
    {"float32_le", ModbusCombine_FLOAT32_LE, {0xF5C3, 0x4048}, 1, 0, ComValue_Type_FLOAT, 3.140000104904175},
    {"float32 on I32 truncates", ModbusCombine_FLOAT32_BE, {0xC0E8, 0x0000}, 1, 0, ComValue_Type_I32, -7},
    {"uint64_be scaled stays exact in double", ModbusCombine_UINT64_BE, {0, 0, 0x0100, 0x0001}, 2, 0,
     ComValue_Type_UI64, 33554434},
    {"int64 on I32 point keeps the declared type", ModbusCombine_INT64_BE, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFD}, 1, 0,
     ComValue_Type_I32, -3},
    {"float64_be", ModbusCombine_FLOAT64_BE, {0xC093, 0x4A45, 0x6D5C, 0xFAAD}, 1, 0, ComValue_Type_DOUBLE, -1234.5678},
    {"float64_le", ModbusCombine_FLOAT64_LE, {0xFAAD, 0x6D5C, 0x4A45, 0xC093}, 1, 0, ComValue_Type_DOUBLE, -1234.5678},
    {"float64 scaled with offset", ModbusCombine_FLOAT64_BE, {0x4004, 0, 0, 0}, 4, 1, ComValue_Type_DOUBLE, 11},
    {"float64 on FLOAT point keeps FLOAT", ModbusCombine_FLOAT64_BE, {0x4004, 0, 0, 0}, 1, 0, ComValue_Type_FLOAT, 2.5},
    {"BOOL true from 1", ModbusCombine_RAW16, {1}, 1, 0, ComValue_Type_BOOL, 1},
    {"BOOL false from 0", ModbusCombine_RAW16, {0}, 1, 0, ComValue_Type_BOOL, 0},
};

TEST(ModbusPoint, CombinesEveryModeIntoTheDeclaredType) {
    for (const CombineCase& c : kCombineCases) {
        SCOPED_TRACE(c.what);
        ModbusPoint mp = MakePoint(c.combine, c.regs, c.scale, c.offset);
        ComValue out = Typed(c.type);
        // A failed conversion ends the test here, since the checks below would read a value that
        // was never produced.
        ASSERT_EQ(ModbusPoint_CombineToComValue(&mp, &out), 0);
        // The declared type must survive the call, even where the mode has another natural type,
        // such as INT64 on an I32 point.
        EXPECT_EQ(out.type, c.type);
        // The tolerance is relative, so an expected 0 must match exactly. For 4294967167 it is
        // about 4.3, still far below the error of 127 that rounding to single precision would
        // cause.
        EXPECT_NEAR(ComValue_ToDouble(&out), c.expected, std::fabs(c.expected) * 1e-9);
    }
}

// These cases read the integer fields directly, because a double has 53 significant bits and would
// turn 2^63 + 1 into 2^63.
TEST(ModbusPoint, SixtyFourBitIntegersStayExact) {
    // The top word 0x8000 contributes 2^63 and the last word 1, giving 9223372036854775809. The le
    // point holds the same words in reverse and must give the same number.
    ModbusPoint be = MakePoint(ModbusCombine_UINT64_BE, {0x8000, 0, 0, 0x0001});
    ModbusPoint le = MakePoint(ModbusCombine_UINT64_LE, {0x0001, 0, 0, 0x8000});
    for (ModbusPoint* mp : {&be, &le}) {
        ComValue out = Typed(ComValue_Type_UI64);
        ASSERT_EQ(ModbusPoint_CombineToComValue(mp, &out), 0);
        EXPECT_EQ(out.value.ui64, 9223372036854775809ULL);
    }
    // Read from the last word to the first this is 0x8000FFFFFFFFFFFD, a negative number whose low
    // bits would be lost in a double.
    ModbusPoint s = MakePoint(ModbusCombine_INT64_LE, {0xFFFD, 0xFFFF, 0xFFFF, 0x8000});
    ComValue out = Typed(ComValue_Type_I64);
    ASSERT_EQ(ModbusPoint_CombineToComValue(&s, &out), 0);
    EXPECT_EQ(out.value.int64, INT64_MIN + 0x0000FFFFFFFFFFFDLL);
    // A negative raw number on a UI64 point saturates at 0 rather than wrapping.
    ComValue u = Typed(ComValue_Type_UI64);
    ASSERT_EQ(ModbusPoint_CombineToComValue(&s, &u), 0);
    EXPECT_EQ(u.value.ui64, 0u);
}

// Covers results that are not plain numbers in range: text, NaN, and a point without a declared
// type.
TEST(ModbusPoint, CombineTextAndNonFiniteResults) {
    // Raw -1 at scale 0.5 and offset 10 is 9.5, which a STRING point receives as text with two
    // decimals.
    ModbusPoint mp = MakePoint(ModbusCombine_RAW16S, {0xFFFF}, 0.5f, 10);
    ComValue text = Typed(ComValue_Type_STRING);
    ASSERT_EQ(ModbusPoint_CombineToComValue(&mp, &text), 0);
    EXPECT_STREQ(text.value.string, "9.50");

    // 0x7FC00000 is a quiet NaN in IEEE-754 single precision.
    ModbusPoint nan = MakePoint(ModbusCombine_FLOAT32_BE, {0x7FC0, 0x0000});
    ComValue i = Typed(ComValue_Type_I32);
    // An integer type cannot express NaN, so the call returns -2, keeps the type and leaves the
    // value at 0. A FLOAT point can carry it, so below the same registers succeed.
    EXPECT_EQ(ModbusPoint_CombineToComValue(&nan, &i), -2);
    EXPECT_EQ(i.type, ComValue_Type_I32);
    EXPECT_EQ(i.value.int32, 0);
    ComValue f = Typed(ComValue_Type_FLOAT);
    EXPECT_EQ(ModbusPoint_CombineToComValue(&nan, &f), 0);
    EXPECT_TRUE(std::isnan(f.value.f32));
    // With NONE there is no target type to convert into. That has its own code, -3, and the call
    // must not choose a type by itself.
    ComValue none = Typed(ComValue_Type_NONE);
    EXPECT_EQ(ModbusPoint_CombineToComValue(&mp, &none), -3);
    EXPECT_EQ(none.type, ComValue_Type_NONE);
}

// The reverse direction: a typed value goes in and register words come out. The length of expected
// also sets the register count of the point under test.
struct DecomposeCase {
    const char* what;
    ModbusCombine combine;
    float scale, offset;
    ComValue value;
    std::vector<u16> expected;
};

// F and D differ in precision, which matters for the rounding cases: 21.3f is not the same number
// as 21.3.
ComValue F(float x) { ComValue v{}; ComValue_SetFloat(&v, x, 1); return v; }
ComValue D(double x) { ComValue v{}; ComValue_SetDouble(&v, x, 1); return v; }
// The 64-bit helpers store the integer in its own field, so it reaches the decompose call without
// a detour through double.
ComValue I64(i64 x) { ComValue v{}; v.type = ComValue_Type_I64; v.value.int64 = x; return v; }
ComValue U64(u64 x) { ComValue v{}; v.type = ComValue_Type_UI64; v.value.ui64 = x; return v; }
ComValue Bool(bool b) { ComValue v{}; v.type = ComValue_Type_BOOL; v.value.boolean = b ? 1 : 0; return v; }

// Decomposing undoes the scaling as (value - offset) / scale, then rounds and clamps to the range
// of the mode where the mode is an integer.
TEST(ModbusPoint, DecomposesEveryMode) {
    // With scale 0.5 and offset 10, 9.5 becomes -0.5 / 0.5 = -1, so 0xFFFF. 2.3 / 0.001f is
    // slightly under 2300, so cutting off the fraction would give 2299 and only rounding gives
    // 2300. Out of range values take the nearest limit: -5 gives 0 for unsigned modes, -3e9 gives
    // 0x80000000 for int32, and 1e300 gives 0x7F7FFFFF, the largest finite float, rather than
    // infinity.
    const DecomposeCase cases[] = {
        {"raw16", ModbusCombine_RAW16, 1, 0, D(65535), {0xFFFF}},
        {"raw16s scaled inverse", ModbusCombine_RAW16S, 0.5f, 10, F(9.5f), {0xFFFF}},
        {"raw16 rounds half away from zero", ModbusCombine_RAW16, 0.1f, 0, F(21.3f), {213}},
        {"raw16 2.3 at 0.001", ModbusCombine_RAW16, 0.001f, 0, D(2.3), {2300}},
        {"raw16s -2.5 rounds to -3", ModbusCombine_RAW16S, 1, 0, D(-2.5), {0xFFFD}},
        {"raw16 clamps high", ModbusCombine_RAW16, 1, 0, D(70000), {0xFFFF}},
        {"raw16s clamps high", ModbusCombine_RAW16S, 1, 0, D(40000), {0x7FFF}},
        {"raw16 clamps negative", ModbusCombine_RAW16, 1, 0, D(-5), {0}},
        {"uint32_be", ModbusCombine_UINT32_BE, 1, 0, D(65538), {0x0001, 0x0002}},
        {"uint32_le", ModbusCombine_UINT32_LE, 1, 0, D(131073), {0x0001, 0x0002}},
        {"uint32 exact", ModbusCombine_UINT32_BE, 1, 0, D(4294967167.0), {0xFFFF, 0xFF7F}},
        {"int32_be", ModbusCombine_INT32_BE, 1, 0, D(-2), {0xFFFF, 0xFFFE}},
        {"int32_le", ModbusCombine_INT32_LE, 1, 0, D(-2), {0xFFFE, 0xFFFF}},
        {"int32 clamps low", ModbusCombine_INT32_BE, 1, 0, D(-3e9), {0x8000, 0x0000}},
        {"float32_be", ModbusCombine_FLOAT32_BE, 1, 0, D(3.14), {0x4048, 0xF5C3}},
        {"float32_le", ModbusCombine_FLOAT32_LE, 1, 0, D(3.14), {0xF5C3, 0x4048}},
        {"float32 past the range clamps", ModbusCombine_FLOAT32_BE, 1, 0, D(1e300), {0x7F7F, 0xFFFF}},
        {"uint64_be exact", ModbusCombine_UINT64_BE, 1, 0, U64(9223372036854775809ULL), {0x8000, 0, 0, 0x0001}},
        {"uint64_le exact", ModbusCombine_UINT64_LE, 1, 0, U64(9223372036854775809ULL), {0x0001, 0, 0, 0x8000}},
        {"uint64 scaled", ModbusCombine_UINT64_BE, 2, 0, D(33554434), {0, 0, 0x0100, 0x0001}},
        {"int64_be exact", ModbusCombine_INT64_BE, 1, 0, I64(-3), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFD}},
        {"int64_le exact", ModbusCombine_INT64_LE, 1, 0, I64(-3), {0xFFFD, 0xFFFF, 0xFFFF, 0xFFFF}},
        {"uint64 negative clamps to 0", ModbusCombine_UINT64_BE, 1, 0, I64(-5), {0, 0, 0, 0}},
        {"float64_be", ModbusCombine_FLOAT64_BE, 1, 0, D(-1234.5678), {0xC093, 0x4A45, 0x6D5C, 0xFAAD}},
        {"float64_le", ModbusCombine_FLOAT64_LE, 1, 0, D(-1234.5678), {0xFAAD, 0x6D5C, 0x4A45, 0xC093}},
        {"float64 unscales", ModbusCombine_FLOAT64_BE, 4, 1, D(11), {0x4004, 0, 0, 0}},
        {"BOOL true is 1", ModbusCombine_RAW16, 1, 0, Bool(true), {1}},
        {"BOOL false is 0", ModbusCombine_RAW16, 1, 0, Bool(false), {0}},
    };
    // Clamping is reported on stdout, so one capture spans the whole loop and the texts are looked
    // up after it.
    testing::internal::CaptureStdout();
    for (const DecomposeCase& c : cases) {
        SCOPED_TRACE(c.what);
        ModbusPoint mp = MakePoint(c.combine, std::vector<u16>(c.expected.size(), 0), c.scale, c.offset);
        // No expected word is 9, so a register the call leaves unwritten shows up as a mismatch.
        u16 out[4] = {9, 9, 9, 9};
        // A clamped value still counts as success; the log is what tells it from an exact one.
        ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&mp, &c.value, out), 0);
        for (size_t i = 0; i < c.expected.size(); i++) EXPECT_EQ(out[i], c.expected[i]) << "register " << i;
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Point '' value 70000 out of range for raw16, clamped to 65535"), std::string::npos) << log;
    // This is the raw16s case with 40000, whose limit is the signed maximum.
    EXPECT_NE(log.find("clamped to 32767"), std::string::npos);
}

// Values that have no register form are refused: -3 for a number that is not finite, -2 for a type
// that is not numeric.
TEST(ModbusPoint, DecomposeWritesNothingForNonNumbers) {
    ModbusPoint mp = MakePoint(ModbusCombine_RAW16, {0});
    u16 out[4] = {7, 7, 7, 7};
    ComValue nan = D(std::nan(""));
    EXPECT_EQ(ModbusPoint_DecomposeFromComValue(&mp, &nan, out), -3);
    ComValue inf = F(INFINITY);
    EXPECT_EQ(ModbusPoint_DecomposeFromComValue(&mp, &inf, out), -3);
    ComValue text{};
    // The text would parse as 12, yet a string is refused by its type.
    ComValue_SetString(&text, "12", 0);
    EXPECT_EQ(ModbusPoint_DecomposeFromComValue(&mp, &text, out), -2);
    // The buffer started as 7, so the 0 shows that a refused call can clear the output. A caller
    // must go by the return code and not send these words.
    EXPECT_EQ(out[0], 0);
    // Finite before unscaling, infinite after it.
    ModbusPoint tiny = MakePoint(ModbusCombine_UINT64_BE, {0, 0, 0, 0}, 1e-30f, 0);
    // 1e300 / 1e-30 is 1e330, beyond the largest double of about 1.8e308, so the finite check has
    // to be repeated after the division.
    ComValue huge = D(1e300);
    EXPECT_EQ(ModbusPoint_DecomposeFromComValue(&tiny, &huge, out), -3);
}

// Writes a value into registers and reads it back in each listed mode, so both directions must
// agree on word order and scaling.
TEST(ModbusPoint, DecomposeInvertsCombine) {
    const ModbusCombine modes[] = {ModbusCombine_RAW16,      ModbusCombine_RAW16S,     ModbusCombine_UINT32_BE,
                                   ModbusCombine_UINT32_LE,  ModbusCombine_INT32_BE,   ModbusCombine_INT32_LE,
                                   ModbusCombine_FLOAT32_BE, ModbusCombine_FLOAT32_LE, ModbusCombine_UINT64_BE,
                                   ModbusCombine_UINT64_LE,  ModbusCombine_INT64_BE,   ModbusCombine_INT64_LE,
                                   ModbusCombine_FLOAT64_BE, ModbusCombine_FLOAT64_LE};
    for (ModbusCombine mode : modes) {
        SCOPED_TRACE(ModbusCombine_ToString(mode));
        // The register count comes from the mode itself, which also checks that
        // ModbusCombine_RegisterCount fits what both calls use.
        ModbusPoint mp = MakePoint(mode, std::vector<u16>(ModbusCombine_RegisterCount(mode), 0), 0.5f, 3);
        // (1234.5 - 3) / 0.5 is 2463, a whole number that fits even a signed 16-bit register. No
        // mode has to round or clamp it, so the round trip can be compared closely.
        ComValue in = D(1234.5);
        u16 regs[4];
        ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&mp, &in, regs), 0);
        // Copies only registerCount words, since the rest of regs is not initialized.
        for (int i = 0; i < mp.registerCount; i++) mp.registers[i].value = regs[i];
        ComValue out = Typed(ComValue_Type_DOUBLE);
        ASSERT_EQ(ModbusPoint_CombineToComValue(&mp, &out), 0);
        EXPECT_NEAR(out.value.f64, 1234.5, 1e-3);
    }
}

// Mode texts must match exactly, including case. A null text means raw16, and so does an unknown
// one, but the unknown one is logged.
TEST(ModbusCombine, ParsesExactTextsAndCounts) {
    EXPECT_EQ(ModbusCombine_Parse(nullptr), ModbusCombine_RAW16);
    EXPECT_EQ(ModbusCombine_Parse("float64_le"), ModbusCombine_FLOAT64_LE);
    EXPECT_EQ(ModbusCombine_Parse("int32_be"), ModbusCombine_INT32_BE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ModbusCombine_Parse("Float32_BE"), ModbusCombine_RAW16);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "ModbusCombine_Parse: Unknown combine mode 'Float32_BE', defaulting to raw16"),
              std::string::npos);
    EXPECT_EQ(ModbusCombine_RegisterCount(ModbusCombine_RAW16S), 1);
    EXPECT_EQ(ModbusCombine_RegisterCount(ModbusCombine_FLOAT32_LE), 2);
    EXPECT_EQ(ModbusCombine_RegisterCount(ModbusCombine_INT64_BE), 4);
    // A number outside the known modes counts as one register, in line with the raw16 fallback of
    // the parser.
    EXPECT_EQ(ModbusCombine_RegisterCount(99), 1);
}

// Keeps the return code, the parsed point and the captured log together, so one call can be
// checked from all three sides.
struct ReadResult {
    int rc;
    ModbusPoint mp;
    std::string log;
};

// Runs ModbusPoint_Read on a JSON text for a point named temp, the name the log checks look for.
// The role picks the log prefix and decides whether a poll interval applies.
ReadResult Read(const char* json, int role = ModbusPoint_Role_Master) {
    JsonDoc doc(json);
    VirtualPoint vp{};
    vp.name = const_cast<char*>("temp");
    ReadResult r{};
    testing::internal::CaptureStdout();
    r.rc = ModbusPoint_Read(&r.mp, &vp, doc.v, role);
    r.log = testing::internal::GetCapturedStdout();
    // The VirtualPoint is a local of this function, so a pointer to it would dangle once the
    // result is returned.
    r.mp.point = nullptr;
    return r;
}

// An empty object must give a usable point without any log: one holding register at address 0,
// unscaled, polled every 1000.
TEST(ModbusPoint, ReadsKeysWithTheirDefaults) {
    ReadResult d = Read("{}");
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.mp.combine, ModbusCombine_RAW16);
    EXPECT_EQ(d.mp.scale, 1.0f);
    EXPECT_EQ(d.mp.offset, 0.0f);
    EXPECT_EQ(d.mp.pollInterval, 1000u);
    ASSERT_EQ(d.mp.registerCount, 1);
    EXPECT_EQ(d.mp.registers[0].function, 3);
    EXPECT_EQ(d.mp.registers[0].address, 0);
    EXPECT_EQ(d.log, "");

    // A scale of 0 is replaced by 1, because decomposing divides by it. The other keys are taken
    // as given.
    ReadResult s = Read(R"({"modbus_function":4,"modbus_address":300,"scale":0,"offset":-2.5,"poll_interval":250})",
                        ModbusPoint_Role_Slave);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.mp.scale, 1.0f);
    EXPECT_EQ(s.mp.offset, -2.5f);
    EXPECT_EQ(s.mp.pollInterval, 0u);   // the slave role does not poll
    EXPECT_EQ(s.mp.registers[0].function, 4);
    EXPECT_EQ(s.mp.registers[0].address, 300);

    // A scale that is 0 only once narrowed to single precision is 1 too.
    EXPECT_EQ(Read(R"({"scale":1e-50})").mp.scale, 1.0f);
}

// A registers list takes precedence over modbus_address, so the 99 appears nowhere in the result.
// Each entry has its own defaults, and the second one falls back to function 3.
TEST(ModbusPoint, ReadsRegisterListsAndLogsMismatches) {
    ReadResult r = Read(R"({"combine":"float32_le","registers":[{"function":4,"address":10},{"address":11}],
                            "modbus_address":99})");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.mp.combine, ModbusCombine_FLOAT32_LE);
    ASSERT_EQ(r.mp.registerCount, 2);
    EXPECT_EQ(r.mp.registers[0].function, 4);
    EXPECT_EQ(r.mp.registers[0].address, 10);
    EXPECT_EQ(r.mp.registers[1].function, 3);
    EXPECT_EQ(r.mp.registers[1].address, 11);
    EXPECT_EQ(r.log, "");

    // A point holds at most four registers. The fifth entry is dropped with a log, and the first
    // four stay.
    ReadResult five = Read(R"({"combine":"uint64_be","registers":[{},{},{},{},{}]})");
    EXPECT_EQ(five.mp.registerCount, 4);
    EXPECT_NE(five.log.find("ModbusMasterDevice: Max registers per point reached for 'temp'"), std::string::npos);
    ReadResult fiveSlave = Read(R"({"combine":"uint64_be","registers":[{},{},{},{},{}]})", ModbusPoint_Role_Slave);
    EXPECT_NE(fiveSlave.log.find("ModbusSlaveDevice: Max registers per point reached for 'temp'"), std::string::npos);

    // An empty list acts like a missing one and leaves a single default register. Too few
    // registers for the mode is logged but not refused; combining then takes the missing word as
    // 0.
    ReadResult one = Read(R"({"combine":"int32_be","registers":[]})");
    ASSERT_EQ(one.rc, 0);
    EXPECT_EQ(one.mp.registerCount, 1);
    EXPECT_NE(one.log.find("ModbusMasterDevice: Point 'temp' combine mode expects 2 registers but got 1"),
              std::string::npos);
    // The slave text says "register(s)" where the master text says "registers", so the two
    // messages can't share one check.
    ReadResult oneSlave = Read(R"({"combine":"int32_be"})", ModbusPoint_Role_Slave);
    EXPECT_NE(oneSlave.log.find("ModbusSlaveDevice: Point 'temp' combine mode expects 2 register(s) but got 1"),
              std::string::npos);
}

// Range errors fail the read with -2, unlike a count mismatch. 65536 is one past the last 16-bit
// address, and 259 is 256 + 3, which would pass for function 3 if it were cut to a byte before the
// check.
TEST(ModbusPoint, RefusesRegistersOutsideTheirRange) {
    EXPECT_EQ(Read(R"({"registers":[{"address":65536}]})").rc, -2);
    EXPECT_EQ(Read(R"({"modbus_function":259})").rc, -2);
    ReadResult bad = Read(R"({"registers":[{"function":0}]})");
    EXPECT_EQ(bad.rc, -2);
    EXPECT_NE(bad.log.find("ModbusMasterDevice: Point 'temp' register function 0 address 0 out of range"),
              std::string::npos);
}

}  // namespace
