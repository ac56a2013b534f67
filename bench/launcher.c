/* The benchmarks' process launcher: runs the commands that bench/benchlib.py
 * measures and reports their wall time, CPU time and peak RSS.
 *
 * Why a separate process: a child forked from the Python interpreter inherits
 * the interpreter's memory map, and Linux counts that map in the child's peak
 * RSS; a child forked from this small program starts from about a megabyte.
 * Keeping one launcher for the whole run also spares every command a second
 * exec (a wrapper like GNU time costs one per command).
 *
 * Protocol, on stdin: one request per command, NUL-terminated fields:
 *   log path, argument count, arguments..., environment count, entries...
 * The first argument is an absolute path. The command runs in a process group
 * of its own, stdin from /dev/null, stdout and stderr appended to the log.
 * On stdout, one line when the command has started and one when it has ended:
 *   pid <pid>
 *   done <wait status> <wall ns> <user us> <sys us> <peak RSS KiB>
 * End of input ends the launcher. Errors in a request end it with status 2. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Reads one NUL-terminated field; NULL at end of input. */
static char *field(void) {
  char *line = NULL;
  size_t cap = 0;
  ssize_t n = getdelim(&line, &cap, '\0', stdin);
  if (n <= 0) {
    free(line);
    return NULL;
  }
  return line;
}

static long count_field(void) {
  char *f = field();
  if (!f) exit(2);
  char *end = NULL;
  long n = strtol(f, &end, 10);
  if (*end != '\0' || n < 0 || n > 100000) exit(2);
  free(f);
  return n;
}

static char **fields(long n) {
  char **v = calloc((size_t)n + 1, sizeof *v);
  if (!v) exit(2);
  for (long i = 0; i < n; ++i)
    if (!(v[i] = field())) exit(2);
  return v;
}

static void release(char **v) {
  for (char **p = v; *p; ++p) free(*p);
  free(v);
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void run(const char *log_path, char **argv, char **envp) {
  long long start = now_ns();
  pid_t pid = fork();
  if (pid < 0) {
    printf("done %d 0 0 0 0\n", 127 << 8);
    fflush(stdout);
    return;
  }
  if (pid == 0) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close(in);
    close(out);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  setpgid(pid, pid); /* also here, so that a kill right after "pid" reaches the group */
  printf("pid %d\n", (int)pid);
  fflush(stdout);
  int status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) break;
  }
  long long wall = now_ns() - start;
  long long user = (long long)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec;
  long long sys = (long long)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec;
  printf("done %d %lld %lld %lld %ld\n", status, wall, user, sys, ru.ru_maxrss);
  fflush(stdout);
}

int main(void) {
  for (;;) {
    char *log_path = field();
    if (!log_path) return 0;
    char **argv = fields(count_field());
    char **envp = fields(count_field());
    if (!argv[0]) exit(2);
    run(log_path, argv, envp);
    release(argv);
    release(envp);
    free(log_path);
  }
}
