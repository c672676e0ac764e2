// A real X server for window tests: Xvfb on a display number it picks itself, and what a test needs
// to look at a window from outside (its geometry and its pixels) or to ask it to close.
#pragma once

#include "proc.h"
#include "render.h"

#include <cstdint>
#include <string>
#include <vector>

struct XServer {
    Child proc;
    std::string display;  // ":N"
};

// Starts Xvfb with one 1920x1080x24 screen and `extra` arguments (for example "-extension", "GLX" for a
// display without OpenGL). False (with Xvfb's output in *why) when it did not come up.
bool xserverStart(XServer* x, std::string* why, const std::vector<std::string>& extra = {});
void xserverStop(XServer* x);

struct WindowShot {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;  // position on the root window and size
    std::vector<uint32_t> pixels;             // 0x00RRGGBB, row after row
    uint32_t at(int px, int py) const { return pixels[(size_t)py * width + px]; }
};

// The viewer's window, found by its title.
inline const char* const kTitle = PLORAT_WINDOW_TITLE;

// Finds the top-level window titled `title` on `display` and reads its geometry and pixels.
bool xserverGrab(const std::string& display, const char* title, WindowShot* shot);
// Asks the window titled `title` to close, as a window manager's close button does.
bool xserverRequestClose(const std::string& display, const char* title);
// Runs xdotool with `args` against `display`; true when it exited 0 within `timeoutMs`.
bool xdotool(const std::string& display, const std::vector<std::string>& args, int timeoutMs = 20000);
