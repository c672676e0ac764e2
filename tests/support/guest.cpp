#include "guest.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

// A port the kernel says is free now; QEMU binds it a moment later, so a boot is retried.
static uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

static bool listening(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, (sockaddr*)&a, sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

bool guestBoot(GuestVm* vm, const std::string& runScript, const std::string& imageDir,
               const std::string& append, std::string* why)
{
    vm->shm = uniqueName("plorat-guest");
    vm->serialLog = "/tmp/" + vm->shm + "-serial.log";
    for (int attempt = 0; attempt < 5; ++attempt) {
        vm->port = freePort();
        if (!childStart(&vm->proc,
                        {"/bin/bash", runScript, "--image", imageDir, "--shm", vm->shm, "--port",
                         std::to_string(vm->port), "--serial", vm->serialLog},
                        {"PLORAT_GUEST_APPEND=" + append})) {
            *why = "could not start " + runScript;
            return false;
        }
        long long end = nowMs() + 20000;
        while (nowMs() < end && childRunning(&vm->proc)) {
            if (listening(vm->port))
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
    do {
        if (guestSerial(vm).find(text) != std::string::npos)
            return true;
        sleepMs(50);
    } while (nowMs() < end);
    return false;
}
