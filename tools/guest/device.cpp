// The ivshmem device as the guest sees it: a PCI device whose third memory region (resource2 in
// sysfs) is the host's shared frame region.
#include "guest.h"

#include "diag.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Reads a sysfs id file such as "0x1af4\n". False when it is missing or not a number.
static bool readId(const std::string& path, uint32_t* out)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[32] = {0};
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(buf, &end, 16);
    if (errno || end == buf || v > UINT32_MAX)
        return false;
    *out = (uint32_t)v;
    return true;
}

// The scan itself, silent: `listErr` gets errno when the folder cannot be listed, else 0.
static bool findDevice(const char* devicesDir, std::string* resource, int* listErr)
{
    *listErr = 0;
    DIR* d = opendir(devicesDir);
    if (!d) {
        *listErr = errno;
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());

    for (const std::string& n : names) {
        std::string dir = std::string(devicesDir) + "/" + n;
        uint32_t vendor, device;
        if (readId(dir + "/vendor", &vendor) && readId(dir + "/device", &device) &&
            vendor == IVSHMEM_VENDOR && device == IVSHMEM_DEVICE) {
            *resource = dir + "/resource2";
            return true;
        }
    }
    return false;
}

bool guestDevicePresent(const char* devicesDir, std::string* resource)
{
    int err;
    return findDevice(devicesDir, resource, &err);
}

bool guestFindDevice(const char* devicesDir, std::string* resource)
{
    int err;
    if (findDevice(devicesDir, resource, &err))
        return true;
    if (err) {
        DIAG('E', "failed to list %s: %d %s", devicesDir, err, strerror(err));
        return false;
    }
    DIAG('E', "no ivshmem device (PCI %04x:%04x) in %s", IVSHMEM_VENDOR, IVSHMEM_DEVICE, devicesDir);
    return false;
}

// A device that no driver claimed may still have its memory decoding off; its "enable" file next to
// the resource switches it on. Nothing to do (and nothing reported) when the file is missing.
static void enableDevice(const char* resource)
{
    std::string path(resource);
    size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/enable";
    FILE* f = fopen(path.c_str(), "r+");
    if (!f)
        return;
    int c = fgetc(f);
    if (c == '0') {
        rewind(f);
        if (fputs("1", f) < 0 || fflush(f) != 0)
            DIAG('W', "could not enable the device through %s: %d %s", path.c_str(), errno,
                 strerror(errno));
    }
    fclose(f);
}

bool guestMapRegion(const char* resource, ProducerRegion* r)
{
    r->base = nullptr;
    r->hdr = nullptr;
    r->data = nullptr;
    enableDevice(resource);

    int fd = open(resource, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        DIAG('E', "failed to open %s: %d %s", resource, err, strerror(err));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        DIAG('E', "failed to stat %s: %d %s", resource, err, strerror(err));
        close(fd);
        return false;
    }
    if ((uint64_t)st.st_size < PLORAT_REGION_SIZE) {
        DIAG('E', "shared memory %s holds %lld bytes, the region needs %zu", resource,
             (long long)st.st_size, PLORAT_REGION_SIZE);
        close(fd);
        return false;
    }
    void* p = mmap(nullptr, PLORAT_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    close(fd);  // the mapping keeps the device open
    if (p == MAP_FAILED) {
        DIAG('E', "failed to map %s: %d %s", resource, err, strerror(err));
        return false;
    }
    r->base = (uint8_t*)p;
    r->hdr = (PLORATHeader*)p;
    r->data = r->base + PLORAT_HEADER_SIZE;
    return true;
}
