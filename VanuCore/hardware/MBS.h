// MBS: the device model "MBS" ("Modbus Device") of the point model; its create and
// destroy slots dispatch on the device's kind to the master and slave devices.
#pragma once
#include <jansson.h>

struct VirtualDevice;
struct VirtualModel;

int MBS_Register();   // 0 registered or already there; -1 not registered (logged)
// 0; -1 "type" missing; -2 an unknown type or the device's own failure.
int MBS_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
// 0; -1 the device is not found.
int MBS_Destroy(void* owner, const char* deviceID);
