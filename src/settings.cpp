/*
 * Builds the viewer's settings from the command line, the environment and built-in defaults,
 * stopping at the first unusable one. parseSettings fills in environment values or defaults, lets
 * options overwrite them, and checks name, host and port only after the last option, so an
 * overridden variable is not judged. The password is loaded last, from a file or the environment,
 * and the same length limit applies to both sources.
 */
#include "settings.h"

#include "PLORATHeader.h"
#include "shm.h"
#include "version.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

// The usage text and the refusal in parseSettings spell this number out, so they have to change
// with it.
static const size_t PASSWORD_MAX = 31;

void printUsage(FILE* to, const char* prog)
{
    fprintf(to,
            "Usage: %s [OPTION]...\n"
            "Shows the frames a guest writes into a shared-memory region in a borderless window and\n"
            "forwards keyboard and pointer input to the guest through its SPICE server.\n"
            "\n"
            "  --shm NAME            shared-memory object holding the frames (default \"%s\";\n"
            "                        environment: PLORAT_SHM)\n"
            "  --host ADDR           SPICE server, a dotted IPv4 address (default 127.0.0.1;\n"
            "                        environment: PLORAT_HOST)\n"
            "  --port N              SPICE server port, 1 to 65535 (default 5900; environment: PLORAT_PORT)\n"
            "  --password-file FILE  read the SPICE password from the first line of FILE\n"
            "                        (environment: PLORAT_PASSWORD holds the password itself;\n"
            "                        default: no password)\n"
            "  --stats N             every N seconds, one line of figures: frames shown a second,\n"
            "                        frames dropped, time from a new frame to its present (median,\n"
            "                        99th percentile), input events sent (default: off)\n"
            "  --version             print the version and exit\n"
            "  --help                show this help and exit\n"
            "\n"
            "Command-line options win over the environment. The password is never taken on the\n"
            "command line, and it is at most 31 characters. Scroll Lock switches the pointer between\n"
            "captured (server mouse mode) and free (client mouse mode).\n",
            prog, PLORAT_DEFAULT_SHM);
}

// Takes decimal digits only: a sign, a space or an empty text is refused, and so is 0. `*port` is
// written only on success, so the caller's default survives a refusal. Also reads the seconds of
// --stats.
static bool parsePort(const char* text, uint16_t* port)
{
    if (!text || !*text)
        return false;
    unsigned long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (unsigned long)(*p - '0');
        // Checked after each digit, so `v` cannot overflow however long the text is: "65536" goes
        // from 6553 to 65536 and is refused there.
        if (v > 65535)
            return false;
    }
    if (v == 0)
        return false;
    *port = (uint16_t)v;
    return true;
}

static bool validHost(const std::string& host)
{
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// The first line of the file, without its line end. Only a regular file (a symbolic link is
// followed) is read: a directory would read as an empty password, and a FIFO or a device could
// block start-up for ever or never end. The open does not wait for a FIFO's writer, so the kind is
// known before anything is read.
static bool readPasswordFile(const char* path, std::string* out, std::string* why)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot read the password file ") + path + ": " + strerror(errno);
        return false;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        *why = std::string("cannot read the password file ") + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        *why = std::string("the password file ") + path + " is not a regular file";
        close(fd);
        return false;
    }
    // Non-blocking mode was needed for the open alone; the reads go on in ordinary mode.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // From here the stream owns the descriptor and fclose closes both; until then each failure
    // path closes it itself.
    FILE* f = fdopen(fd, "r");
    if (!f) {
        *why = std::string("cannot read the password file ") + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    out->clear();
    int c;
    // Lets in one character more than the limit: 40 letters stop at 32, which parseSettings then
    // refuses instead of using a shortened password. The extra place also holds the '\r' of a
    // 31-character password with a CRLF line end, removed below.
    while ((c = fgetc(f)) != EOF && c != '\n' && out->size() <= PASSWORD_MAX)
        out->push_back((char)c);
    fclose(f);
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    if (out->find('\0') != std::string::npos) {
        *why = std::string("the password file ") + path + " holds a NUL byte";
        return false;
    }
    return true;
}

void wipePassword(Settings* s)
{
    // Has to come before clear(), which sets the size to 0 but need not erase the bytes. Unlike a
    // plain memset, explicit_bzero is not optimised away.
    if (!s->password.empty())
        explicit_bzero(&s->password[0], s->password.size());
    s->password.clear();
}

