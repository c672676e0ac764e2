// One Xvfb for a whole test program: include in one test file of the program and use gX.display.
// The server starts before the first test. A program whose tests mostly need no X server asks for it
// on demand instead, once at namespace scope (`const bool gXOnDemand = xserverOnDemand();`), and
// calls xDisplay() where a test needs the display.
#pragma once

#include "xserver.h"

#include <gtest/gtest.h>

inline XServer gX;
inline bool gXStartOnDemand = false;

// Makes the server start at the first xDisplay() instead of before the first test.
inline bool xserverOnDemand()
{
    gXStartOnDemand = true;
    return true;
}

// The server's display, started now if it is not running yet; empty (and the test failed) when it
// could not be started.
inline const std::string& xDisplay()
{
    if (gX.display.empty()) {
        std::string why;
        if (!xserverStart(&gX, &why))
            ADD_FAILURE() << why;
    }
    return gX.display;
}

class XServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (gXStartOnDemand)
            return;
        std::string why;
        ASSERT_TRUE(xserverStart(&gX, &why)) << why;
    }
    void TearDown() override { xserverStop(&gX); }
};

inline ::testing::Environment* const gXServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);
