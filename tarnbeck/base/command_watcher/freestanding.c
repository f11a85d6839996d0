// The few C library calls the command watcher makes, as bare Linux system
// calls (x86-64), so that the watcher needs no C library at all. The C
// library's own start-up (CPU feature probes, each a trap on a virtual
// machine, and the relocations that depend on them) costs more than the
// watcher's whole work before it starts a command, and the watcher starts
// once per command. Only what the watcher uses is here, for one thread.
// C, not C++: the C library's headers declare these with exception
// specifications in C++, and the definitions must match them.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Called from watcher_start; its return value becomes the process exit status through _exit.
int watcher_main(int argc, char** argv);

// One errno for the whole process, as the watcher runs one thread; __errno_location makes the
// errno macro name this variable.
static int errno_value;

// Follows the x86-64 Linux system call convention: number in rax, arguments in rdi, rsi, rdx, r10,
// r8 and r9, result in rax. The instruction overwrites rcx and r11, and the memory clobber stops
// buffers the kernel reads or writes from being held in registers across it.
static long raw_syscall(long n, long a, long b, long c, long d, long e, long f) {
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

// The C library's way to answer: -1 with errno for a failure.
static long answer(long result) {
  // On failure the kernel returns -errno, a value in -4095..-1; anything else passes through as
  // the result. Example: -2 becomes errno 2 and a return of -1.
  if (result < 0 && result > -4096) {
    errno_value = (int)-result;
    return -1;
  }
  return result;
}

// Each macro widens its arguments to long and fills the unused argument registers with zero.
#define SYS0(n) answer(raw_syscall((n), 0, 0, 0, 0, 0, 0))
#define SYS1(n, a) answer(raw_syscall((n), (long)(a), 0, 0, 0, 0, 0))
#define SYS2(n, a, b) answer(raw_syscall((n), (long)(a), (long)(b), 0, 0, 0, 0))
#define SYS3(n, a, b, c) answer(raw_syscall((n), (long)(a), (long)(b), (long)(c), 0, 0, 0))
#define SYS4(n, a, b, c, d) answer(raw_syscall((n), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0))
#define SYS5(n, a, b, c, d, e) answer(raw_syscall((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0))

// The kernel's own sigaction record, which differs from the C library's.
struct kernel_sigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)(void);
  // A single 64-bit word, the kernel's signal set of kKernelSigsetSize bytes.
  unsigned long mask;
};

// The size of the kernel's signal set on x86-64; the rt_ signal calls reject any other size with
// EINVAL.
enum { kKernelSigsetSize = 8 };

// Defined here because no C library supplies it; watcher_start points it at the environment block.
char** environ;

int* __errno_location(void) { return &errno_value; }

void _exit(int status) {
  // exit_group does not return; the loop makes the function visibly never return, as the
  // declaration of _exit requires.
  for (;;) raw_syscall(SYS_exit_group, status, 0, 0, 0, 0, 0);
}

// Entry: the kernel leaves argc, then argv, then the environment on the stack.
__attribute__((noreturn, used)) void watcher_start(long* stack) {
  // Example: with argc 2 the stack holds 2, argv[0], argv[1], NULL, then the environment, so
  // environ starts at argv + 3.
  int argc = (int)stack[0];
  char** argv = (char**)(stack + 1);
  environ = argv + argc + 1;
  _exit(watcher_main(argc, argv));
}

// Zeroes rbp to end frame-pointer walks and passes the kernel's stack pointer as the argument. It
// aligns the stack to 16 bytes, as the ABI needs at a call; hlt faults if watcher_start ever
// returns.
__asm__(".text\n"
        ".global _start\n"
        "_start:\n"
        "  xor %rbp, %rbp\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call watcher_start\n"
        "  hlt\n");

