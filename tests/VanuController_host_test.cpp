// The real program in a network namespace of its own, whose one interface (dummy,
// or veth where there is no dummy driver) carries the default route with a known
// MAC address: its identity, the files of a first start, the key set-up across
// starts, and a cloud on loopback built from the project's own stack.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/cloud/CloudPeer.h"
#include "tests/cloud/KeySyncFixtures.h"
#include "tests/com/SessionStacks.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/support/TestSupport.h"

namespace {

// The last group, 021122334455, is the address 02:11:22:33:44:55 that EnterNamespace gives to d0,
// written without colons. Change one and the other has to follow, because the file names and the
// remote ID below are built from this text.
constexpr char kIdentity[] = "a3d1e733-0000-0000-0000-021122334455";
// Goes into config.json and into the peer's own device, so that both sides are on the same
// network.
constexpr char kNetwork[] = "UUID(7e1c4a52-0c55-4d2e-9a0b-5f1d2c3b4a69)";

// Exit status 2: no namespace with a dummy or veth interface possible here.
bool EnterNamespace() {
    // The new namespace holds for this process and the children it starts later, so the call
    // belongs in a forked child and the program must be started after it.
    if (unshare(CLONE_NEWNET) != 0) return false;
    // The commands are joined with &&, so one failing step makes the whole result non-zero. With
    // veth the other end d1 has to be up too, or d0 would have no carrier. Loopback starts out
    // down in a new namespace and is needed for the cloud on 127.0.0.1.
    return system("{ ip link add d0 type dummy 2>/dev/null || { ip link add d0 type veth peer name d1 &&"
                  " ip link set d1 up; }; } && ip link set d0 address 02:11:22:33:44:55 && ip link set d0 up &&"
                  " ip addr add 10.77.0.2/24 dev d0 && ip route add default dev d0 && ip link set lo up") == 0;
}

// The program with its input on a pipe (one "q" ends it) and its log in out.txt.
struct Program {
    pid_t pid = -1;
    int input = -1;
    bool Start() {
        int fds[2];
        // Both ends close on exec, while the dup2 copy on descriptor 0 stays open. Otherwise the
        // program would inherit the write end of its own input and would not see the end of input
        // when Quit closes it.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            const int out = open("out.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            // The program inherits the namespace and the working folder, so its relative files
            // land in the test's folder. execl returns only on failure; _exit then leaves without
            // running the exit handlers copied from the test process.
            execl(VANU_PROGRAM_PATH, VANU_PROGRAM_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        input = fds[1];
        return pid > 0;
    }
    // "q", then its exit status (-1 when it did not end within 20 s).
    int Quit() {
        // Needs a successful Start, and works once: the input is closed and the process is reaped
        // here.
        if (write(input, "q", 1) != 1) return -1;
        close(input);
        for (int i = 0; i < 2000; i++) {
            int status = 0;
            // WNOHANG gives 0 while the program still runs, so 2000 rounds of 10 ms make the 20 s.
            // An end by signal also counts as -1.
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            usleep(10000);
        }
        // A program that ignores the "q" is killed and reaped, so that it cannot outlive the test
        // or keep its files open for the next start.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
};

// Runs the program until its log holds text (at most 20 s), then quits it: "" or what went wrong.
std::string StartAndQuit(const char* text) {
    // The log is opened for appending, so a line left by an earlier start would otherwise satisfy
    // the search at once.
    unlink("out.txt");
    Program p;
    if (!p.Start()) return "not started";
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; i++) {
        // The whole log is read again in each round, so a line that was only half written last
        // time is still found.
        seen = ReadWholeFile("out.txt").find(text) != std::string::npos;
        if (!seen) usleep(10000);
    }
    // Quit comes before both checks, so no program is left running when the text was missing. The
    // missing text is reported first, as it says more than the exit status.
    const int status = p.Quit();
    if (!seen) return std::string("never logged: ") + text;
    if (status != 0) return "exit status " + std::to_string(status);
    return "";
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// In the namespace: the starts of the key set-up's life. "" when all went well.
std::string KeyLifeInNamespace() {
    // The four starts share one folder and each builds on the files the one before left: the first
    // makes the key, the second unlocks it, the third meets a wrong wrap key, and the fourth finds
    // no private key and makes a new one. They cannot be reordered or run alone.
    std::string e = StartAndQuit("{Apps} Registered app: VanuController");
    if (!e.empty()) return "first start: " + e;
    const std::string id = kIdentity;
    for (const std::string& path : {std::string("tmp"), std::string("certs"), std::string("config.json"), id + ".key",
                                    "certs/" + id + ".public", "certs/" + id + ".private", std::string("apps"),
                                    std::string("apps/b3c99a29-8a48-4cd1-8236-475447509b44/config.json")}) {
        if (!Exists(path)) return "first start did not create " + path;
    }
    // The stored file has a space after the colon, whereas answers passed through Heard are
    // compact, so the search texts for the two differ.
    if (ReadWholeFile("config.json").find(std::string("\"id\": \"") + id + "\"") == std::string::npos)
        return "config.json does not hold the identity";
    // Kept for two comparisons: the second start must leave these bytes alone, and the third must
    // move them unchanged to the ".private.bad" file.
    const std::string firstPrivate = ReadWholeFile("certs/" + id + ".private");
    e = StartAndQuit("Successfully unlocked private key");
    if (!e.empty()) return "second start: " + e;
    if (ReadWholeFile("certs/" + id + ".private") != firstPrivate) return "the second start changed the key";
    // Only the wrap key changes here; the private key file stays intact, so the failure to unlock
    // comes from the key that opens it.
    if (!WriteWholeFile(id + ".key", std::string(32, '\x42'))) return "wrap key not replaced";
    e = StartAndQuit("Failed to unlock private key. Wrong wrap key or corrupted key file.");
    if (!e.empty()) return "third start: " + e;
    if (ReadWholeFile("certs/" + id + ".private.bad") != firstPrivate) return "the key was not set aside";
    // With the private key set aside the program is expected to recover by itself: this start,
    // like the third, must still end with status 0.
    e = StartAndQuit("Generating new key pair for ID: ");
    if (!e.empty()) return "fourth start: " + e;
    if (!Exists("certs/" + id + ".private")) return "no new key";
    return "";
}

// The peer's side of the Core session, its service channels and the answers.
struct CorePeer {
    CloudPeer cloud;
    wComDevice* device = nullptr;
    // Filled by Heard and reset by Ask. There is one slot, so only one request may be open at a
    // time.
    std::string answer;
    bool answered = false;

    static int Heard(void* user, u32 event, ComMessage*, ComMessage* reply, u64) {
        auto* p = static_cast<CorePeer*>(user);
        // Other events leave answered false, so Ask waits out its time and returns "<no answer>".
        if (event != ComMessage_Event_RESPONSE || reply == nullptr) return 0;
        json_t* v = ComMessage_ReadJSON(reply);
        // The compact form has no spaces, which lets the callers compare answers as plain text.
        // json_dumps allocates the string, so it is freed here; free and json_decref both accept
        // null.
        char* text = v != nullptr ? json_dumps(v, JSON_COMPACT) : nullptr;
        p->answer = text != nullptr ? text : "<no JSON>";
        free(text);
        json_decref(v);
        p->answered = true;
        return 1;
    }
    // Drives the peer's side on the calling thread until done() holds or ms have passed. It does
    // not tell which of the two happened, so callers test their condition again afterwards. A
    // condition that already holds returns without any work.
    void Pump(const std::function<bool()>& done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end) {
            cloud.Work(SystemMonotonicMS());
            usleep(1000);
        }
    }
    // The peer's key beside the program's (one folder), the server's key, and the
    // cloud with a device of the peer on the gateway's network: "" or what failed.
    std::string SetUp() {
        // The identity and the server key are on disk before the worker and the cloud start, and
        // the device comes last because it is created on the cloud's transport.
        WriteSessionIdentity(kStackIdA, kKeyA1024Private, sizeof kKeyA1024Private);
        if (!WriteServerKey()) return "server key not placed";
        if (StateMachineWorker_Initialize() != 0) return "no worker";
        if (!cloud.Start()) return "cloud peer not started";
        const ComValue a = StackUUID(kStackIdA);
        const ComValue net = StackValue(kNetwork);
        if (wComTransport_CreateDevice(&cloud.stack.transport, &a, &net, &device) != 0) return "no peer device";
        return "";
    }
    // A null channel means the Core session itself. The result is null when the session cannot be
    // created or, if encryption is wanted, is not established in time.
    wComSession* Open(const char* channel, bool encrypted) {
        ComValue fn = StackValue("STRING(Core)");
        ComValue ch = channel != nullptr ? StackValue(channel) : ComValue{};
        if (channel == nullptr) ComValue_Clear(&ch);
        ComValue remote = StackUUID(kIdentity);
        wComSession* s = nullptr;
        if (wComDevice_CreateSession(device, nullptr, &fn, channel != nullptr ? &ch : nullptr, &remote, &s) != 0)
            return nullptr;
        // A plain session is returned without any pumping, so it is the first Ask that shows
        // whether the program answers.
        if (!encrypted) return s;
        // This call only begins the encryption; the state changes while Pump runs, for up to 10 s.
        // A session handed back after that is established, so callers can send at once.
        if (wComSession_Encrypt(s) != 0) return nullptr;
        Pump([s] { return s->encryptionState == wComSession_EncryptionState_Established; }, 10000);
        return s->encryptionState == wComSession_EncryptionState_Established ? s : nullptr;
    }
    // Sends one request and pumps until its answer is there. Failures come back as text starting
    // with "<", which can match neither an expected JSON answer nor a {"code": prefix.
    std::string Ask(wComSession* s, const char* method, const char* body) {
        json_t* doc = json_loads(body, 0, nullptr);
        ComMessage* m = nullptr;
        const int rc = wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, method, doc, &m);
        json_decref(doc);
        if (rc != 0) return "<not created>";
        // Cleared before sending, so the answer to an earlier request cannot be taken for this
        // one.
        answered = false;
        answer.clear();
        if (wComSession_SendMessage(s, m, 9000, 1, Heard, this) != 0) {
            // A message that was not sent still belongs to the caller and is destroyed here; after
            // a successful send this code no longer touches it.
            wComSession_DestroyMessage(s, m);
            return "<not sent>";
        }
        Pump([this] { return answered; }, 10000);
        return answered ? answer : "<no answer>";
    }
};

// An empty result means a match, so it can be assigned straight to the caller's error text.
std::string Expect(const std::string& what, const std::string& got, const std::string& want) {
    return got == want ? "" : what + ": " + got + " (wanted " + want + ")";
}

// The first failure is kept in e and each later step runs only while e is empty. After the program
// has started nothing returns early, so a failed step still reaches the Quit and the clean-up at
// the end.
std::string CloudInNamespace(std::string* figures) {
    CorePeer peer;
    const std::string setUp = peer.SetUp();
    if (!setUp.empty()) return setUp;
    // Without a "name": the Core session's defaults show.
    const std::string config = std::string("{\"network\": \"") + kNetwork +
                               "\", \"services\": {\"cloudHost\": \"127.0.0.1\", \"cloudPort\": " +
                               std::to_string(peer.cloud.port) + "}}";
    // The port is known only once SetUp has started the cloud, and the program must find the file
    // at its start, hence the order.
    if (!WriteWholeFile("config.json", config)) return "no config";
    Program program;
    const auto started = std::chrono::steady_clock::now();
    if (!program.Start()) return "program not started";
    peer.Pump([&] { return !peer.cloud.heartbeats.empty(); }, 20000);
    // If no heartbeat came within 20 s this is just the end of the wait, and the figure is then
    // about 20000 beside the error text.
    const auto firstBeat = std::chrono::steady_clock::now();
    std::string e;
    if (peer.cloud.heartbeats.empty()) e = "no heartbeat";
    *figures = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(firstBeat - started).count());

