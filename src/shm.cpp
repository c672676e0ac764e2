#include "shm.h"

#include <climits>

bool shmObjectPath(const std::string& name, std::string* path, std::string* why)
{
    if (name.empty()) {
        *why = "the shared-memory name is empty";
        return false;
    }
    if (name.find('/') != std::string::npos) {
        *why = "the shared-memory name must not contain '/'";
        return false;
    }
    if (name.size() > NAME_MAX - 1) {
        *why = "the shared-memory name is too long";
        return false;
    }
    if (name == "." || name == "..") {
        *why = "the shared-memory name must not be \".\" or \"..\"";
        return false;
    }
    *path = "/" + name;
    return true;
}
