// The viewer's settings: command line first, then the environment, then the defaults.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct Settings {
    std::string shm;       // shared-memory object name, without the leading '/'
    std::string shmPath;   // "/" + shm, for shm_open
    std::string host;      // SPICE server, dotted IPv4
    uint16_t port;         // SPICE server port
    std::string password;  // SPICE password, at most 31 characters; never printed
    unsigned statsSec;     // --stats: seconds between two lines of the viewer's figures; 0 = none
};

enum SettingsResult {
    SETTINGS_OK,
    SETTINGS_HELP,   // --help or --version: printed on standard output, exit 0
    SETTINGS_USAGE,  // bad command line or setting: reason and usage on standard error, exit 2
};

SettingsResult parseSettings(int argc, char** argv, Settings* out);
void printUsage(FILE* to, const char* prog);
// Overwrites the password in memory once it has been handed on.
void wipePassword(Settings* s);
