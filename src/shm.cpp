#include "shm.h"

#include "PLORATHeader.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>

bool shmObjectPath(const std::string& name, std::string* path, std::string* why)
{
    if (name.empty()) {
        *why = "the shared-memory name is empty";
        return false;
    }
    if (name.find('/') != std::string::npos) {
        *why = "the shared-memory name must not contain '/'";
        return false;
    }
    if (name.size() > NAME_MAX - 1) {
        *why = "the shared-memory name is too long";
        return false;
    }
    if (name == "." || name == "..") {
        *why = "the shared-memory name must not be \".\" or \"..\"";
        return false;
    }
    *path = "/" + name;
    return true;
}

bool shmNeedsGrowing(long long size)
{
    return size < (long long)PLORAT_REGION_SIZE;
}

// Set once by regionGuardInstall before any access that could fault; read by the signal handler.
static std::atomic<uintptr_t> guardBase{0};
static std::atomic<size_t> guardLen{0};
static std::atomic<std::atomic<bool>*> guardRunning{nullptr};
static std::atomic<bool> guardLost{false};
static std::atomic<int> guardFd{-1};

// Puts zeroed private pages in the mapping's place and ends the program. Async-signal-safe.
static bool replaceMapping(uintptr_t base, size_t len)
{
    void* p = mmap((void*)base, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED)
        return false;
    guardLost.store(true);
    if (std::atomic<bool>* running = guardRunning.load())
        running->store(false);
    return true;
}

// Runs on whichever thread touched the lost pages (the render loop, a copy worker, the renderer's
// own upload). Only async-signal-safe calls: mmap, sigaction and raise.
static void onBus(int sig, siginfo_t* si, void*)
{
    uintptr_t base = guardBase.load(std::memory_order_relaxed);
    size_t len = guardLen.load(std::memory_order_relaxed);
    uintptr_t addr = (uintptr_t)si->si_addr;
    if (base && addr >= base && addr - base < len && replaceMapping(base, len))
        return;  // the faulting access runs again, on the zeroed pages
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // delivered with the default action once the handler returns
}

bool regionGuardInstall(void* base, size_t len, int fd, std::atomic<bool>* running)
{
    guardFd = fd;
    guardBase = (uintptr_t)base;
    guardLen = len;
    guardRunning = running;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGBUS, &sa, nullptr) == 0;
}

bool regionLost()
{
    return guardLost.load();
}

bool regionCheck()
{
    int fd = guardFd.load();
    uintptr_t base = guardBase.load();
    if (fd < 0 || !base || guardLost.load())
        return !guardLost.load();
    struct stat sb;
    if (fstat(fd, &sb) == 0 && (unsigned long long)sb.st_size < guardLen.load())
        replaceMapping(base, guardLen.load());
    return !guardLost.load();
}
