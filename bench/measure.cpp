// Runs one command and reports what it cost, for bench.py:
//   zel-bench-measure LOG COMMAND [ARGS...]
// prints "WALL_SECONDS CPU_SECONDS PEAK_RSS_KIB EXIT_CODE" on its stdout; the
// command's own output goes to LOG. CPU is user + system time and the peak
// is the maximum resident set, both from wait4().
//
// A small process of its own rather than Python's: Linux carries a process's
// peak resident set over exec(), so a child forked from a large interpreter
// would report the interpreter's memory as its own.
#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

double seconds(const timeval& time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

double monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: zel-bench-measure LOG COMMAND [ARGS...]\n");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const double start = monotonicSeconds();
    pid_t child = 0;
    if (posix_spawnp(&child, argv[2], &actions, nullptr, argv + 2, environ) != 0) {
        std::perror("zel-bench-measure: spawn");
        return 2;
    }
    int status = 0;
    rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("zel-bench-measure: wait4");
        return 2;
    }
    const double wall = monotonicSeconds() - start;
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime),
        usage.ru_maxrss, exitCode);
    return 0;
}
