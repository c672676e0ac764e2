// Showing only the rows a frame changed, where OpenGL is drawn in software on X (Mesa's llvmpipe),
// whose swap copies the whole window to the X server: the changed rows are drawn into the back buffer
// and only they are copied to the window, the rest of which keeps what it shows. Main thread only,
// with the renderer's context current.
#pragma once

#include <SDL.h>

// True when rows can be shown alone on this window: X, OpenGL in software, GLX_MESA_copy_sub_buffer.
// Set PLORAT_WHOLE_PRESENT in the environment to keep the ordinary swap.
bool subPresentInit(SDL_Window* window);
bool subPresentActive();
// Copies rows [y0, y1) of the back buffer (rows counted from the top of a window `height` rows high)
// to the window. The caller has drawn them and flushed the renderer.
void subPresentRows(int y0, int y1, int width, int height);
