// What the reliability tests need to run the real viewer: a region written through the producer's
// library, the program started on a test's own X server and SPICE port, its window read back, its
// resident memory, and pictures to compare with.
#pragma once

#include "picture.h"
#include "producer.h"
#include "proc.h"
#include "xserver.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The viewer on a region of its own, against a SPICE server at `port`.
struct ViewerRun {
    std::string name;       // the shared-memory object
    ProducerRegion region{};
    Child proc;
    std::string display;
};

// Opens a fresh region (removing what a test before left under the name) and starts the viewer on it.
bool viewerStart(ViewerRun* v, const std::string& display, uint16_t port, std::vector<std::string> env = {});
// Ends the viewer if it still runs and removes the region.
void viewerStop(ViewerRun* v);

// Writes `pic` as a frame of `type` / `comp` with `counter` and waits up to 10 s for its acknowledgement.
bool viewerShow(ViewerRun* v, uint32_t type, uint32_t comp, const Picture& pic, uint64_t counter);
// Grabs the window until `ok` holds or `ms` passed (or the viewer ended); the last grab in *shot.
bool viewerWindow(ViewerRun* v, const std::function<bool(const WindowShot&)>& ok, WindowShot* shot, int ms = 10000);
// The window shows `pic` exactly at its size; the reason when not.
bool viewerShows(ViewerRun* v, const Picture& pic, std::string* why, int ms = 10000);

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
long residentKiB(int pid);
