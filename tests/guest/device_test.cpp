// Finding the ivshmem device in a sysfs tree and mapping its shared memory.
#include "guest.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A directory tree shaped like /sys/bus/pci/devices, removed at the end.
struct FakeSysfs {
    std::string root;
    FakeSysfs()
    {
        char tmpl[] = "/tmp/plorat-guest-sysfs-XXXXXX";
        // mkdtemp replaces the X's in `tmpl` itself, hence a writable array. On failure the root
        // stays empty, and the tests assert on that before they create any device.
        root = mkdtemp(tmpl) ? tmpl : "";
    }
    ~FakeSysfs() { std::system(("rm -rf '" + root + "'").c_str()); }
    // Writes the ids exactly as given, newline included; a null id leaves its file out. Each
    // temporary stream closes at the end of its statement, so the files are complete when the
    // directory's path is returned.
    std::string device(const std::string& name, const char* vendor, const char* device)
    {
        std::string dir = root + "/" + name;
        mkdir(dir.c_str(), 0755);
        if (vendor)
            std::ofstream(dir + "/vendor") << vendor;
        if (device)
            std::ofstream(dir + "/device") << device;
        return dir;
    }
};

TEST(GuestDevice, FindsTheFirstIvshmemDeviceByName)
{
    struct Case {
        const char* what;
        std::vector<std::vector<const char*>> devices;  // name, vendor, device
        const char* found;                              // nullptr: none
    };
    // Where order matters, the devices are not listed in name order: 05.0 is created before 04.0,
    // yet 04.0 must win, so creation order must not decide.
    const std::vector<Case> cases = {
        {"among others",
         {{"0000:00:00.0", "0x8086\n", "0x1237\n"}, {"0000:00:03.0", "0x1af4\n", "0x1110\n"},
          {"0000:00:02.0", "0x1234\n", "0x1111\n"}},
         "0000:00:03.0"},
        {"two: the first by name",
         {{"0000:00:05.0", "0x1af4\n", "0x1110\n"}, {"0000:00:04.0", "0x1af4\n", "0x1110\n"}},
         "0000:00:04.0"},
        {"capitals, no newline", {{"0000:00:04.0", "0x1AF4", "0x1110"}}, "0000:00:04.0"},
        {"a virtio device of the same vendor", {{"0000:00:04.0", "0x1af4\n", "0x1000\n"}}, nullptr},
        {"ids missing or not numbers",
         {{"0000:00:04.0", nullptr, "0x1110\n"}, {"0000:00:05.0", "0x1af4\n", nullptr},
          {"0000:00:06.0", "junk\n", "0x1110\n"}},
         nullptr},
        {"no devices", {}, nullptr},
    };
    for (const Case& c : cases) {
        // A new tree for each case, so that no device of an earlier one can be found.
        FakeSysfs sys;
        ASSERT_FALSE(sys.root.empty());
        for (const auto& d : c.devices)
            sys.device(d[0], d[1], d[2]);
        std::string res;
        bool ok = guestFindDevice(sys.root.c_str(), &res);
        EXPECT_EQ(ok, c.found != nullptr) << c.what;
        // A wrong result is already reported above; the check also keeps a null `found` out of the
        // string.
        if (ok && c.found) {
            // The tree holds no resource2 file: the path is built from the device's directory, and
            // opening it is left to guestMapRegion.
            EXPECT_EQ(res, sys.root + "/" + c.found + "/resource2") << c.what;
        }
    }
    std::string res;
    EXPECT_FALSE(guestFindDevice("/nonexistent/plorat", &res));
}

TEST(GuestDevice, MapsSixteenMegabytesAndEnablesTheDevice)
{
    FakeSysfs sys;
    ASSERT_FALSE(sys.root.empty());
    std::string dir = sys.device("0000:00:04.0", "0x1af4\n", "0x1110\n");
    std::string res = dir + "/resource2";
    // Starts at 0, so the 1 read at the end must come from the calls in between.
    std::ofstream(dir + "/enable") << "0\n";

    ProducerRegion r{};
    // Missing, then too small: refused.
    EXPECT_FALSE(guestMapRegion(res.c_str(), &r));
    { std::ofstream create(res); }
    // Grows the empty file to 8 MiB, half of what the region needs.
    ASSERT_EQ(truncate(res.c_str(), 8u << 20), 0);
    EXPECT_FALSE(guestMapRegion(res.c_str(), &r));
    EXPECT_EQ(r.base, nullptr);

    // A BAR larger than the region: its first 16 MiB are the region.
    ASSERT_EQ(truncate(res.c_str(), 32u << 20), 0);
    ASSERT_TRUE(guestMapRegion(res.c_str(), &r));
    ASSERT_NE(r.base, nullptr);
    EXPECT_EQ((uint8_t*)r.hdr, r.base);
    EXPECT_EQ(r.data, r.base + PLORAT_HEADER_SIZE);
    uint8_t pixel[3] = {1, 2, 3};
    ProducerFormat f = {FRAME_TYPE_RGB, FRAME_COMP_NONE, 1, 1, 1};
    ASSERT_TRUE(producerWriteFrame(&r, &f, pixel, 3, 7));
    r.base[PLORAT_REGION_SIZE - 1] = 0x42;  // the last byte of the region is ours
    producerClose(&r);

    // What was written is in the file: the mapping was shared.
    std::ifstream in(res, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is 32 MiB, hence "at least"; the indexing below relies on it.
    ASSERT_GE(bytes.size(), PLORAT_REGION_SIZE);
    EXPECT_EQ(std::string(bytes.data(), 16), "[[PLORATHeader]]");
    // The frame's bytes 1, 2, 3 start right after the header, so offset 2 holds the 3.
    EXPECT_EQ((uint8_t)bytes[PLORAT_HEADER_SIZE + 2], 3);
    EXPECT_EQ((uint8_t)bytes[PLORAT_REGION_SIZE - 1], 0x42);

    std::string enable;
    // Reading a word drops any newline after the digit.
    std::ifstream(dir + "/enable") >> enable;
    EXPECT_EQ(enable, "1");
}

}  // namespace
