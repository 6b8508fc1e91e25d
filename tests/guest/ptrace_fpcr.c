/* Run in the arm64 guest: a child asks to be traced, writes FPCR (FZ and
 * rounding towards plus infinity) and stops at BRK #0; the parent, its
 * tracer, must find the child stopped by SIGTRAP at the BRK (NT_PRSTATUS's
 * pc) and read the child's FPCR through NT_PRFPREG. Exit 0 where all holds. */
#include <asm/ptrace.h>
#include <elf.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
    const uint64_t written = (UINT64_C(1) << 24) | (UINT64_C(1) << 22); /* FZ, RMode 01 */
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(3);
        __asm__ __volatile__("msr fpcr, %0\n\tbrk #0" : : "r"(written) : "memory");
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
        printf("the child did not stop with SIGTRAP (wait status 0x%x)\n", status);
        return 1;
    }
    struct user_pt_regs regs;
    struct user_fpsimd_state fp;
    struct iovec regs_io = {&regs, sizeof regs}, fp_io = {&fp, sizeof fp};
    if (ptrace(PTRACE_GETREGSET, child, (void*)(uintptr_t)NT_PRSTATUS, &regs_io) != 0 ||
        ptrace(PTRACE_GETREGSET, child, (void*)(uintptr_t)NT_PRFPREG, &fp_io) != 0) {
        perror("PTRACE_GETREGSET");
        kill(child, SIGKILL);
        return 1;
    }
    const long word = ptrace(PTRACE_PEEKTEXT, child, (void*)regs.pc, NULL);
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    printf("child stopped at pc 0x%llx on 0x%08x; its FPCR 0x%08x (it wrote 0x%08llx)\n",
           (unsigned long long)regs.pc, (unsigned)(word & 0xFFFFFFFF), fp.fpcr, (unsigned long long)written);
    if ((word & 0xFFFFFFFF) != 0xD4200000) {
        printf("pc is not at the BRK\n");
        return 1;
    }
    if ((fp.fpcr & 0x01C00000) != written) {
        printf("NT_PRFPREG gave another FPCR\n");
        return 1;
    }
    return 0;
}
