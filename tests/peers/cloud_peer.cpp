// A cloud on loopback for measurements: listens on the port given (0: any), prints
// "port <n>", answers every "Heartbeat", prints "heartbeat <wall ms>" at the first
// one, and runs until it is ended by a signal.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/cloud/CloudPeer.h"

namespace {
volatile sig_atomic_t s_stop = 0;
void Stop(int) { s_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, Stop);
    signal(SIGINT, Stop);
    CloudPeer peer;
    if (!peer.Start(argc > 1 ? static_cast<u16>(atoi(argv[1])) : 0)) {
        fprintf(stderr, "cloud_peer: no port\n");
        return 1;
    }
    printf("port %u\n", peer.port);
    fflush(stdout);
    bool reported = false;
    while (!s_stop) {
        peer.Work(SystemMonotonicMS());
        if (!reported && !peer.heartbeats.empty()) {
            timeval now;
            gettimeofday(&now, nullptr);
            printf("heartbeat %lld\n", static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000);
            fflush(stdout);
            reported = true;
        }
        usleep(2000);
    }
    peer.Stop();
    return 0;
}
