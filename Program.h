// Re-execution of the program file: how the controller restarts.
#pragma once

// Replaces the process by argv[0] with the same arguments. Returns only when that
// failed, after logging it, with the exit status the caller should end with (1).
int Program_Reexecute(char** argv);
