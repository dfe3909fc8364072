// Times whole processes from spawn to exit, for start-up benchmarks. Each round starts every
// given command once, in turn, with standard input, output and error on /dev/null, so that
// the commands see the same machine load; the first WARMUP rounds are not counted.
//
//   spawn_timer ROUNDS WARMUP CMD1... [-- CMD2...]...
//
// prints per command one line: "median_ms p99_ms cpu_ms" (cpu: user+sys of the child,
// averaged over the counted rounds). Ends with status 1 when a command fails or runs longer
// than 30 s (it is killed).
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 8, kMaxRounds = 100000, kTimeoutMs = 30000 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

// Runs argv once; gives its wall time in ms and adds its CPU time to *cpu_ms; -1 on failure.
static double run_once(char** argv, posix_spawn_file_actions_t* files, double* cpu_ms) {
  pid_t pid;
  double t0 = now_ms();
  if (posix_spawn(&pid, argv[0], files, NULL, argv, environ) != 0) return -1;
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, kTimeoutMs) == 0) kill(pid, SIGKILL);
    close(pidfd);
  }
  int status = 0;
  struct rusage use;
  if (wait4(pid, &status, 0, &use) != pid) return -1;
  double t1 = now_ms();
  *cpu_ms += (double)(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
             (double)(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return t1 - t0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: spawn_timer ROUNDS WARMUP CMD... [-- CMD...]...\n");
    return 2;
  }
  int rounds = atoi(argv[1]), warmup = atoi(argv[2]);
  if (rounds < 1 || rounds > kMaxRounds || warmup < 0 || warmup > kMaxRounds) {
    fprintf(stderr, "spawn_timer: ROUNDS must be 1 to %d, WARMUP 0 to %d\n", kMaxRounds, kMaxRounds);
    return 2;
  }
  char** commands[kMaxCommands];
  int count = 0;
  commands[count++] = &argv[3];
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    argv[i] = NULL;
    if (i + 1 >= argc || count == kMaxCommands) {
      fprintf(stderr, "spawn_timer: an empty command, or more than %d\n", kMaxCommands);
      return 2;
    }
    commands[count++] = &argv[i + 1];
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  double* times[kMaxCommands];
  double cpu[kMaxCommands] = {0};
  for (int c = 0; c < count; ++c) {
    times[c] = calloc((size_t)rounds, sizeof(double));
    if (times[c] == NULL) return 1;
  }
  for (int r = 0; r < warmup + rounds; ++r) {
    for (int c = 0; c < count; ++c) {
      double spent = 0;
      double t = run_once(commands[c], &files, &spent);
      if (t < 0) {
        fprintf(stderr, "spawn_timer: %s failed\n", commands[c][0]);
        return 1;
      }
      if (r >= warmup) {
        times[c][r - warmup] = t;
        cpu[c] += spent;
      }
    }
  }
  for (int c = 0; c < count; ++c) {
    qsort(times[c], (size_t)rounds, sizeof(double), by_value);
    int p99 = (int)((double)rounds * 0.99);
    if (p99 >= rounds) p99 = rounds - 1;
    printf("%.3f %.3f %.3f\n", times[c][rounds / 2], times[c][p99], cpu[c] / rounds);
  }
  return 0;
}
