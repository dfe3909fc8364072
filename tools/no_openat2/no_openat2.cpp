// no_openat2 PROGRAM [ARG...]: installs a seccomp filter under which openat2 fails with
// ENOSYS (every other call is allowed), checks that it does, and execs PROGRAM. The filter
// is inherited by PROGRAM and all it starts. Nothing is printed on standard output, which
// belongs to PROGRAM; a failure is told on standard error with exit status 126.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

#if defined(__x86_64__)
#define TARV_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define TARV_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this target"
#endif

namespace {

int fail(const char* what) {
  fprintf(stderr, "no_openat2: %s: %s\n", what, strerror(errno));
  return 126;
}

bool install_filter() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TARV_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: no_openat2 PROGRAM [ARG...]\n");
    return 2;
  }
  if (!install_filter()) return fail("cannot install the seccomp filter");
  // A real call, with arguments the kernel would accept: only the filter can answer ENOSYS.
  struct {
    unsigned long long flags, mode, resolve;
  } how{0, 0, 0};
  errno = 0;
  const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) {
    if (fd >= 0) close(static_cast<int>(fd));
    errno = 0;
    return fail("openat2 still answers under the filter");
  }
  execvp(argv[1], argv + 1);
  return fail("cannot run the program");
}
