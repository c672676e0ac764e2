#include "subpresent.h"

#include "diag.h"

#include <SDL_syswm.h>
#include <GL/gl.h>
#include <GL/glx.h>

#include <cstring>

namespace {
typedef void (*CopySubBufferFunc)(Display* dpy, GLXDrawable drawable, int x, int y, int width, int height);
CopySubBufferFunc gCopySubBuffer;  // main thread only; null when rows are not shown alone
Display* gDisplay;
Window gWindow;
}  // namespace

// OpenGL drawn in software: the swap copies the whole window to the X server, which is most of what a
// frame costs there. Mesa's software rasterisers can copy a part of the back buffer instead. Drivers
// that draw on a GPU keep the ordinary swap.
static bool softwareGl()
{
    const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return r && (strstr(r, "llvmpipe") || strstr(r, "softpipe") || strstr(r, "Software Rasterizer"));
}

bool subPresentInit(SDL_Window* window)
{
    gCopySubBuffer = nullptr;
    if (SDL_getenv("PLORAT_WHOLE_PRESENT"))
        return false;
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(window, &wm) || wm.subsystem != SDL_SYSWM_X11 || !wm.info.x11.display)
        return false;
    if (!SDL_GL_GetCurrentContext() || !softwareGl())
        return false;
    Display* dpy = wm.info.x11.display;
    const char* ext = glXQueryExtensionsString(dpy, DefaultScreen(dpy));
    if (!ext || !strstr(ext, "GLX_MESA_copy_sub_buffer"))
        return false;
    auto f = reinterpret_cast<CopySubBufferFunc>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
    if (!f)
        return false;
    gDisplay = dpy;
    gWindow = wm.info.x11.window;
    gCopySubBuffer = f;
    return true;
#else
    (void)window;
    return false;
#endif
}

bool subPresentActive()
{
    return gCopySubBuffer != nullptr;
}

void subPresentRows(int y0, int y1, int width, int height)
{
    if (!gCopySubBuffer || y1 <= y0)
        return;
    // GL counts rows from the bottom.
    gCopySubBuffer(gDisplay, gWindow, 0, height - y1, width, y1 - y0);
}