// Each wrapper maps to one system call and reports failure as -1 with errno set.
ssize_t read(int fd, void* buf, size_t n) { return SYS3(SYS_read, fd, buf, n); }
ssize_t write(int fd, const void* buf, size_t n) { return SYS3(SYS_write, fd, buf, n); }
int close(int fd) { return (int)SYS1(SYS_close, fd); }
int close_range(unsigned int first, unsigned int last, int flags) {
  return (int)SYS3(SYS_close_range, first, last, flags);
}
int dup2(int from, int to) { return (int)SYS2(SYS_dup2, from, to); }
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  // The mode argument is read only when O_CREAT says the caller passed one.
  int mode = (flags & O_CREAT) != 0 ? va_arg(args, int) : 0;
  va_end(args);
  // open becomes openat relative to the current directory.
  return (int)SYS4(SYS_openat, AT_FDCWD, path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int mode = (flags & O_CREAT) != 0 ? va_arg(args, int) : 0;
  va_end(args);
  return (int)SYS4(SYS_openat, dir, path, flags, mode);
}
int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  // One long argument is read and passed to the kernel for every command.
  long value = va_arg(args, long);
  va_end(args);
  return (int)SYS3(SYS_fcntl, fd, command, value);
}
int prctl(int option, ...) {
  va_list args;
  va_start(args, option);
  long a = va_arg(args, long);
  long b = va_arg(args, long);
  long c = va_arg(args, long);
  long d = va_arg(args, long);
  va_end(args);
  return (int)SYS5(SYS_prctl, option, a, b, c, d);
}
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a = va_arg(args, long);
  long b = va_arg(args, long);
  long c = va_arg(args, long);
  long d = va_arg(args, long);
  long e = va_arg(args, long);
  long f = va_arg(args, long);
  va_end(args);
  return answer(raw_syscall(number, a, b, c, d, e, f));
}
int poll(struct pollfd* fds, nfds_t count, int timeout) { return (int)SYS3(SYS_poll, fds, count, timeout); }
pid_t getpid(void) { return (pid_t)SYS0(SYS_getpid); }
pid_t getpgid(pid_t pid) { return (pid_t)SYS1(SYS_getpgid, pid); }
int setpgid(pid_t pid, pid_t group) { return (int)SYS2(SYS_setpgid, pid, group); }
pid_t setsid(void) { return (pid_t)SYS0(SYS_setsid); }
int kill(pid_t pid, int sig) { return (int)SYS2(SYS_kill, pid, sig); }
// wait4 with no resource-usage record does the work of waitpid.
pid_t waitpid(pid_t pid, int* status, int options) { return (pid_t)SYS4(SYS_wait4, pid, status, options, 0); }
// A clone whose only flag is SIGCHLD acts as fork: a new process that signals its parent with
// SIGCHLD when it exits.
pid_t fork(void) { return (pid_t)SYS5(SYS_clone, SIGCHLD, 0, 0, 0, 0); }
int execve(const char* path, char* const argv[], char* const envp[]) {
  return (int)SYS3(SYS_execve, path, argv, envp);
}
int chdir(const char* path) { return (int)SYS1(SYS_chdir, path); }
// Not passed through answer: umask cannot fail and returns the previous mask.
mode_t umask(mode_t mask) { return (mode_t)raw_syscall(SYS_umask, mask, 0, 0, 0, 0, 0); }
int setrlimit(__rlimit_resource_t resource, const struct rlimit* value) {
  // prlimit64 on pid 0 sets the limit of the calling process and asks for no old value.
  return (int)SYS4(SYS_prlimit64, 0, resource, value, 0);
}
int clock_gettime(clockid_t clock, struct timespec* now) { return (int)SYS2(SYS_clock_gettime, clock, now); }
int usleep(useconds_t micros) {
  // Example: 1500000 microseconds becomes 1 second and 500000000 nanoseconds.
  struct timespec pause = {(time_t)(micros / 1000000), (long)(micros % 1000000) * 1000};
  // With no remaining-time record, an interrupted sleep returns -1 with EINTR and is not resumed.
  return (int)SYS2(SYS_nanosleep, &pause, 0);
}

