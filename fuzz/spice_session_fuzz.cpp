// A hostile SPICE server after the link: what it sends on the main and the inputs channel, read and
// dispatched by protocol steps until a step fails (the streams end at the latest).
//
// Input:
//   mode[1]     bit 0 clear: the main channel waits for its init message, whose handling links the
//               inputs channel; the inputs stream then starts with the server's link answer.
//               bit 0 set: both channels are linked and the main channel's init is done; bit 1 says
//               whether the inputs channel's init is done too.
//   mainLen[2]  little-endian: bytes of the main channel's stream
//   main[mainLen], then the inputs channel's stream: the rest.
#include "spice_harness.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    harnessResetSpice();
    uint8_t mode = data[0];
    size_t mainLen = (size_t)data[1] | (size_t)data[2] << 8;
    data += 3;
    size -= 3;
    if (mainLen > size)
        mainLen = size;
    const uint8_t* inputs = data + mainLen;
    size_t inputsLen = size - mainLen;

    feedChannel(spice.scMain, data, mainLen);
    if (mode & 1) {
        spice.scMain.initDone = true;
        spice.sessionID = 1;
        feedChannel(spice.scInputs, inputs, inputsLen);
        spice.scInputs.initDone = (mode & 2) != 0;
    } else {
        feedNextLink(SPICE_CHANNEL_INPUTS, inputs, inputsLen);
    }

    // Every step that succeeds consumed at least one header, so the streams bound the loop.
    for (int steps = 0; steps < 100000 && spice_process(); ++steps) {
    }

    spice_disconnect();
    if (spice.scMain.connected || spice.scInputs.connected || spice.sessionID != 0)
        __builtin_trap();
    return 0;
}
