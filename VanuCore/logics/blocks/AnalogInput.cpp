// 102 AnalogInput: the board's analogue reading as Raw, and Output converted by the
// sensor type (scalings, PT1000 and NI1000-LG tables). The measurement type the
// sensor needs is written into the peripheral's settings for the board.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/hardware/Hardware.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/IOBlocks.h"

// Reads one analogue channel of the board and converts the raw number for the chosen sensor.
// Initialize fixes the channel, the sensor type and the measurement type that follows from it. On
// each pulse Work acquires the peripheral through the hold, corrects its measurement type if it
// differs, then copies the remote value to Raw and its conversion to Output. The two resistance
// sensors are converted by linear interpolation in ascending tables. The hold stays in the
// instance between pulses, and Dispose releases it.
const float Logics_AnalogInput_PT1000_LookupTable[Logics_AnalogInput_PT1000_Count] = {
    803.1f,  807.0f,  811.0f,  815.0f,  818.9f,  822.9f,  826.9f,  830.8f,  834.8f,  838.8f,   // -50
    842.9f,  846.7f,  850.6f,  854.6f,  858.5f,  862.5f,  866.4f,  870.4f,  874.3f,  878.3f,   // -40
    882.2f,  886.2f,  890.1f,  894.0f,  898.0f,  901.9f,  905.9f,  909.8f,  913.7f,  917.7f,   // -30
    921.6f,  925.5f,  929.5f,  933.4f,  937.3f,  941.2f,  945.2f,  949.1f,  953.0f,  956.9f,   // -20
    960.9f,  964.8f,  968.7f,  972.6f,  976.5f,  980.4f,  984.4f,  988.3f,  992.2f,  996.1f,   // -10
    1000.0f, 1003.9f, 1007.8f, 1011.7f, 1015.6f, 1019.5f, 1023.4f, 1027.3f, 1031.2f, 1035.1f,  // 0
    1039.0f, 1042.9f, 1046.8f, 1050.7f, 1054.6f, 1058.5f, 1062.4f, 1066.3f, 1070.2f, 1074.0f,  // 10
    1077.9f, 1081.8f, 1085.7f, 1089.6f, 1093.5f, 1097.3f, 1101.2f, 1105.1f, 1109.0f, 1112.8f,  // 20
    1116.7f, 1120.6f, 1124.5f, 1128.3f, 1132.2f, 1136.1f, 1139.9f, 1143.8f, 1147.7f, 1151.5f,  // 30
    1155.4f, 1159.3f, 1163.1f, 1167.0f, 1170.8f, 1174.7f, 1178.5f, 1182.4f, 1186.2f, 1190.1f,  // 40
    1194.0f, 1197.8f, 1201.6f, 1205.5f, 1209.3f, 1213.2f, 1217.0f, 1220.9f, 1224.7f, 1228.6f,  // 50
    1232.4f, 1236.2f, 1240.1f, 1243.9f, 1247.7f, 1251.6f, 1255.4f, 1259.2f, 1263.1f, 1266.9f,  // 60
    1270.7f, 1274.5f, 1278.4f, 1282.2f, 1286.0f, 1289.8f, 1293.7f, 1297.5f, 1301.3f, 1305.1f,  // 70
    1308.9f, 1312.7f, 1316.6f, 1320.4f, 1324.2f, 1328.0f, 1331.8f, 1335.6f, 1339.4f, 1343.2f,  // 80
    1347.0f, 1350.8f, 1354.6f, 1358.4f, 1362.2f, 1366.0f, 1369.8f, 1373.6f, 1377.4f, 1381.2f,  // 90
    1385.0f, 1388.8f, 1392.6f, 1396.4f, 1400.2f, 1403.9f, 1407.7f, 1411.5f, 1415.3f, 1419.1f,  // 100
    1422.9f, 1426.6f, 1430.4f, 1434.2f, 1438.0f, 1441.7f, 1445.5f, 1449.3f, 1453.1f, 1456.8f,  // 110
};

