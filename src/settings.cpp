#include "settings.h"

#include "PLORATHeader.h"
#include "shm.h"

#include <cstdlib>
#include <getopt.h>

void printUsage(FILE* to, const char* prog)
{
    fprintf(to,
            "Usage: %s [OPTION]...\n"
            "Shows the frames a guest writes into a shared-memory region in a borderless window.\n"
            "\n"
            "  --shm NAME     shared-memory object holding the frames (default \"%s\";\n"
            "                 environment: PLORAT_SHM)\n"
            "  --help         show this help and exit\n"
            "\n"
            "Command-line options win over the environment.\n",
            prog, PLORAT_DEFAULT_SHM);
}

SettingsResult parseSettings(int argc, char** argv, Settings* out)
{
    const char* prog = argc > 0 && argv[0] ? argv[0] : "plorat";
    const char* env = getenv("PLORAT_SHM");
    out->shm = env && *env ? env : PLORAT_DEFAULT_SHM;

    enum { OPT_SHM = 1000, OPT_HELP };
    static const option longOpts[] = {
        {"shm", required_argument, nullptr, OPT_SHM},
        {"help", no_argument, nullptr, OPT_HELP},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "h", longOpts, nullptr)) != -1) {
        switch (c) {
        case OPT_SHM:
            out->shm = optarg;
            break;
        case OPT_HELP:
        case 'h':
            printUsage(stdout, prog);
            return SETTINGS_HELP;
        default:
            printUsage(stderr, prog);
            return SETTINGS_USAGE;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", prog, argv[optind]);
        printUsage(stderr, prog);
        return SETTINGS_USAGE;
    }
    std::string why;
    if (!shmObjectPath(out->shm, &out->shmPath, &why)) {
        fprintf(stderr, "%s: %s\n", prog, why.c_str());
        printUsage(stderr, prog);
        return SETTINGS_USAGE;
    }
    return SETTINGS_OK;
}
