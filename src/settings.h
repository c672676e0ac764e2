// The viewer's settings: command line first, then the environment, then the defaults.
#pragma once

#include <cstdio>
#include <string>

struct Settings {
    std::string shm;       // shared-memory object name, without the leading '/'
    std::string shmPath;   // "/" + shm, for shm_open
};

enum SettingsResult {
    SETTINGS_OK,
    SETTINGS_HELP,   // --help: usage printed on standard output, exit 0
    SETTINGS_USAGE,  // bad command line: usage printed on standard error, exit 2
};

SettingsResult parseSettings(int argc, char** argv, Settings* out);
void printUsage(FILE* to, const char* prog);