static SettingsResult fail(const char* prog, const std::string& why)
{
    fprintf(stderr, "%s: %s\n", prog, why.c_str());
    fprintf(stderr, "Try '%s --help' for more information.\n", prog);
    return SETTINGS_USAGE;
}

SettingsResult parseSettings(int argc, char** argv, Settings* out)
{
    const char* prog = argc > 0 && argv[0] ? argv[0] : "plorat";
    // A variable that is set but empty counts as unset, so the default applies.
    auto env = [](const char* name) -> const char* {
        const char* v = getenv(name);
        return v && *v ? v : nullptr;
    };

    out->shm = env("PLORAT_SHM") ? env("PLORAT_SHM") : PLORAT_DEFAULT_SHM;
    out->host = env("PLORAT_HOST") ? env("PLORAT_HOST") : "127.0.0.1";
    // Kept as text until the options are read, along with where it came from, so that the message
    // can name the variable or the option at fault.
    const char* portText = env("PLORAT_PORT");
    const char* portFrom = "PLORAT_PORT";
    const char* passwordFile = nullptr;
    out->port = 5900;
    out->statsSec = 0;

    // Numbered from 1000 to stay clear of the character codes getopt_long returns, such as 'h' and
    // '?'.
    enum { OPT_SHM = 1000, OPT_HOST, OPT_PORT, OPT_PASSWORD_FILE, OPT_STATS, OPT_VERSION, OPT_HELP };
    static const option longOpts[] = {
        {"shm", required_argument, nullptr, OPT_SHM},
        {"host", required_argument, nullptr, OPT_HOST},
        {"port", required_argument, nullptr, OPT_PORT},
        {"password-file", required_argument, nullptr, OPT_PASSWORD_FILE},
        {"stats", required_argument, nullptr, OPT_STATS},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"help", no_argument, nullptr, OPT_HELP},
        {nullptr, 0, nullptr, 0},
    };
    // Scanning starts at the first argument even if getopt was used before in this process.
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "h", longOpts, nullptr)) != -1) {
        switch (c) {
        case OPT_SHM:
            out->shm = optarg;
            break;
        case OPT_HOST:
            out->host = optarg;
            break;
        case OPT_PORT:
            portText = optarg;
            portFrom = "--port";
            break;
        case OPT_PASSWORD_FILE:
            passwordFile = optarg;
            break;
        case OPT_STATS: {
            uint16_t n = 0;
            if (!parsePort(optarg, &n) || n > 3600)
                return fail(prog, std::string("--stats '") + optarg + "' is not a number of seconds from 1 to 3600");
            out->statsSec = n;
            break;
        }
        // Version and help return at once, before the checks below, so a bad PLORAT_PORT does not
        // keep the help from being shown.
        case OPT_VERSION:
            printf("plorat %s\n", PLORAT_VERSION);
            return SETTINGS_HELP;
        case OPT_HELP:
        case 'h':
            printUsage(stdout, prog);
            return SETTINGS_HELP;
        // getopt_long has already printed the reason, as opterr is set; only the usage is added.
        default:
            printUsage(stderr, prog);
            return SETTINGS_USAGE;
        }
    }
    // getopt_long moves plain arguments behind the options, so whatever is left here is not an
    // option.
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", prog, argv[optind]);
        printUsage(stderr, prog);
        return SETTINGS_USAGE;
    }

    std::string why;
    if (!shmObjectPath(out->shm, &out->shmPath, &why))
        return fail(prog, why);
    if (!validHost(out->host))
        return fail(prog, "the SPICE host '" + out->host + "' is not a dotted IPv4 address");
    // With neither the option nor the variable given, `portText` is null and 5900 stands.
    if (portText && !parsePort(portText, &out->port))
        return fail(prog, std::string(portFrom) + " '" + portText + "' is not a port from 1 to 65535");

    // A password file wins over PLORAT_PASSWORD even when its first line is empty, which means no
    // password.
    if (passwordFile) {
        if (!readPasswordFile(passwordFile, &out->password, &why))
            return fail(prog, why);
    } else if (const char* pw = env("PLORAT_PASSWORD")) {
        out->password = pw;
    } else {
        out->password.clear();
    }
    // The rejected password is wiped before returning, so none of it stays in `out`.
    if (out->password.size() > PASSWORD_MAX) {
        wipePassword(out);
        return fail(prog, "the SPICE password is longer than 31 characters");
    }
    return SETTINGS_OK;
}
