/* peak_rss.c - runs a program and writes its peak resident size, in KiB, to
 * a file: peak_rss OUT PROGRAM [ARG...]. It exits as the program did.
 *
 * The tests measure the host program through it because Linux carries a
 * process's peak over exec: a child spawned straight from a test would
 * report the test's own size whenever that is larger. This program is
 * small, so what it reports is the child's. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fputs("usage: peak_rss OUT PROGRAM [ARG...]\n", stderr);
        return 125;
    }
    const pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return 125;
    FILE* out = fopen(argv[1], "w");
    if (out == NULL) return 125;
    fprintf(out, "%ld\n", usage.ru_maxrss);
    fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
