// Program entry: start-up as a ladder of stages (region, SPICE session, mapping, input, render loop)
// and a shutdown that releases only what was made, in the reverse order.
#include "PLORATHeader.h"
#include "decode.h"
#include "diag.h"
#include "input.h"
#include "render.h"
#include "settings.h"
#include "shm.h"
#include "spice/spice.h"
#include "state.h"

#include <SDL.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The protocol thread: one protocol step after another until the running flag falls or a step
// fails; then the session is closed.
static int spiceThread(void*)
{
    while (state.running) {
        if (!spice_process()) {
            state.running = false;
            DIAG('E', "Failed to process spice messages");
            break;
        }
    }
    spice_disconnect();
    return 0;
}

// SIGINT and SIGTERM end the program through the ordinary shutdown, at whatever stage it is.
static void onSignal(int)
{
    state.running = false;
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
    installSignalHandlers();
    umask(0);

    int status = 0;  // 1 when the program ends because something failed under it
    SDL_Thread* spiceT = nullptr;
    SDL_Thread* eventT = nullptr;
    int fd = shm_open(settings.shmPath.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        int err = errno;
        DIAG('E', "failed to open shared memory: %d %s", err, strerror(err));
        goto shutdown;
    }
    // A new object is grown to the region's size; a larger one (a VM may back its device with more)
    // is left whole and only its first 16 MiB are mapped.
    {
        struct stat sb;
        if (fstat(fd, &sb) != 0 ||
            (shmNeedsGrowing((long long)sb.st_size) && ftruncate(fd, (off_t)PLORAT_REGION_SIZE) != 0)) {
            DIAG('E', "failed to truncate memory region");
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
            return 0;
        }
    }
    while (state.running && !spice_ready()) {
        if (!spice_process()) {
            state.running = false;
            DIAG('E', "Failed to process spice messages");
            break;
        }
    }
    spiceT = SDL_CreateThread(spiceThread, "spiceThread", nullptr);
    if (!spiceT) {
        DIAG('E', "spice create thread failed");
        goto shutdown;
    }

    {
        void* map = mmap(nullptr, PLORAT_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            DIAG('E', "Failed to map memory");
            goto shutdown;
        }
        state.shm = static_cast<PLORATHeader*>(map);
        regionGuardInstall(map, PLORAT_REGION_SIZE, fd, &state.running);
    }

    // Input stage: the input thread waits for the window the render loop makes.
    eventT = SDL_CreateThread(eventThread, "eventThread", nullptr);
    if (!eventT) {
        DIAG('E', "gpu create thread failed");
        goto shutdown;
    }

    if (state.running)
        renderThread(nullptr);

shutdown:
    state.running = false;
    // Whoever may write the object can cut it below the region's size while it is mapped.
    if (regionLost()) {
        DIAG('E', "the shared region shrank below 16 MiB under the viewer");
        status = 1;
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
    return status;
}