// One entry per 5 degrees from -50 to 120, so entry i stands for 5 * i - 50 and entry 10, 1000, is
// 0 degrees. The values must ascend for the lookup to work.
const u16 Logics_AnalogInput_NI_1000_LG_LookupTable[Logics_AnalogInput_NI_1000_LG_Count] = {
    791,  811,  831,  851,  872,  893,  914,  935,  956,  978,  1000, 1022, 1045, 1068, 1091, 1114, 1138, 1162,
    1186, 1210, 1235, 1260, 1285, 1311, 1337, 1364, 1390, 1417, 1444, 1472, 1500, 1528, 1557, 1586, 1615,
};

// Indexed by sensor type. Types 1, 3, 4 and 7 need measurement type 1, which covers both table
// sensors (3 and 7); type 2 needs 2 and the rest 0.
const u8 Logics_AIN_STYPE_TO_MTYPE[Logics_AIN_STYPE_Count] = {0, 1, 2, 1, 1, 0, 0, 1, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The table has one entry per degree from -50 to 119, so index 50 is 0 degrees. A reading of 1002
// lies between 1000.0 and 1003.9 and gives 0 + 2 / 3.9, about 0.51.
float Logics_AnalogInput_PT1000_Lookup(float r) {
    const float* t = Logics_AnalogInput_PT1000_LookupTable;
    // Readings beyond either end are held at the end temperature, not extrapolated.
    if (r <= t[0]) return -50.0f;
    if (r >= t[Logics_AnalogInput_PT1000_Count - 1]) return 119.0f;
    for (int i = 0; i < Logics_AnalogInput_PT1000_Count - 1; i++) {
        // Both ends are included, so a reading equal to an entry is found in the lower interval
        // with the same result. Strictly ascending entries keep the divisor above 0.
        if (t[i] <= r && r <= t[i + 1]) return static_cast<float>(i - 50) + (r - t[i]) / (t[i + 1] - t[i]);
    }
    return 119.0f;  // NaN
}

float Logics_AnalogInput_NI_1000_LG_Lookup(float r) {
    const u16* t = Logics_AnalogInput_NI_1000_LG_LookupTable;
    if (r <= static_cast<float>(t[0])) return -50.0f;
    if (r >= static_cast<float>(t[Logics_AnalogInput_NI_1000_LG_Count - 1])) return 120.0f;
    for (int i = 0; i < Logics_AnalogInput_NI_1000_LG_Count - 1; i++) {
        const float lo = t[i];
        const float hi = t[i + 1];
        // A reading of 1011 falls between 1000 and 1022 at i = 10 and gives 0 + 5 * 11 / 22 = 2.5
        // degrees.
        if (lo <= r && r <= hi) return static_cast<float>(5 * i - 50) + 5.0f * (r - lo) / (hi - lo);
    }
    return 120.0f;  // NaN
}

namespace {

struct AnalogInput {
    LogicsBlock* block;
    double output;
    double raw;
    u8 overriden;
    u8 error;
    wString description;
    u32 channel;
    u32 sensorType;
    // Derived from sensorType in Initialize and compared with the peripheral's setting on each
    // pulse.
    u32 measurementType;
    IOBlock_Hold hold;
};

int AnalogInput_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* a = static_cast<AnalogInput*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) *out = &a->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Raw")) *out = &a->raw;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Overriden")) *out = &a->overriden;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &a->error;
    else return 0;
    return 1;
}

// The block has no inputs: it depends only on its constants and the board.
int AnalogInput_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

