// Child processes for tests: start a program with extra environment, its standard error in a file,
// wait for it with a time-out, and make sure it is gone whatever happens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Child {
    int pid = -1;
    std::string errPath;  // the child's standard error (and standard output)
    ~Child();             // a child still running when its test ends is killed
};

// Starts `argv[0]` (a path) with `env` added to this process's environment ("NAME=value").
// Standard input is /dev/null. False when it could not be started.
bool childStart(Child* c, const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Waits up to `timeoutMs` for the child to end. True with its exit status in *status (or 128 + signal).
bool childWait(Child* c, int timeoutMs, int* status);
// Sends `sig` to the child if it still runs.
void childSignal(Child* c, int sig);
// Ends a running child as a user would, with SIGTERM, and waits up to `timeoutMs`: its exit status,
// or -1 when it was not running or did not end in time (it is then killed).
int childTerminate(Child* c, int timeoutMs);
// Ends the child (SIGKILL) if it still runs and reaps it. Safe to call twice.
void childKill(Child* c);
// True while the child has not ended.
bool childRunning(Child* c);
// Everything the child wrote so far.
std::string childOutput(const Child* c);

// A name no other test run uses at the same time: "<prefix>-<pid>-<n>".
std::string uniqueName(const char* prefix);
// A loopback TCP port the kernel says is free now. Another process may take it before the caller
// binds it, so whoever starts a server on it retries.
uint16_t loopbackFreePort();
// True when something accepts connections on the loopback port.
bool loopbackListening(uint16_t port);
// A socket that listens on a kernel-chosen loopback port, for a test that needs to know where a
// program connects to. False (nothing open) when the socket could not be made.
struct LoopbackListener {
    int fd = -1;
    uint16_t port = 0;
    ~LoopbackListener();  // closes the socket and any connection taken
};
bool loopbackListen(LoopbackListener* l);
// Waits up to `ms` for a connection to the listener; true when one arrived (it is closed at once).
bool loopbackAccepted(LoopbackListener* l, int ms);

// Milliseconds on a monotonic clock.
long long nowMs();
// Sleeps for `ms` milliseconds.
void sleepMs(int ms);

// Processor time of a process, all its threads, user and system, in clock ticks (sysconf(_SC_CLK_TCK)
// a second) from /proc/PID/stat; 0 when it cannot be read.
long processCpuTicks(int pid);
