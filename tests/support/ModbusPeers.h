// What the Modbus tests and benchmarks share: starting a peer program (a pymodbus
// server, socat), waiting for a loopback port, and a device of the model "MBS" made
// from its "data" text through the point model.
#pragma once
#include <jansson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VanuCore/virtual/VirtualManager.h"

// Runs args[0] (a full path) with the rest as its arguments; the child's pid.
inline pid_t ModbusPeers_Spawn(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline bool ModbusPeers_Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// null when the point model refused it.
inline VirtualDevice* ModbusPeers_Device(const std::string& name, const std::string& data) {
    json_t* json = json_pack("{s:s, s:o}", "name", name.c_str(), "data", json_loads(data.c_str(), 0, nullptr));
    VirtualDevice* device = nullptr;
    const int rc = VirtualManager_CreateDevice("MBS", json, &device);
    json_decref(json);
    return rc == 0 ? device : nullptr;
}