// Types 5 and 6 stretch a raw 0 to 10 to 0 to 50 and 0 to 100, so 7.5 gives 37.5 or 75. The other
// types without a table pass the raw value through at full double precision.
double Convert(u32 sensorType, double raw) {
    const float r = static_cast<float>(raw);
    switch (sensorType) {
        case 3: return static_cast<double>(Logics_AnalogInput_PT1000_Lookup(r));
        case 5: return static_cast<double>(r * 50.0f / 10.0f);
        case 6: return static_cast<double>(r * 100.0f / 10.0f);
        case 7: return static_cast<double>(Logics_AnalogInput_NI_1000_LG_Lookup(r));
        default: return raw;
    }
}

// Zeroes both values so that an old reading is not taken for a current one.
void Fail(AnalogInput* a) {
    a->output = 0.0;
    a->raw = 0.0;
    a->error = 1;
}

void AnalogInput_Work(void* p, double, int) {
    auto* a = static_cast<AnalogInput*>(p);
    a->overriden = 0;
    // Three outcomes follow: below 0 sets Error but keeps the last Output and Raw, 0 clears them
    // through Fail, and above 0 goes on to the reading. Without hardware the result is 0.
    const int held = g_Hardware != nullptr ? IOBlock_Acquire(&a->hold, PeripheralType_AnalogInput,
                                                             static_cast<u8>(a->channel), PeripheralDirection_Input)
                                           : 0;
    if (held < 0) {
        a->error = 1;
        return;
    }
    if (held == 0 || a->hold.typeRecord == nullptr) {
        Fail(a);
        return;
    }
    Peripheral* peripheral = a->hold.peripheral;
    auto* record = static_cast<Peripheral_AnalogInput*>(a->hold.typeRecord);
    // Writing only on a difference keeps the settings from being saved and synchronised again on
    // every pulse.
    if (record->measurementType != a->measurementType) {
        // The board measures as the sensor needs once it has the new settings.
        record->measurementType = static_cast<u8>(a->measurementType);
        // Stamped before the save, so that the saved settings carry the new time.
        peripheral->settings.saveTime = SystemTimeMS();
        Peripheral_Save(peripheral);
        peripheral->syncState = PeripheralSyncState_NeedSync;
    }
    // A remote value that is not a number counts as a failed reading and is not converted.
    if (!ComValue_IsNumber(&peripheral->remote)) {
        Fail(a);
        return;
    }
    a->raw = ComValue_ToDouble(&peripheral->remote);
    a->output = Convert(a->sensorType, a->raw);
    // Cleared only here, after a complete reading; the earlier exits leave it set.
    a->error = 0;
}

void AnalogInput_Dispose(void* p) {
    auto* a = static_cast<AnalogInput*>(p);
    // The hold is part of the instance, so it must be released before the memory is freed.
    IOBlock_Release(&a->hold);
    wString_Dispose(&a->description);
    WAllocator_Free(a);
}

}  // namespace

int Logics_AnalogInput_Initialize(LogicsBlock* block, void** instance) {
    auto* a = static_cast<AnalogInput*>(WAllocator_Alloc(sizeof(AnalogInput)));
    if (a == nullptr) return -1;
    // Zeroes the hold as well, which Work passes to IOBlock_Acquire on the first pulse.
    memset(static_cast<void*>(a), 0, sizeof(*a));
    a->block = block;
    wString_Initialize(&a->description, 0);
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Description", &text) != 0 && text != nullptr)
        wString_Set(&a->description, text);
    LogicsBlock_GetConstant_ENUM(block, "Channel", &a->channel);
    LogicsBlock_GetConstant_ENUM(block, "SensorType", &a->sensorType);
    // Must come before the table lookup below, which would otherwise read past its end. An unknown
    // type becomes 0, which passes the raw value through.
    if (a->sensorType >= Logics_AIN_STYPE_Count) a->sensorType = 0;
    a->measurementType = Logics_AIN_STYPE_TO_MTYPE[a->sensorType];
    block->ops = {AnalogInput_GetOutputPtr, AnalogInput_GetInputPtr, AnalogInput_Work, AnalogInput_Dispose};
    *instance = a;
    return 0;
}
