// Program entry: start-up in a fixed order, the render loop on the main thread, and a shutdown that
// releases only what was made, in the reverse order.
#include "PLORATHeader.h"
#include "decode.h"
#include "diag.h"
#include "render.h"
#include "settings.h"
#include "state.h"

#include <SDL.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    umask(0);

    int fd = shm_open(settings.shmPath.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        int err = errno;
        DIAG('E', "failed to open shared memory: %d %s", err, strerror(err));
        goto shutdown;
    }
    if (ftruncate(fd, (off_t)PLORAT_REGION_SIZE) != 0) {
        DIAG('E', "failed to truncate memory region");
        goto shutdown;
    }

    {
        void* map = mmap(nullptr, PLORAT_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            DIAG('E', "Failed to map memory");
            goto shutdown;
        }
        state.shm = static_cast<PLORATHeader*>(map);
    }

    if (state.running)
        renderThread(nullptr);

shutdown:
    state.running = false;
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
    SDL_Quit();
    return 0;
}
