#pragma once

// The loader tests' helper program, one executable with a mode per role:
//   serve                          a process outside the agent's tree that runs what it is asked
//   send CALL TARGET SIGNAL CODE [EUID]   one signal through one system call
//   storm TARGET COUNT SENDERS     senders of SIGUSR1 and SIGUSR2 in turn (COUNT -1: until killed)
//   agent LIBRARY OBJECT           an agent process that runs the loader and prints its records
// Every mode speaks in lines on its standard output.

// The exit status of a mode called with arguments it cannot use.
constexpr int kUsageError = 2;

int RunOutsideServer();
int SendOneSignal(int argc, char** argv);
int RunSignalStorm(int argc, char** argv);
int RunLoaderAgent(int argc, char** argv);

// Writes the line whole with one call, so lines of several processes on one pipe never mix.
void WriteLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
