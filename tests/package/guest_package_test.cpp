// The plorat-guest package in a real guest: the initramfs holds the unpacked package instead of the
// build's producer, and the guest's /init starts the producer as the package's service does (its
// options file, then its ExecStart line). The region, read from the host, fills with the guest's
// console in the frame type the options file asked for.
#include "guest_vm.h"
#include "proc.h"

#include "PLORATHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

TEST(GuestPackage, ServiceCommandLineRunsThePackagedProducer)
{
    // The image holds the package's files and no other producer.
    Child list;
    int st = -1;
    ASSERT_TRUE(childStart(&list, {"/bin/sh", "-c", "gzip -dc " GUEST_PACKAGE_IMAGE "/initramfs.cpio.gz | cpio -t --quiet"}, {}));
    ASSERT_TRUE(childWait(&list, 60000, &st) && st == 0) << childOutput(&list);
    std::string files = "\n" + childOutput(&list);
    EXPECT_NE(files.find("usr/sbin/plorat-guest-producer\n"), std::string::npos) << files;
    EXPECT_NE(files.find("lib/systemd/system/plorat-guest.service\n"), std::string::npos) << files;
    EXPECT_NE(files.find("etc/default/plorat-guest\n"), std::string::npos) << files;
    EXPECT_EQ(files.find("\nbin/plorat-guest-producer\n"), std::string::npos) << "another producer in the image";
    EXPECT_EQ(files.find("/bin/plorat-guest-producer\n"), std::string::npos) << "another producer in the image";

    GuestVm vm;
    std::string why;
    ASSERT_TRUE(guestBoot(&vm, GUEST_RUN, GUEST_PACKAGE_IMAGE, "plorat.type=xor", &why)) << why;
    EXPECT_TRUE(guestSerialSaw(&vm,
                               "guest: plorat-guest service: /usr/sbin/plorat-guest-producer --wait-device "
                               "$PLORAT_GUEST_OPTIONS (options: --type xor)",
                               120000))
        << guestSerial(&vm);

    int fd = open(("/dev/shm/" + vm.shm).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    void* map = mmap(nullptr, sizeof(PLORATHeader), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    const volatile PLORATHeader* hdr = static_cast<const volatile PLORATHeader*>(map);
    // No viewer answers: the producer goes on after each time-out, so frames keep coming.
    long long end = nowMs() + 180000;
    PLORATHeader seen{};
    bool framed = false;
    while (!framed && nowMs() < end) {
        memcpy(&seen, (const void*)hdr, sizeof seen);
        framed = memcmp(seen.magic, PLORAT_MAGIC, PLORAT_MAGIC_LEN) == 0 && seen.frames > 0;
        if (!framed)
            sleepMs(200);
    }
    munmap(map, sizeof(PLORATHeader));
    ASSERT_TRUE(framed) << "no frame from the packaged producer\nserial:\n" << guestSerial(&vm);
    EXPECT_EQ(seen.width, 1024u);
    EXPECT_EQ(seen.height, 768u);
    EXPECT_EQ(seen.frameType, (uint32_t)FRAME_TYPE_XOR) << "the options file was not used";
    EXPECT_EQ(guestSerial(&vm).find("producer ended"), std::string::npos) << guestSerial(&vm);
    guestStop(&vm);
}

}  // namespace
