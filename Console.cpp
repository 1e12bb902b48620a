#include "Console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

int kbhit() {
    struct termios saved = {};
    const int isTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (isTerminal) {
        struct termios raw = saved;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    const int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);

    const int c = getchar();

    if (isTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags);

    if (c == EOF) {
        clearerr(stdin);
        return 0;
    }
    ungetc(c, stdin);
    return 1;
}
