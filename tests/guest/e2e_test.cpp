// The whole system end to end: a Linux guest under QEMU writes its screen through a real ivshmem
// device, the viewer shows it under Xvfb, and what xdotool types into the viewer's window reaches
// the guest's shell through QEMU's SPICE server: the command runs (its output appears on the
// serial port) and the typed text comes back on screen as new frames. Once on the framebuffer
// console, once in an xterm of the graphical guest's X server (its KMS scanout).
#include "guest_vm.h"
#include "proc.h"
#include "xserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {


struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
    int width() const { return empty() ? 0 : x1 - x0 + 1; }
    int height() const { return empty() ? 0 : y1 - y0 + 1; }
    void add(int x, int y)
    {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
};

std::string describe(const Box& b)
{
    return b.empty() ? "nothing" : std::to_string(b.width()) + "x" + std::to_string(b.height()) + " at " +
                                       std::to_string(b.x0) + "," + std::to_string(b.y0);
}

// Where two shots of the same size differ.
Box changed(const WindowShot& a, const WindowShot& b)
{
    Box box;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            if (a.at(x, y) != b.at(x, y))
                box.add(x, y);
    return box;
}

// The changes between two shots as bands of rows: each band is the box of changed rows that follow
// one another (gaps of up to two unchanged rows inside a band). A line of typed text is one band;
// the guest's pointer, which X draws into the picture and which may move or change its shape while
// the test types, is another unless it stands on the same rows.
std::vector<Box> changedBands(const WindowShot& a, const WindowShot& b)
{
    std::vector<Box> bands;
    int lastRow = -10;
    for (int y = 0; y < a.height; y++) {
        Box row;
        for (int x = 0; x < a.width; x++)
            if (a.at(x, y) != b.at(x, y))
                row.add(x, y);
        if (row.empty())
            continue;
        if (bands.empty() || y - lastRow > 3)
            bands.push_back(Box{});
        bands.back().add(row.x0, y);
        bands.back().add(row.x1, y);
        lastRow = y;
    }
    return bands;
}

// Pixels of a colour: red, green and blue each above `hi` or below `lo` as the mask says.
Box where(const WindowShot& s, bool r, bool g, bool b)
{
    Box box;
    auto on = [](uint32_t v, bool want) { return want ? v >= 0x80 : v <= 0x30; };
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            uint32_t p = s.at(x, y);
            if (on(p >> 16 & 0xFF, r) && on(p >> 8 & 0xFF, g) && on(p & 0xFF, b))
                box.add(x, y);
        }
    return box;
}

bool lit(const WindowShot& s)
{
    return std::any_of(s.pixels.begin(), s.pixels.end(), [](uint32_t p) { return p != 0; });
}

