// The foreground console: keys polled without waiting. A terminal is switched to
// single keys without echo once, for the program's life, and put back when it ends.
#pragma once

// Switches a terminal on standard input to single keys without echo; Console_Close,
// the exit of the process and the signals that end it put it back. 0; 1 when standard
// input is no terminal (keys are still polled); -1 when the terminal refused the mode.
int Console_Open();
// 1 when a key waits (Console_ReadKey takes it), else 0. One poll of standard input,
// no change of modes.
int kbhit();
// The waiting key (0 to 255), or -1 when there is none.
int Console_ReadKey();
// Puts the terminal back as Console_Open found it; nothing when it was not switched.
void Console_Close();
