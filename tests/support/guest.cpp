/*
 * Starts a guest as a child process, waits for its port to listen, reads its serial log and tears
 * it down. guestBoot fills the GuestVm, and the other functions work only from the names and
 * process stored there, so it has to run first. The serial output is read back from a file on each
 * request, not kept in memory.
 */
#include "guest.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

bool guestBoot(GuestVm* vm, const std::string& runScript, const std::string& imageDir,
               const std::string& append, std::string* why)
{
    vm->shm = uniqueName("plorat-guest");
    vm->serialLog = "/tmp/" + vm->shm + "-serial.log";
    // The names stay the same in all five attempts; only the port is new. An attempt ends after 20
    // s, or sooner if the child exits.
    for (int attempt = 0; attempt < 5; ++attempt) {
        vm->port = loopbackFreePort();
        if (!childStart(&vm->proc,
                        {"/bin/bash", runScript, "--image", imageDir, "--shm", vm->shm, "--port",
                         std::to_string(vm->port), "--serial", vm->serialLog},
                        {"PLORAT_GUEST_APPEND=" + append})) {
            *why = "could not start " + runScript;
            return false;
        }
        long long end = nowMs() + 20000;
        while (nowMs() < end && childRunning(&vm->proc)) {
            if (loopbackListening(vm->port))
                return true;
            sleepMs(20);
        }
        *why = childOutput(&vm->proc);
        childKill(&vm->proc);
    }
    return false;
}

void guestStop(GuestVm* vm)
{
    childSignal(&vm->proc, SIGTERM);
    int st;
    if (!childWait(&vm->proc, 10000, &st))
        childKill(&vm->proc);
    if (!vm->shm.empty())
        unlink(("/dev/shm/" + vm->shm).c_str());
    if (!vm->serialLog.empty())
        unlink(vm->serialLog.c_str());
}

std::string guestSerial(const GuestVm* vm)
{
    std::ifstream in(vm->serialLog);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool guestSerialSaw(const GuestVm* vm, const std::string& text, int ms)
{
    long long end = nowMs() + ms;
    // The log is searched before the first deadline check, so an `ms` of 0 still gets one look.
    do {
        if (guestSerial(vm).find(text) != std::string::npos)
            return true;
        sleepMs(50);
    } while (nowMs() < end);
    return false;
}