int sigemptyset(sigset_t* set) {
  for (size_t i = 0; i < sizeof set->__val / sizeof set->__val[0]; ++i) set->__val[i] = 0;
  return 0;
}
int sigfillset(sigset_t* set) {
  for (size_t i = 0; i < sizeof set->__val / sizeof set->__val[0]; ++i) set->__val[i] = ~0UL;
  return 0;
}
int sigaddset(sigset_t* set, int sig) {
  // Signal numbers start at 1, so signal 1 is bit 0 of word 0 and signal 17 is bit 16 of word 0.
  set->__val[(sig - 1) / 64] |= 1UL << ((sig - 1) % 64);
  return 0;
}
int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  // The C library's larger set is passed, but the kernel reads only its first kKernelSigsetSize
  // bytes.
  return (int)SYS4(SYS_rt_sigprocmask, how, set, old, kKernelSigsetSize);
}
// Only ever asked for SIG_DFL or SIG_IGN, which need no return trampoline.
int sigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  (void)old;
  // Only the first word of the mask goes to the kernel, matching its 64-bit signal set.
  struct kernel_sigaction k = {action->sa_handler, (unsigned long)action->sa_flags, NULL, action->sa_mask.__val[0]};
  return (int)SYS4(SYS_rt_sigaction, sig, &k, 0, kKernelSigsetSize);
}
int signalfd(int fd, const sigset_t* mask, int flags) {
  return (int)SYS4(SYS_signalfd4, fd, mask, kKernelSigsetSize, flags);
}

// Plain byte loops; compilers may emit calls to these for struct copies and zeroing, so they must
// exist without a C library.
void* memcpy(void* to, const void* from, size_t n) {
  unsigned char* t = to;
  const unsigned char* f = from;
  for (size_t i = 0; i < n; ++i) t[i] = f[i];
  return to;
}
void* memset(void* to, int value, size_t n) {
  unsigned char* t = to;
  for (size_t i = 0; i < n; ++i) t[i] = (unsigned char)value;
  return to;
}
int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = a;
  const unsigned char* y = b;
  for (size_t i = 0; i < n; ++i) {
    // Bytes compare as unsigned, so 0x80 sorts above 0x7f.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
void* memchr(const void* s, int c, size_t n) {
  const unsigned char* p = s;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == (unsigned char)c) return (void*)(p + i);
  }
  return NULL;
}
size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}
int strcmp(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  // The difference is taken on unsigned bytes, with the same ordering as memcmp.
  return (unsigned char)*a - (unsigned char)*b;
}
char* strchr(const char* s, int c) {
  for (;; ++s) {
    // The match test comes before the end test, so strchr(s, '\0') returns a pointer to the
    // terminator.
    if (*s == (char)c) return (char*)s;
    if (*s == '\0') return NULL;
  }
}
char* strstr(const char* haystack, const char* needle) {
  size_t n = strlen(needle);
  for (; *haystack != '\0'; ++haystack) {
    if (memcmp(haystack, needle, n) == 0) return (char*)haystack;
  }
  // Reached with an empty needle only when the haystack is empty too, so an empty needle always
  // matches at the start of the haystack.
  return n == 0 ? (char*)haystack : NULL;
}
unsigned long long strtoull(const char* text, char** end, int base) {
  unsigned long long value = 0;
  const char* at = text;
  int overflow = 0;
  for (;; ++at) {
    // Only '0' to '9' count as digits; any other character maps to base and ends the scan, so
    // leading spaces and signs are not accepted. Text with no digits gives 0 with end set to text.
    int digit = *at >= '0' && *at <= '9' ? *at - '0' : base;
    if (digit >= base) break;
    // value * base + digit exceeds the maximum exactly when value > (max - digit) / base. The scan
    // goes on after an overflow so that end still lands past every digit.
    if (value > (~0ULL - (unsigned)digit) / (unsigned)base) overflow = 1;
    value = value * (unsigned)base + (unsigned)digit;
  }
  if (end != NULL) *end = (char*)at;
  // On overflow the result is the largest value, with errno set to ERANGE.
  if (overflow) {
    errno_value = ERANGE;
    return ~0ULL;
  }
  return value;
}
