// A real Linux guest for end-to-end tests: guest/run.sh boots the image that guest/build.sh made
// (QEMU with the framebuffer console, the region as an ivshmem device, SPICE on a free loopback
// port, the serial port written to a log).
#pragma once

#include "proc.h"

#include <cstdint>
#include <string>

struct GuestVm {
    Child proc;            // QEMU (guest/run.sh hands its process over to it)
    std::string shm;       // the region's object in /dev/shm
    std::string serialLog;
    uint16_t port = 0;     // SPICE
};

// Boots the guest of `imageDir` with `runScript` and waits until its SPICE server listens.
// `append` holds extra kernel parameters ("plorat.type=xor"). False with the reason in *why.
bool guestBoot(GuestVm* vm, const std::string& runScript, const std::string& imageDir,
               const std::string& append, std::string* why);
// Stops QEMU and removes the region's object and the serial log. Safe to call twice.
void guestStop(GuestVm* vm);
// The serial port's output so far.
std::string guestSerial(const GuestVm* vm);
// Waits up to `ms` for `text` to appear on the serial port.
bool guestSerialSaw(const GuestVm* vm, const std::string& text, int ms);
