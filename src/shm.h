// The shared-memory object that holds the frame region.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// "/NAME" for shm_open. False (with the reason in `why`) for a name that is empty, too long or
// holds a '/'.
bool shmObjectPath(const std::string& name, std::string* path, std::string* why);

// Whether an object of `size` bytes must be grown to hold the region. One of the region's size or
// more is used as it is (only its first 16 MiB are mapped): cutting it would take memory from under
// whatever else maps it.
bool shmNeedsGrowing(long long size);

// Guards the mapping at [base, base + len) against the object being cut under it. Any process that
// may write the object can shrink it; a read or write of a page past its new end then raises
// SIGBUS. The guard puts zeroed private memory in the mapping's place, so the access in progress
// completes, notes the loss (regionLost) and clears *running, so the program ends through its
// ordinary shutdown. A SIGBUS outside the mapping ends the program as it would without the guard.
// `fd` is the object's descriptor, for regionCheck.
bool regionGuardInstall(void* base, size_t len, int fd, std::atomic<bool>* running);
// A cut that leaves the pages in use in place raises no SIGBUS: the object's size is also checked
// now and then (the render loop, once a millisecond), with the same outcome. False when it was cut.
bool regionCheck();
// True once the guard has taken the mapping's place.
bool regionLost();
