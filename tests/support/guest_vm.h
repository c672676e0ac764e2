// A real Linux guest for end-to-end tests: guest/run.sh boots the image that guest/build.sh made
// (QEMU with the framebuffer console, the region as an ivshmem device, SPICE on a free loopback
// port, the serial port written to a log).
#pragma once

#include "proc.h"

#include <cstdint>
#include <string>
#include <vector>

struct GuestVm {
    Child proc;            // QEMU (guest/run.sh hands its process over to it)
    std::string shm;       // the region's object in /dev/shm
    std::string serialLog;
    uint16_t port = 0;     // SPICE
    std::string monitor;   // QEMU's monitor socket; empty when the guest was booted without one
};

// Boots the guest of `imageDir` with `runScript` and waits until its SPICE server listens.
// `append` holds extra kernel parameters ("plorat.type=xor"). False with the reason in *why.
// `graphical` boots the graphical image with QEMU's monitor on a socket of its own (guestScreendump).
bool guestBoot(GuestVm* vm, const std::string& runScript, const std::string& imageDir,
               const std::string& append, std::string* why, bool graphical = false);
// Stops QEMU and removes the region's object and the serial log. Safe to call twice.
void guestStop(GuestVm* vm);
// The serial port's output so far.
std::string guestSerial(const GuestVm* vm);
// Waits up to `ms` for `text` to appear on the serial port.
bool guestSerialSaw(const GuestVm* vm, const std::string& text, int ms);

// What QEMU's display shows now, by the monitor's screendump: R, G, B bytes, rows packed. False
// with the reason in *why.
bool guestScreendump(const GuestVm* vm, std::vector<uint8_t>* rgb, uint32_t* width,
                     uint32_t* height, std::string* why);