    // Open is skipped after a failure, as it would only add waiting and hide the first cause.
    wComSession* core = e.empty() ? peer.Open(nullptr, false) : nullptr;
    if (e.empty() && core == nullptr) e = "no Core session";
    if (e.empty()) e = Expect("Discover", peer.Ask(core, "Discover", "{}"),
                              "{\"code\":0,\"data\":{\"name\":\"No name\",\"location\":\"\"}}");
    if (e.empty())
        e = Expect("Hardware", peer.Ask(core, "Hardware", "{}"),
                   "{\"code\":0,\"data\":{\"name\":\"Vanu Device\",\"hardware\":{\"type\":\"a3d1e733-06cb-4741-8570-"
                   "15393e262402\",\"revision\":0,\"pro\":false},\"firmware\":{\"version\":132312,\"ota\":true,"
                   "\"channel\":\"stable\"},\"connection\":{\"cloud\":false,\"wifi\":false}}}");
    if (e.empty()) {
        const std::string refused = peer.Ask(core, "Write", "{\"name\": \"Plain\"}");
        // rfind with position 0 is a starts-with test: the code must be -1, while the wording
        // after it is left free. A "<no answer>" fails here too, so silence does not pass for a
        // refusal.
        if (refused.rfind("{\"code\":-1,", 0) != 0) e = "a plain Write was not refused: " + refused;
    }
    wComSession* services = e.empty() ? peer.Open("STRING(Services)", false) : nullptr;
    if (e.empty()) {
        const std::string list = peer.Ask(services, "list", "{}");
        if (list.find("\"name\":\"VanuController\"") == std::string::npos ||
            list.find("\"name\":\"Hardware\"") == std::string::npos)
            e = "Services list: " + list;
    }
    wComSession* bash = e.empty() ? peer.Open("STRING(BASH)", true) : nullptr;
    if (e.empty() && bash == nullptr) e = "no encrypted BASH session";
    if (e.empty())
        e = Expect("run", peer.Ask(bash, "run", "{\"cmd\": \"echo hi\"}"),
                   "{\"code\":0,\"data\":{\"status\":\"ok\",\"output\":\"hi\\n\"}}");
    // The same "Write" that the plain session was refused is now sent over an encrypted one, which
    // shows that encryption makes the difference.
    wComSession* trusted = e.empty() ? peer.Open(nullptr, true) : nullptr;
    if (e.empty() && trusted == nullptr) e = "no encrypted Core session";
    if (e.empty()) {
        const std::string written = peer.Ask(trusted, "Write", "{\"name\": \"Hall\"}");
        // The whole configuration comes back, the repaired members included.
        if (written.rfind("{\"code\":0,\"data\":{\"network\":", 0) != 0 ||
            written.find("\"name\":\"Hall\"") == std::string::npos ||
            written.find(std::string("\"id\":\"") + kIdentity + "\"") == std::string::npos)
            e = "Write: " + written;
        else if (ReadWholeFile("config.json").find("\"name\": \"Hall\"") == std::string::npos)
            e = "Write was not stored";
    }
    // The program is ended whatever e holds, but its status is reported only if nothing failed
    // earlier. It ends before the cloud stops, and the worker goes last, the reverse of the start.
    const int status = program.Quit();
    if (e.empty() && status != 0) e = "exit status " + std::to_string(status);
    peer.cloud.Stop();
    StateMachineWorker_Dispose();
    return e;
}

