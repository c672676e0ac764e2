// The picture source: the KMS scanout when the guest has a DRM device, else /dev/fb0. Under a KMS
// client, a compositor or an X server the framebuffer device keeps the console's last picture, so
// the scanout is what the VM's display really shows.
#include "guest.h"

#include "diag.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

bool captureOpen(Capture* c, const char* card, const char* fbPath)
{
    *c = Capture{};
    c->scanout.fd = -1;
    c->fb.fd = -1;
    struct stat st;
    if (card && stat(card, &st) == 0) {
        if (!kmsOpen(&c->scanout, card))
            return false;
        c->kms = true;
        c->mem = c->scanout.mem;
        c->g = c->scanout.g;
        DIAG('I', "reading the KMS scanout of %s (CRTC %u)", card, c->scanout.crtcId);
        return true;
    }
    if (card && errno != ENOENT) {
        int err = errno;
        DIAG('E', "failed to look at %s: %d %s", card, err, strerror(err));
        return false;
    }
    if (!fbOpen(&c->fb, fbPath))
        return false;
    c->mem = c->fb.mem;
    c->g = c->fb.g;
    return true;
}

bool captureRefresh(Capture* c, bool* changed)
{
    if (!c->kms) {
        if (!fbRefresh(&c->fb, changed))
            return false;
        c->g = c->fb.g;
        return true;
    }
    // A scanout that cannot be read for now (switched off, a format refused) holds the last
    // picture on the viewer until a readable one is shown again.
    if (!kmsRefresh(&c->scanout, changed))
        *changed = false;
    c->mem = c->scanout.mem;
    c->g = c->scanout.g;
    return true;
}

void captureClose(Capture* c)
{
    if (c->kms)
        kmsClose(&c->scanout);
    else
        fbClose(&c->fb);
    c->mem = nullptr;
}
