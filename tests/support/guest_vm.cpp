/*
 * Runs a guest as a child process and talks to it through its port, serial log and, for a
 * graphical boot, a monitor socket. guestBoot records the names, port and process in the GuestVm;
 * the other functions depend on these, so it comes first. guestScreendump opens a monitor
 * connection of its own for each picture, has the display written to a temporary file and parses
 * that into RGB bytes.
 */
#include "guest_vm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/select.h>
#include <sys/un.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

bool guestBoot(GuestVm* vm, const std::string& runScript, const std::string& imageDir,
               const std::string& append, std::string* why, bool graphical)
{
    vm->shm = uniqueName("plorat-guest");
    vm->serialLog = "/tmp/" + vm->shm + "-serial.log";
    std::vector<std::string> argv;
    for (int attempt = 0; attempt < 5; ++attempt) {
        vm->port = loopbackFreePort();
        // Built anew in each attempt, because the port changes and the graphical arguments are
        // appended to it.
        argv = {"/bin/bash", runScript, "--image", imageDir, "--shm", vm->shm, "--port",
                std::to_string(vm->port), "--serial", vm->serialLog};
        if (graphical) {
            vm->monitor = "/tmp/" + vm->shm + "-monitor.sock";
            // The socket's name is the same in every attempt, so a file left by the one before is
            // cleared away first.
            unlink(vm->monitor.c_str());
            argv.insert(argv.end(), {"--graphical", "--monitor", vm->monitor});
        }
        if (!childStart(&vm->proc, argv, {"PLORAT_GUEST_APPEND=" + append})) {
            *why = "could not start " + runScript;
            return false;
        }
        long long end = nowMs() + 20000;
        while (nowMs() < end && childRunning(&vm->proc)) {
            // The region's object as well: another program may have taken the port meanwhile
            // (QEMU then fails to listen, ends, and another port is tried).
            if (loopbackListening(vm->port) && access(("/dev/shm/" + vm->shm).c_str(), F_OK) == 0)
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
    // SIGTERM gets 10 s to end the process in an orderly way; only after that is it killed.
    if (!childWait(&vm->proc, 10000, &st))
        childKill(&vm->proc);
    if (!vm->shm.empty())
        unlink(("/dev/shm/" + vm->shm).c_str());
    if (!vm->serialLog.empty())
        unlink(vm->serialLog.c_str());
    if (!vm->monitor.empty())
        unlink(vm->monitor.c_str());
}

std::string guestSerial(const GuestVm* vm)
{
    // A log that does not exist yet reads as an empty string, so callers can poll from the moment
    // of boot.
    std::ifstream in(vm->serialLog);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool guestSerialSaw(const GuestVm* vm, const std::string& text, int ms)
{
    long long end = nowMs() + ms;
    do {
        if (guestSerial(vm).find(text) != std::string::npos)
            return true;
        sleepMs(50);
    } while (nowMs() < end);
    return false;
}

namespace {

// Reads from the monitor until its prompt; false on end of stream or after `ms`.
bool monitorPrompt(int fd, int ms, std::string* seen)
{
    long long end = nowMs() + ms;
    char buf[4096];
    while (nowMs() < end) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        // Waits in slices of 100 ms so that the deadline is checked even when the monitor is
        // silent. It is set up on each pass because Linux select() changes the timeout it is
        // given.
        struct timeval tv = {0, 100000};
        if (select(fd + 1, &rd, nullptr, nullptr, &tv) <= 0)
            continue;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            return false;
        seen->append(buf, (size_t)got);
        // The search covers all text gathered so far, not just the last read, so a prompt split
        // over two reads is still found.
        if (seen->find("(qemu) ") != std::string::npos)
            return true;
    }
    return false;
}

// A binary PPM (P6, maxval 255) as QEMU writes it.
bool readPpm(const std::string& path, std::vector<uint8_t>* rgb, uint32_t* w, uint32_t* h)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned width = 0, height = 0, maxval = 0;
    // The fgetc takes the single whitespace byte after maxval. A space in the format would skip
    // more, and could swallow pixel bytes such as 0x20 or 0x0A. The size limit is checked before
    // the buffer is sized from the header: a 640 x 480 picture needs 921600 bytes.
    bool ok = fscanf(f, "P6 %u %u %u", &width, &height, &maxval) == 3 && maxval == 255 &&
              fgetc(f) != EOF && width && height && width <= 16384 && height <= 16384;
    if (ok) {
        rgb->resize((size_t)width * height * 3);
        ok = fread(rgb->data(), 1, rgb->size(), f) == rgb->size();
    }
    fclose(f);
    *w = width;
    *h = height;
    return ok;
}

}  // namespace

bool guestScreendump(const GuestVm* vm, std::vector<uint8_t>* rgb, uint32_t* width,
                     uint32_t* height, std::string* why)
{
    if (vm->monitor.empty()) {
        *why = "the guest has no monitor socket";
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", vm->monitor.c_str());
    std::string seen;
    // The greeting's prompt has to be read before the command is sent, or it would be taken for
    // the command's end.
    if (fd < 0 || connect(fd, (sockaddr*)&sa, sizeof sa) != 0 || !monitorPrompt(fd, 10000, &seen)) {
        *why = "no monitor at " + vm->monitor + ": " + strerror(errno) + " " + seen;
        if (fd >= 0)
            close(fd);
        return false;
    }
    std::string path = "/tmp/" + vm->shm + "-screen.ppm";
    // An older dump under this name must not be mistaken for the new one.
    unlink(path.c_str());
    std::string cmd = "screendump " + path + "\n";
    // Drops the greeting and its prompt, which would otherwise satisfy the next search at once.
    seen.clear();
    // The next prompt marks the command as finished, so the file is read only after it.
    // MSG_NOSIGNAL turns a closed monitor into a failed send instead of a SIGPIPE.
    bool ok = send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == (ssize_t)cmd.size() &&
              monitorPrompt(fd, 20000, &seen);
    close(fd);
    ok = ok && readPpm(path, rgb, width, height);
    unlink(path.c_str());
    if (!ok)
        *why = "screendump failed: " + seen;
    return ok;
}
