/*
 * Runs helper programs as child processes and probes loopback sockets with plain POSIX calls. A
 * child is tracked by its pid field: childStart sets it after fork, and reap, the one place that
 * calls waitpid, puts it back to -1. The functions that wait for, signal or kill a child check
 * that field first, so they leave a child already collected alone. childWait polls against a
 * deadline on nowMs, while loopbackAccepted hands its limit to poll.
 */
#include "proc.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(int ms)
{
    usleep((useconds_t)ms * 1000);
}

std::string uniqueName(const char* prefix)
{
    static std::atomic<int> n{0};
    // The atomic counter keeps names apart between threads of one process, and the pid keeps them
    // apart between processes alive at once.
    return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

bool childStart(Child* c, const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    c->errPath = "/tmp/" + uniqueName("plorat-test-child") + ".log";
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    for (const std::string& add : env) {
        // The key keeps its equals sign, so an added DISPLAY=:7 removes an inherited DISPLAY=:0
        // but leaves DISPLAY_X=1 alone.
        std::string key = add.substr(0, add.find('=') + 1);
        for (auto it = envStore.begin(); it != envStore.end();)
            it = it->compare(0, key.size(), key) == 0 ? envStore.erase(it) : it + 1;
        envStore.push_back(add);
    }
    // These arrays point into argv and envStore, so neither may change from here on. They are
    // built before fork to keep allocation out of the new process.
    std::vector<char*> av, ev;
    for (const std::string& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string& e : envStore)
        ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(c->errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        setpgid(0, 0);
        execve(av[0], av.data(), ev.data());
        // A failed execve shows up as exit status 127 from childWait, not as false from
        // childStart. _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    c->pid = pid;
    return true;
}

static bool reap(Child* c, int options, int* status)
{
    if (c->pid <= 0)
        return false;
    int st = 0;
    pid_t r = waitpid(c->pid, &st, options);
    if (r != c->pid)
        return false;
    // The pid is forgotten once collected, because the kernel may give it to another process that
    // a later kill would hit.
    c->pid = -1;
    // A child ended by SIGTERM (15) gives 143.
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

bool childWait(Child* c, int timeoutMs, int* status)
{
    long long end = nowMs() + timeoutMs;
    while (c->pid > 0) {
        if (reap(c, WNOHANG, status))
            return true;
        // Tested after the reap, so a time-out of 0 still looks at the child once.
        if (nowMs() >= end)
            return false;
        sleepMs(10);
    }
    return false;
}

void childSignal(Child* c, int sig)
{
    if (c->pid > 0)
        kill(c->pid, sig);
}

int childTerminate(Child* c, int timeoutMs)
{
    if (!childRunning(c))
        return -1;
    childSignal(c, SIGTERM);
    int st = -1;
    if (childWait(c, timeoutMs, &st))
        return st;
    childKill(c);
    return -1;
}

Child::~Child()
{
    childKill(this);
    if (!errPath.empty())
        unlink(errPath.c_str());
}

void childKill(Child* c)
{
    if (c->pid > 0) {
        kill(c->pid, SIGKILL);
        reap(c, 0, nullptr);
    }
}

bool childRunning(Child* c)
{
    if (c->pid <= 0)
        return false;
    int status;
    // Asking also collects: when the child has ended, its exit status is dropped here and a later
    // childWait returns false.
    return !reap(c, WNOHANG, &status);
}

std::string childOutput(const Child* c)
{
    std::ifstream in(c->errPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint16_t loopbackFreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    // The port in `a` is still 0, which makes bind pick a free one; getsockname then reads it
    // back. The result stays 0 when a step fails.
    if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool loopbackListening(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, (sockaddr*)&a, sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

LoopbackListener::~LoopbackListener()
{
    if (fd >= 0)
        close(fd);
}

bool loopbackListen(LoopbackListener* l)
{
    l->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l->fd >= 0 && bind(l->fd, (sockaddr*)&a, sizeof a) == 0 && listen(l->fd, 4) == 0 &&
        getsockname(l->fd, (sockaddr*)&a, &len) == 0) {
        l->port = ntohs(a.sin_port);
        return true;
    }
    if (l->fd >= 0)
        close(l->fd);
    // Marks the listener as closed, so that its destructor does not close the same number again.
    l->fd = -1;
    return false;
}

bool loopbackAccepted(LoopbackListener* l, int ms)
{
    pollfd p{l->fd, POLLIN, 0};
    if (l->fd < 0 || poll(&p, 1, ms) != 1)
        return false;
    int c = accept(l->fd, nullptr, nullptr);
    if (c < 0)
        return false;
    close(c);
    return true;
}

long processCpuTicks(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces or parentheses, so the last ')' is the one that ends
    // it.
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Fields after the command's closing parenthesis, from the third (state) on: utime is the 14th,
    // stime the 15th.
    std::istringstream in(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}
