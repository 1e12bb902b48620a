// The operations of the point model and data services, the field devices and the
// logic engine that the controller app calls from its Start and Stop: the headers
// of the modules.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/data/Alarms.h"
#include "VanuCore/data/Displays.h"
#include "VanuCore/data/MetricsVAPP.h"
#include "VanuCore/data/Replay.h"
#include "VanuCore/data/ReportVAPP.h"
#include "VanuCore/data/SpotpriceVAPP.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "VanuCore/data/WebHookVAPP.h"
#include "VanuCore/hardware/HardwareVAPP.h"
#include "VanuCore/hardware/ModbusVAPP.h"
#include "VanuCore/hardware/TarvoVAPP.h"
#include "VanuCore/logics/Logics.h"
#include "VanuCore/virtual/VirtualManager.h"

// Point model and data services (the time-series registry, the alarms, replay, the displays, the spot-price, metrics, report and web-hook apps and the device manager are built: their headers).

// Field devices and hardware (the Hardware, Modbus and Tarvo apps are built: their headers).
const char* VanuController_TarvoPort();  // the argument "port", else "/dev/ttyUSB0"

// Logic engine: its header.
