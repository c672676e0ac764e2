// One Xvfb for a whole test program: include in one test file of the program and use gX.display.
#pragma once

#include "xserver.h"

#include <gtest/gtest.h>

inline XServer gX;

class XServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(xserverStart(&gX, &why)) << why;
    }
    void TearDown() override { xserverStop(&gX); }
};

inline ::testing::Environment* const gXServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);