class GuestViewer : public ::testing::Test {
protected:
    XServer x;
    GuestVm vm;
    Child viewer;

    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(xserverStart(&x, &why)) << why;
    }
    void TearDown() override
    {
        childTerminate(&viewer, 5000);
        guestStop(&vm);
        xserverStop(&x);
    }

    // xdotool on the test's X server; a guest without KVM can keep it waiting long.
    bool xdotool(const std::vector<std::string>& args) { return ::xdotool(x.display, args, 60000); }
    bool type(const std::string& text) { return xdotool({"type", "--delay", "40", text}); }

    // Waits up to `ms` for a shot of the viewer's window that `good` accepts.
    template <class F>
    bool waitShot(WindowShot* shot, int ms, F good)
    {
        long long end = nowMs() + ms;
        do {
            WindowShot s;
            if (xserverGrab(x.display, kTitle, &s) && good(s)) {
                *shot = std::move(s);
                return true;
            }
            sleepMs(100);
        } while (nowMs() < end);
        return false;
    }
    // The window once it holds still: two shots 500 ms apart alike.
    bool stillShot(WindowShot* shot)
    {
        WindowShot prev;
        if (!xserverGrab(x.display, kTitle, &prev))
            return false;
        return waitShot(shot, 30000, [&](const WindowShot& s) {
            bool same = s.width == prev.width && s.height == prev.height && s.pixels == prev.pixels;
            prev = s;
            sleepMs(400);
            return same;
        });
    }
    std::string context() { return "\nserial:\n" + guestSerial(&vm) + "\nviewer:\n" + childOutput(&viewer); }

    // Boots the guest, starts the viewer on it and waits for the guest's first picture in the
    // window, for `ready` on the serial port and for a picture that `shown` accepts; the window then
    // has the focus.
    template <class F>
    void bootAndShow(const std::string& append, bool graphical, const char* ready, F shown)
    {
        std::string why;
        ASSERT_TRUE(guestBoot(&vm, GUEST_RUN, GUEST_IMAGE, append, &why, graphical)) << why;
        ASSERT_TRUE(childStart(&viewer, {PLORAT_BIN, "--shm", vm.shm, "--port", std::to_string(vm.port)},
                               {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11"}));
        // The first frame: the window takes the screen's size and shows something.
        WindowShot shot;
        ASSERT_TRUE(waitShot(&shot, 180000, [](const WindowShot& s) {
            return s.width == 1024 && s.height == 768 && lit(s);
        })) << "no frame of the guest's screen" << context();
        ASSERT_TRUE(guestSerialSaw(&vm, ready, 120000)) << context();
        ASSERT_TRUE(waitShot(&shot, 60000, shown)) << "the guest's screen is not ready" << context();
        ASSERT_TRUE(xdotool({"search", "--sync", "--name", kTitle, "windowfocus", "--sync"}));
    }

    // Types a command whose output only running it gives (the sum of two random numbers), sees the
    // typed text come back as new frames (a change one text line high and about as wide as
    // `charWidth`-pixel characters), then sends the output to the serial port and finds it there.
    void typeACommand(int charWidth)
    {
        std::mt19937 rng(std::random_device{}());
        unsigned a = 1000 + rng() % 9000, b = 1000 + rng() % 9000;
        std::string command = "echo plorat-$((" + std::to_string(a) + "+" + std::to_string(b) + "))";
        std::string marker = "plorat-" + std::to_string(a + b);

        WindowShot before, shot;
        ASSERT_TRUE(stillShot(&before)) << "the screen never held still" << context();
        ASSERT_TRUE(type(command));
        // A text line is at most 16 pixels high, with the cursor 20; a cursor alone is one cell.
        const int textWidth = charWidth * (int)command.size();
        Box box;
        bool echoed = waitShot(&shot, 60000, [&](const WindowShot& s) {
            box = changed(before, s);
            for (const Box& band : changedBands(before, s))
                if (band.width() >= textWidth - 2 * charWidth && band.height() <= 20) {
                    box = band;
                    return true;
                }
            return false;
        });
        ASSERT_TRUE(echoed) << "typed text not on screen; changed: " << describe(box) << context();
        EXPECT_LE(box.width(), textWidth + 2 * charWidth) << describe(box);
        EXPECT_EQ(guestSerial(&vm).find(marker), std::string::npos) << "output before Return";

        ASSERT_TRUE(type(" >/dev/ttyS0"));
        ASSERT_TRUE(xdotool({"key", "Return"}));
        EXPECT_TRUE(guestSerialSaw(&vm, marker, 60000)) << marker << context();
    }
};

class GuestEndToEnd : public GuestViewer, public ::testing::WithParamInterface<const char*> {};

TEST_P(GuestEndToEnd, ShowsTheConsoleAndTypesIntoIt)
{
    ASSERT_NO_FATAL_FAILURE(bootAndShow(std::string("plorat.type=") + GetParam(), false, "guest: shell ready", lit));
    // The console's font is 8 pixels wide.
    ASSERT_NO_FATAL_FAILURE(typeACommand(8));
    WindowShot shot;

    // Colour on the way: red is red on the host too (a swapped channel order would show blue).
    ASSERT_TRUE(type("printf '\\033[41m%16s\\033[0m\\n'"));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    Box red;
    EXPECT_TRUE(waitShot(&shot, 60000, [&](const WindowShot& s) {
        red = where(s, true, false, false);
        return red.width() >= 16 * 8 && red.height() >= 14;
    })) << "no red block of 16 cells: " << describe(red) << context();
    EXPECT_TRUE(where(shot, false, false, true).empty()) << "blue pixels: " << describe(where(shot, false, false, true));
}

INSTANTIATE_TEST_SUITE_P(FrameTypes, GuestEndToEnd, ::testing::Values("rgb", "xor"),
                         [](const auto& info) { return std::string(info.param); });

// The graphical guest: X on the DRM device, read through its KMS scanout; the keys typed into the
// viewer reach X through the PS/2 keyboard that SPICE feeds, and xterm's shell runs the command.
TEST_F(GuestViewer, ShowsTheXDesktopAndTypesIntoXterm)
{
    // The xterm's window: white, most of the screen, around the middle.
    ASSERT_NO_FATAL_FAILURE(bootAndShow("plorat.client=xorg", true, "guest: xterm ready", [](const WindowShot& s) {
        Box white = where(s, true, true, true);
        return white.width() >= 800 && white.height() >= 600;
    }));
    // xterm's default font, X's built-in "fixed", is 6 pixels wide.
    ASSERT_NO_FATAL_FAILURE(typeACommand(6));
}

}  // namespace
