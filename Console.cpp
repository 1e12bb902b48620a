#include "Console.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace {

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof(kEndingSignals) / sizeof(kEndingSignals[0]);

// Written before the handlers are installed; the handlers only read them.
struct termios s_saved;
struct termios s_keys;
struct sigaction s_previous[kSignalCount];
bool s_installed[kSignalCount];
volatile sig_atomic_t s_switched = 0;

int s_pending = -1;     // the key kbhit took off standard input
bool s_ended = false;   // end of input (or an input that cannot be read): no more polls
bool s_atExit = false;

int SignalIndex(int signal) {
    for (int i = 0; i < kSignalCount; i++) {
        if (kEndingSignals[i] == signal) return i;
    }
    return -1;
}

// Puts the terminal back, then lets the signal do what it did before: the earlier
// handler runs, or the default action ends the process. Only async-signal-safe calls.
void OnEndingSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const bool switched = s_switched != 0;
    if (switched) tcsetattr(STDIN_FILENO, TCSANOW, &s_saved);
    const int i = SignalIndex(signal);
    if (i < 0) return;
    const struct sigaction& previous = s_previous[i];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);  // delivered as soon as this handler returns
        return;
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    }
    // The earlier handler let the process go on: back to single keys.
    if (switched) tcsetattr(STDIN_FILENO, TCSANOW, &s_keys);
    errno = savedErrno;
}

void InstallHandlers() {
    for (int i = 0; i < kSignalCount; i++) {
        s_installed[i] = false;
        if (sigaction(kEndingSignals[i], nullptr, &s_previous[i]) != 0) continue;
        // An ignored signal does not end the process.
        if ((s_previous[i].sa_flags & SA_SIGINFO) == 0 && s_previous[i].sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_sigaction = OnEndingSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        s_installed[i] = sigaction(kEndingSignals[i], &action, nullptr) == 0;
    }
}

void RemoveHandlers() {
    for (int i = 0; i < kSignalCount; i++) {
        if (!s_installed[i]) continue;
        s_installed[i] = false;
        struct sigaction current = {};
        if (sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
        // Someone installed a handler over ours: theirs stays.
        if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != OnEndingSignal) continue;
        sigaction(kEndingSignals[i], &s_previous[i], nullptr);
    }
}

void CloseAtExit() { Console_Close(); }

}  // namespace

int Console_Open() {
    if (!s_atExit) {
        s_atExit = atexit(CloseAtExit) == 0;
    }
    s_ended = false;
    if (s_switched) return 0;
    if (tcgetattr(STDIN_FILENO, &s_saved) != 0) return 1;
    s_keys = s_saved;
    s_keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    s_keys.c_cc[VMIN] = 1;
    s_keys.c_cc[VTIME] = 0;
    InstallHandlers();
    // Marked first: a signal between the two lines restores a mode that is still the old one.
    s_switched = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &s_keys) != 0) {
        s_switched = 0;
        RemoveHandlers();
        return -1;
    }
    return 0;
}

int kbhit() {
    if (s_pending >= 0) return 1;
    if (s_ended) return 0;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    if ((p.revents & POLLNVAL) != 0) {
        s_ended = true;
        return 0;
    }
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) {
        s_pending = c;
        return 1;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) s_ended = true;
    return 0;
}

int Console_ReadKey() {
    if (s_pending < 0 && kbhit() == 0) return -1;
    const int c = s_pending;
    s_pending = -1;
    return c;
}

void Console_Close() {
    if (!s_switched) return;
    // Cleared first: a signal from here on finds nothing to switch back to single keys.
    s_switched = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &s_saved);
    RemoveHandlers();
}
