// Spot-price block types: the constructors the runtime's type table calls by code
// (1401 Spotprice, 1402 SpotpriceDisplacement, 1403 SpotpriceSelector). Each attaches
// to the shared spot-price service for its life. 0; -1 out of memory or not attached.
#pragma once
#include "VanuCore/logics/LogicsApp.h"

int Logics_Spotprice_Initialize(LogicsBlock* block, void** instance);
int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* block, void** instance);
int Logics_SpotpriceSelector_Initialize(LogicsBlock* block, void** instance);

constexpr u64 Logics_Spotprice_MaxSpanMS = 31ull * 24 * 3600 * 1000;  // a span mode span
