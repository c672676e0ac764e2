// A hostile SPICE server during the link: the whole input is what the server sends on the main
// channel's connection after the client's link header and message (its own header, the reply with
// the key and the capability counts, the capability words, the link result), then it ends the stream.
#include "spice_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    harnessResetSpice();
    feedNextLink(SPICE_CHANNEL_MAIN, data, size);
    bool linked = spice_connect_channel(spice.scMain);
    // A refused link leaves the channel closed; a linked one is closed here.
    if (!linked && spice.scMain.connected)
        __builtin_trap();
    spice_disconnect_channel(spice.scMain);
    return 0;
}
