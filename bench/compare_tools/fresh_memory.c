/* What fresh memory costs on this machine, for the notes of bench/compare:
 * the milliseconds to obtain, fill and give back N KiB that the process has
 * not touched before (a new mapping, as the C library makes for large
 * blocks), once page by page as a program's writes reach the pages and once
 * with the pages asked for in one step (MADV_POPULATE_WRITE). Prints
 * "touch=MS populate=MS" for the median of 21 rounds. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int Compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static double Round(size_t n, int populate) {
    double start = Now();
    char* p = mmap(NULL, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -1;
    if (populate) madvise(p, n, MADV_POPULATE_WRITE);
    memset(p, 1, n);
    munmap(p, n);
    return (Now() - start) * 1e3;
}

int main(int argc, char** argv) {
    size_t kib = argc > 1 ? (size_t)atol(argv[1]) : 606;
    double touch[21], populate[21];
    for (int i = 0; i < 21; ++i) {
        touch[i] = Round(kib * 1024, 0);
        populate[i] = Round(kib * 1024, 1);
    }
    qsort(touch, 21, sizeof(double), Compare);
    qsort(populate, 21, sizeof(double), Compare);
    printf("touch=%.3f populate=%.3f\n", touch[10], populate[10]);
    return 0;
}
