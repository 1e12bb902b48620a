// The identity from a real interface: a network namespace of its own with one
// interface (dummy, or veth where there is no dummy) carrying the default route,
// so the host's routes play no part.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "VanuCore/core/VanuCore.h"
#include "tests/support/TestSupport.h"

namespace {

class CoreInNamespace : public TempFolderTest {};

// In a child: 0 all well, 2 no namespace possible, other values name the failing step.
int RunInNamespace() {
    if (unshare(CLONE_NEWNET) != 0) return 2;
    // A dummy interface where the kernel has them, else one end of a veth pair.
    if (system("{ ip link add d0 type dummy 2>/dev/null || { ip link add d0 type veth peer name d1 &&"
               " ip link set d1 up; }; } && ip link set d0 address 02:11:22:33:44:55 && ip link set d0 up &&"
               " ip route add default dev d0") != 0) {
        return 2;
    }
    char name[17] = {};
    if (VanuCore_GetDefaultRouteInterface(VanuCore_RouteTable, name) != 0 || strcmp(name, "d0") != 0) return 3;
    u8 mac[6] = {};
    const u8 expected[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    if (VanuCore_GetMacDefaultRoute(VanuCore_RouteTable, mac) != 0 || memcmp(mac, expected, 6) != 0) return 4;
    // The program started here takes that identity; "q" on its input ends it.
    const std::string command = std::string("echo q | ") + VANU_PROGRAM_PATH + " > out.txt 2>&1";
    if (system(command.c_str()) != 0) return 5;
    if (ReadWholeFile("config.json").find("\"id\": \"a3d1e733-0000-0000-0000-021122334455\"") == std::string::npos) {
        return 6;
    }
    return 0;
}

TEST_F(CoreInNamespace, IdentityComesFromTheDefaultRouteInterface) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(RunInNamespace());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace with a dummy interface here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadWholeFile("out.txt");
}

}  // namespace
