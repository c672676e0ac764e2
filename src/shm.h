// The shared-memory object that holds the frame region.
#pragma once

#include <string>

// "/NAME" for shm_open. False (with the reason in `why`) for a name that is empty, too long or
// holds a '/'.
bool shmObjectPath(const std::string& name, std::string* path, std::string* why);
