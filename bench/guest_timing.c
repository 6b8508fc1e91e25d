/* Timing inside the arm64 guest, for bench/trace_overhead_guest.sh.
 *   guest_timing brk COUNT        a bare ptrace breakpoint round trip: a child
 *                                 runs COUNT BRK #0, the parent moves each on
 *                                 (read the registers, PC + 4, write them,
 *                                 resume), as little as a watcher can do
 *   guest_timing run COMMAND...   runs a command and times it
 * Prints "elapsed_us N" on its last line. */
#define _GNU_SOURCE
#include <elf.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static int breakpoints(long count) {
    const pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        raise(SIGSTOP);
        for (long i = 0; i < count; ++i) __asm__ __volatile__("brk #0" ::: "memory");
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0); /* the SIGSTOP */
    ptrace(PTRACE_CONT, child, NULL, NULL);
    const long long start = now_us();
    for (;;) {
        if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) break;
        struct user_regs_struct registers;
        struct iovec vector = {&registers, sizeof registers};
        ptrace(PTRACE_GETREGSET, child, (void*)NT_PRSTATUS, &vector);
        registers.pc += 4;
        ptrace(PTRACE_SETREGSET, child, (void*)NT_PRSTATUS, &vector);
        ptrace(PTRACE_CONT, child, NULL, NULL);
    }
    printf("elapsed_us %lld\n", now_us() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

static int run(char** command) {
    const long long start = now_us();
    const pid_t child = fork();
    if (child == 0) {
        execvp(command[0], command);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("elapsed_us %lld\n", now_us() - start);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "brk") == 0) return breakpoints(strtol(argv[2], NULL, 10));
    if (argc >= 3 && strcmp(argv[1], "run") == 0) return run(argv + 2);
    fprintf(stderr, "usage: guest_timing brk COUNT | run COMMAND...\n");
    return 2;
}
