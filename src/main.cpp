// Program entry: start-up as a ladder of stages (region, SPICE session, mapping, input, render loop)
// and a shutdown that releases only what was made, in the reverse order.
#include "PLORATHeader.h"
#include "decode.h"
#include "diag.h"
#include "input.h"
#include "protocol.h"
#include "render.h"
#include "settings.h"
#include "shm.h"
#include "spice/spice.h"
#include "state.h"
#include "stats.h"

#include <SDL.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- the exit status ----
//
// 0 when the user ended the viewer (closed the window, SIGINT, SIGTERM), 1 when a failure ended it or
// kept it from starting; 2 for a bad command line, before any of this. Whoever clears the running
// flag first names the reason: a failure seen after the user's request to end (a read cut short by
// the stop, say) does not turn a requested end into a failed one. The window's close request clears
// the flag in the input thread and names no reason, which counts as the user's.
enum ViewerEnd { VIEWER_END_UNDECIDED = -1, VIEWER_END_BY_USER = 0, VIEWER_END_BY_FAILURE = 1 };

static std::atomic<int> gViewerEnd{VIEWER_END_UNDECIDED};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// Any thread and the signal handler: clears the running flag; the reason counts only when this call
// is the one that cleared it.
static void endViewer(ViewerEnd why)
{
    if (state.running.exchange(false)) {
        int undecided = VIEWER_END_UNDECIDED;
        gViewerEnd.compare_exchange_strong(undecided, why);
    }
}

// A failure during start-up, where the running flag may already have fallen for a stop request.
static void failStartUp()
{
    endViewer(VIEWER_END_BY_FAILURE);
}

// A failure found once the viewer was already ending (the region cut under it): it counts whatever
// ended the viewer first.
static void endWithFailure()
{
    state.running = false;
    gViewerEnd.store(VIEWER_END_BY_FAILURE);
}

static int exitStatus()
{
    return gViewerEnd.load() == VIEWER_END_BY_FAILURE ? 1 : 0;
}

// The protocol thread ends the program this way when a protocol step fails.
static void endByProtocolFailure()
{
    endViewer(VIEWER_END_BY_FAILURE);
}
static ProtocolThread protocolThread = {endByProtocolFailure};

// SIGINT and SIGTERM end the program through the ordinary shutdown, at whatever stage it is: every
// wait of the SPICE client ends at once, so a link in progress fails and start-up unwinds.
static void onSignal(int)
{
    endViewer(VIEWER_END_BY_USER);
    spice_request_stop();
}

static void installSignalHandlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A diagnostic line written to a pipe whose reader has gone must not end the program: the guest
    // and the server can cause such lines at will. The write fails instead and the line is lost.
    signal(SIGPIPE, SIG_IGN);
    // The handlers above are the program's; SDL is not to put its own in their place.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

int main(int argc, char** argv)
{
    Settings settings;
    switch (parseSettings(argc, argv, &settings)) {
    case SETTINGS_OK:
        break;
    case SETTINGS_HELP:
        return 0;
    case SETTINGS_USAGE:
        return 2;
    }

    resetState();
    statsStart(settings.statsSec);
    installSignalHandlers();
    umask(0);

    SDL_Thread* spiceT = nullptr;
    SDL_Thread* eventT = nullptr;
    int fd = shm_open(settings.shmPath.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        int err = errno;
        DIAG('E', "failed to open shared memory: %d %s", err, strerror(err));
        failStartUp();
        goto shutdown;
    }
    // A new object is grown to the region's size; a larger one (a VM may back its device with more)
    // is left whole and only its first 16 MiB are mapped.
    {
        struct stat sb;
        if (fstat(fd, &sb) != 0 ||
            (shmNeedsGrowing((long long)sb.st_size) && ftruncate(fd, (off_t)PLORAT_REGION_SIZE) != 0)) {
            DIAG('E', "failed to truncate memory region");
            failStartUp();
            goto shutdown;
        }
    }

    // Session stage: link the main channel, drive the session here until the inputs channel is
    // linked too, then hand it to the protocol thread.
    {
        bool connected = spice_connect(settings.host.c_str(), settings.port, settings.password.c_str());
        wipePassword(&settings);
        if (!connected) {
            DIAG('E', "Failed to connect to spice server");
            failStartUp();
            return exitStatus();
        }
    }
    while (state.running && !spice_ready()) {
        if (!spice_process()) {
            failStartUp();
            DIAG('E', "Failed to process spice messages");
            break;
        }
    }
    spiceT = SDL_CreateThread(spiceThread, "spiceThread", &protocolThread);
    if (!spiceT) {
        DIAG('E', "spice create thread failed");
        failStartUp();
        goto shutdown;
    }

    {
        void* map = mmap(nullptr, PLORAT_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            DIAG('E', "Failed to map memory");
            failStartUp();
            goto shutdown;
        }
        state.shm = static_cast<PLORATHeader*>(map);
        regionGuardInstall(map, PLORAT_REGION_SIZE, fd, &state.running);
    }

    // Input stage: the input thread waits for the window the render loop makes.
    eventT = SDL_CreateThread(eventThread, "eventThread", nullptr);
    if (!eventT) {
        DIAG('E', "gpu create thread failed");
        failStartUp();
        goto shutdown;
    }

    // -1: the render loop could not start (it reported why).
    if (state.running && renderThread(nullptr) < 0)
        failStartUp();

shutdown:
    endViewer(VIEWER_END_BY_USER);  // what ended the viewer, if nothing else named it, was the user
    spice_request_stop();            // the protocol thread leaves its wait at once
    // Whoever may write the object can cut it below the region's size while it is mapped; that ends
    // the viewer as a failure, whoever cleared the running flag.
    if (regionLost()) {
        DIAG('E', "the shared region shrank below 16 MiB under the viewer");
        endWithFailure();
    }
    if (eventT)
        SDL_WaitThread(eventT, nullptr);
    if (spiceT)
        SDL_WaitThread(spiceT, nullptr);
    videoRelease();
    // Nothing may copy out of the region once it is unmapped.
    stopCopyThreads();
    if (state.renderer)
        SDL_DestroyRenderer(state.renderer);
    if (state.window)
        SDL_DestroyWindow(state.window);
    if (state.shm)
        munmap(state.shm, PLORAT_REGION_SIZE);
    if (fd >= 0)
        close(fd);
    diagFlushLimits();
    SDL_Quit();
    return exitStatus();
}
