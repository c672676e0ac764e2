/*
 * Starts Xvfb and works on its windows as an outside client. Startup ends when the display number
 * arrives through a pipe, and that number becomes the string the other functions connect with.
 * xserverGrab and xserverRequestClose each open their own connection, search the window tree by
 * title and close the connection before returning, while xdotool runs as a separate child process.
 */
#include "xserver.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

bool xserverStart(XServer* x, std::string* why, const std::vector<std::string>& extra)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "pipe failed";
        return false;
    }
    // pipe sets no close-on-exec flag, so Xvfb inherits the write end under this same number.
    std::string fdArg = std::to_string(fds[1]);
    // -displayfd: Xvfb picks a free display number and writes it to the pipe once it is ready.
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", fdArg, "-screen", "0", "1920x1080x24",
                                     "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!childStart(&x->proc, argv)) {
        close(fds[0]);
        close(fds[1]);
        *why = "could not start /usr/bin/Xvfb";
        return false;
    }
    // With the parent's copy closed, read returns 0 if Xvfb exits without reporting, instead of
    // the loop waiting out its 20 seconds.
    close(fds[1]);
    std::string num;
    char ch;
    long long end = nowMs() + 20000;
    while (nowMs() < end) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fds[0], &rd);
        // Set again on each pass because select may change both the set and the time; the 100 ms
        // slice lets the deadline be checked again.
        timeval tv{0, 100000};
        if (select(fds[0] + 1, &rd, nullptr, nullptr, &tv) <= 0)
            continue;
        ssize_t n = read(fds[0], &ch, 1);
        // Bytes gather up to the newline: "7\n" becomes display ":7".
        if (n <= 0 || ch == '\n')
            break;
        num += ch;
    }
    close(fds[0]);
    if (num.empty()) {
        *why = "Xvfb did not report a display: " + childOutput(&x->proc);
        childKill(&x->proc);
        return false;
    }
    x->display = ":" + num;
    return true;
}

void xserverStop(XServer* x)
{
    childSignal(&x->proc, SIGTERM);
    int st;
    if (!childWait(&x->proc, 5000, &st))
        childKill(&x->proc);
}

// Depth-first search: the window itself is compared before its children, and the first exact title
// match wins. 0 means none was found.
static Window findWindow(Display* d, Window w, const char* title)
{
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool match = strcmp(name, title) == 0;
        XFree(name);
        if (match)
            return w;
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n && !found; ++i)
            found = findWindow(d, kids[i], title);
        if (kids)
            XFree(kids);
    }
    return found;
}

static int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

bool xserverGrab(const std::string& display, const char* title, WindowShot* shot)
{
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    // Xlib's default error handler ends the process, and a window may vanish between being found
    // and being read.
    XSetErrorHandler(ignoreErrors);
    bool ok = false;
    Window w = findWindow(d, DefaultRootWindow(d), title);
    XWindowAttributes attr;
    if (w && XGetWindowAttributes(d, w, &attr) && attr.map_state == IsViewable) {
        Window child;
        int rx = 0, ry = 0;
        // attr.x and attr.y are relative to the parent window, so the origin is translated to root
        // coordinates.
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
        XImage* img = XGetImage(d, w, 0, 0, (unsigned)attr.width, (unsigned)attr.height, AllPlanes, ZPixmap);
        if (img) {
            shot->id = w;
            shot->x = rx;
            shot->y = ry;
            shot->width = attr.width;
            shot->height = attr.height;
            shot->pixels.resize((size_t)attr.width * attr.height);
            for (int y = 0; y < attr.height; ++y)
                for (int x = 0; x < attr.width; ++x)
                    shot->pixels[(size_t)y * attr.width + x] = (uint32_t)XGetPixel(img, x, y) & 0xFFFFFF;
            XDestroyImage(img);
            ok = true;
        }
    }
    XCloseDisplay(d);
    return ok;
}

bool xserverRequestClose(const std::string& display, const char* title)
{
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    XSetErrorHandler(ignoreErrors);
    Window w = findWindow(d, DefaultRootWindow(d), title);
    bool ok = false;
    if (w) {
        XEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        ev.xclient.data.l[1] = CurrentTime;
        // True says the event was sent; the window may still be open on return.
        ok = XSendEvent(d, w, False, NoEventMask, &ev) != 0;
        XFlush(d);
    }
    XCloseDisplay(d);
    return ok;
}

bool xdotool(const std::string& display, const std::vector<std::string>& args, int timeoutMs)
{
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c;
    int st = -1;
    // A failed start or a time-out stops the chain, and leaving the function runs ~Child, which
    // kills an xdotool still running and removes its log.
    return childStart(&c, argv, {"DISPLAY=" + display}) && childWait(&c, timeoutMs, &st) && st == 0;
}
