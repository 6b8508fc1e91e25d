/* Run in the arm64 guest: sets FPCR.FZ, gives the processor to the kernel
 * for a while (a sleep: the thread is switched out and its FPCR saved and
 * restored), then reads FPCR back and flushes a denormal. Exit 0 where the
 * kernel kept FZ and it took effect; FPCR is put back as found. */
#include <stdint.h>
#include <stdio.h>
#include <time.h>

static uint64_t read_fpcr(void) {
    uint64_t value;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(value) : : "memory");
    return value;
}

static void write_fpcr(uint64_t value) { __asm__ __volatile__("msr fpcr, %0" : : "r"(value) : "memory"); }

int main(void) {
    const uint64_t fz = UINT64_C(1) << 24;
    const uint64_t found = read_fpcr();
    write_fpcr(found | fz);
    const struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, NULL);
    const uint64_t kept = read_fpcr();
    volatile double smallest_normal = 2.2250738585072014e-308;
    volatile double halved = smallest_normal / 2.0; /* stored before FPCR is put back */
    write_fpcr(found);
    printf("FPCR 0x%08llx at start, 0x%08llx after setting FZ and a sleep; 2^-1022 / 2 = %a\n",
           (unsigned long long)found, (unsigned long long)kept, halved);
    if (!(kept & fz)) {
        printf("FZ was lost\n");
        return 1;
    }
    if (halved != 0.0) {
        printf("FZ is set but the denormal result was kept\n");
        return 1;
    }
    return 0;
}