// The supervisor started in this folder (its process name and working folder), or 0.
pid_t SupervisorHere() {
    char here[4096];
    if (getcwd(here, sizeof(here)) == nullptr) return 0;
    // The name has 14 characters and so fits the 15 that the kernel keeps for a process name,
    // which an exact match with -x needs. pgrep exits with 1 when it finds nothing; "|| true"
    // turns that into an empty list.
    const std::string list = RunCommand("pgrep -x VanuCoreHealth || true");
    size_t at = 0;
    while (at < list.size()) {
        // For "812\n93\n" the first round ends at 3, reads 812 and moves on to 4; the second ends
        // at 6, reads 93 and moves to 7, the size, which ends the loop. A last line without a
        // newline is read as well.
        const size_t end = list.find('\n', at);
        const pid_t pid = static_cast<pid_t>(atoi(list.substr(at, end - at).c_str()));
        at = end == std::string::npos ? list.size() : end + 1;
        char cwd[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        // readlink adds no terminating zero, so the string is built from the returned length.
        const ssize_t n = readlink(link.c_str(), cwd, sizeof(cwd) - 1);
        // A network namespace does not separate processes, so supervisors from other folders can
        // be in the list; the working folder picks out this test's own.
        if (pid > 0 && n > 0 && std::string(cwd, static_cast<size_t>(n)) == here) return pid;
    }
    return 0;
}

// Daemon mode: a trusted "Write" that changes nothing, then an update through the
// "OTA" session: the image (this very program) comes over HTTPS, is installed over
// the program file, and the restart the core arms makes the supervisor start the
// program again, whose new worker connects anew.
std::string DaemonRestartInNamespace(std::string*) {
    char here[4096];
    if (getcwd(here, sizeof(here)) == nullptr) return "no folder";
    const std::string folder = here;
    if (!MakeTestCA(folder)) return "no test CA";
    // The folder names repeat the hardware type and the channel that the "Hardware" answer
    // reports.
    const std::string image = "www/devices/a3d1e733-06cb-4741-8570-15393e262402/hw0/stable";
    // The new program is a small script that starts this build: a restart runs it.
    RunCommand("mkdir -p " + image + " && cp " + VANU_PROGRAM_PATH + " VanuController");
    // 132400 is above the 132312 that the program reports as its version, so this counts as newer.
    if (!WriteWholeFile(image + "/132400.bin", std::string("#!/bin/sh\nexec ") + VANU_PROGRAM_PATH + " \"$@\"\n"))
        return "no image";
    // md5sum prints the digest and then the file name; cutting to 32 characters and dropping the
    // newline leaves just the hex digits for the "start" request.
    const std::string md5 = RunCommand("md5sum " + image + "/132400.bin | cut -c1-32 | tr -d '\\n'");
    NginxPeer nginx;
    if (!nginx.Start(folder)) return "nginx not started";
    CorePeer peer;
    const std::string setUp = peer.SetUp();
    if (!setUp.empty()) return setUp;
    const std::string config = std::string("{\"network\": \"") + kNetwork + "\", \"name\": \"Hall\", \"services\": {" +
                               "\"cloudHost\": \"127.0.0.1\", \"cloudPort\": " + std::to_string(peer.cloud.port) +
                               ", \"firmwareURL\": \"https://localhost:" + std::to_string(nginx.tlsPort()) +
                               "\", \"caBundle\": \"" + folder + "/ca.pem\"}}";
    if (!WriteWholeFile("config.json", config)) return "no config";
    // The command has to return while the daemon goes on in the background, so there is no child
    // to wait for and the supervisor is later looked up by name.
    if (system("./VanuController daemon > /dev/null 2>&1") != 0) return "daemon not started";
    std::string e;
    peer.Pump([&] { return !peer.cloud.heartbeats.empty(); }, 20000);
    if (peer.cloud.heartbeats.empty()) e = "no heartbeat from the first worker";
    wComSession* core = e.empty() ? peer.Open(nullptr, true) : nullptr;
    if (e.empty() && core == nullptr) e = "no encrypted Core session";
    if (e.empty()) {
        const std::string written = peer.Ask(core, "Write", "{\"name\": \"Hall\"}");
        if (written.rfind("{\"code\":0,", 0) != 0) e = "Write: " + written;
        else if (ReadWholeFile("config.json").find("\"name\": \"Hall\"") == std::string::npos) e = "config lost";
    }
    wComSession* ota = e.empty() ? peer.Open("STRING(OTA)", true) : nullptr;
    if (e.empty() && ota == nullptr) e = "no encrypted OTA session";
    if (e.empty()) {
        const std::string started =
            peer.Ask(ota, "start", ("{\"version\": 132400, \"hash\": \"" + md5 + "\"}").c_str());
        if (started.rfind("{\"code\":0,", 0) != 0) e = "OTA start: " + started;
    }
    // The first worker has already connected, so only a rise above this count shows a new one.
    const int connectsBefore = peer.cloud.Connects();
    if (e.empty()) {
        peer.Pump([&] { return peer.cloud.Connects() > connectsBefore; }, 40000);
        // Counted after the new connection, so heartbeats of the old worker cannot stand in for
        // those of the restarted one.
        const size_t beats = peer.cloud.heartbeats.size();
        peer.Pump([&] { return peer.cloud.heartbeats.size() > beats; }, 20000);
        if (peer.cloud.Connects() <= connectsBefore) e = "the restarted program did not connect again";
        else if (peer.cloud.heartbeats.size() <= beats) e = "no heartbeat after the restart";
    }
    if (e.empty() && !Exists("VanuController.tmp")) e = "the old program file was not kept beside the new one";
    // Looked up after a failure as well, since a supervisor left alone would keep running after
    // the test.
    const pid_t supervisor = SupervisorHere();
    if (supervisor > 0) {
        kill(supervisor, SIGRTMIN + 1);
        // The supervisor is not a child of this process, so waitpid cannot be used. Signal 0 only
        // asks whether it still exists, for at most 1000 times 10 ms, which is 10 s.
        for (int i = 0; i < 1000 && kill(supervisor, 0) == 0; i++) usleep(10000);
    } else if (e.empty()) {
        e = "no supervisor left running";
    }
    peer.cloud.Stop();
    StateMachineWorker_Dispose();
    return e;
}

class ProgramInNamespace : public TempFolderTest {
protected:
    // Runs body in a child in a namespace of its own: its text, or a skip.
    void Run(const std::function<std::string(std::string*)>& body) {
        // The child takes the namespace change, so the test process keeps its own network. Memory
        // is not shared back, so the texts travel through files in the common working folder and
        // the exit status tells the outcome: 0 passed, 1 failed, 2 not possible here.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!EnterNamespace()) _exit(2);
            std::string figures;
            const std::string e = body(&figures);
            WriteWholeFile("result.txt", e);
            WriteWholeFile("figures.txt", figures);
            // _exit keeps the child from returning into the test framework and going on with the
            // parent's tests.
            _exit(e.empty() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace with a dummy or veth interface here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << ReadWholeFile("result.txt") << "\n--- log ---\n" << ReadWholeFile("out.txt");
    }
};

TEST_F(ProgramInNamespace, FirstStartMakesItsFilesLaterStartsUnlockOrSetTheKeyAside) {
    Run([](std::string*) { return KeyLifeInNamespace(); });
}

TEST_F(ProgramInNamespace, CloudOnLoopbackGetsHeartbeatsAndAnswersOnTheCoreServicesAndBashSessions) {
    Run([](std::string* figures) { return CloudInNamespace(figures); });
    // A skip or a failed ASSERT inside Run leaves only Run, so the test has to ask before it reads
    // a file that may not exist.
    if (!HasFatalFailure() && !IsSkipped())
        RecordProperty("first_heartbeat_ms", ReadWholeFile("figures.txt"));
}

TEST_F(ProgramInNamespace, DaemonRestartsThroughAnUpdateAndItsNewWorkerConnectsAgain) {
    Run([](std::string* figures) { return DaemonRestartInNamespace(figures); });
}

// The loopback interface has an all-zero hardware address: that is no identity.
TEST_F(ProgramInNamespace, DefaultRouteOverAnInterfaceWithoutAddressEndsTheProgram) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // EnterNamespace is not used here because it would add d0 with an address; this namespace
        // has loopback alone to carry the default route.
        if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up && ip route add default dev lo") != 0) _exit(2);
        const std::string command = std::string(VANU_PROGRAM_PATH) + " < /dev/null > out.txt 2>&1";
        const int status = system(command.c_str());
        // Passes on the program's own status; 3 stands for an end by signal and so fails the check
        // for 1 below.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(ReadWholeFile("out.txt").find("Failed to get MAC from default route interface."), std::string::npos);
    EXPECT_FALSE(Exists("config.json")) << "the core never started";
}

}  // namespace
