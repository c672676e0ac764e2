/*
 * Starts QEMU as a child process, polls its SPICE port until a connection succeeds, and searches
 * the child's log file for expected text. The server's whole state is its Child and its port, so
 * stopping it and reading its output go straight to the child functions.
 */
#include "qemu.h"

#include <csignal>
#include <unistd.h>

bool spiceServerStart(SpiceServer* s, const std::string& password, std::string* why)
{
    // The port from loopbackFreePort can be taken before QEMU binds it, so each attempt picks a
    // new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        s->port = loopbackFreePort();
        std::string spice = "port=" + std::to_string(s->port) + ",addr=127.0.0.1";
        std::vector<std::string> argv = {"/usr/bin/qemu-system-x86_64", "-machine", "pc", "-nodefaults",
                                         "-display", "none", "-vga", "none", "-monitor", "none",
                                         "-serial", "none", "-trace", "input_event_*"};
        if (password.empty()) {
            spice += ",disable-ticketing=on";
        } else {
            argv.push_back("-object");
            argv.push_back("secret,id=pw,data=" + password);
            spice += ",password-secret=pw";
        }
        argv.push_back("-spice");
        argv.push_back(spice);
        if (!childStart(&s->proc, argv)) {
            *why = "could not start qemu-system-x86_64";
            return false;
        }
        long long end = nowMs() + 15000;
        // childRunning ends the wait early when QEMU exits, for example with 127 when the program
        // could not be executed.
        while (nowMs() < end && childRunning(&s->proc)) {
            if (loopbackListening(s->port))
                return true;
            sleepMs(20);
        }
        *why = childOutput(&s->proc);
        childKill(&s->proc);
    }
    return false;
}

void spiceServerStop(SpiceServer* s)
{
    childSignal(&s->proc, SIGTERM);
    int st;
    if (!childWait(&s->proc, 5000, &st))
        childKill(&s->proc);
}

std::string spiceServerOutput(const SpiceServer* s)
{
    return childOutput(&s->proc);
}

bool spiceServerSaw(const SpiceServer* s, const std::string& text, int ms)
{
    long long end = nowMs() + ms;
    // The output is searched at least once, even when `ms` is 0.
    do {
        if (spiceServerOutput(s).find(text) != std::string::npos)
            return true;
        sleepMs(20);
    } while (nowMs() < end);
    return false;
}
