// The foreground console: a non-blocking poll for one key.
#pragma once

// 1 when a character waits on standard input (it stays there for getchar), else 0.
int kbhit();
