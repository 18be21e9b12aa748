/*
 * Weighs a requested size in bytes against the memory the system reports, so that an oversized
 * request fails before its vector is allocated.
 */
#include "r_vectors.h"
#include "messages.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace pelmora {

double available_memory() {
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        // Stays negative when no line matches, which sends control on to the page counts below.
        double kib = -1;
        while (std::fgets(line, sizeof line, meminfo))
            if (std::sscanf(line, "MemAvailable: %lf kB", &kib) == 1) break;
        std::fclose(meminfo);
        if (kib >= 0) return kib * 1024.0;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) return static_cast<double>(pages) * page_size;
    // With no figure to go by, infinity lets every finite request pass the check.
    return std::numeric_limits<double>::infinity();
}

void check_allocation(double bytes) {
    // Small vectors are left to R: reading the system's figures costs more
    // than they do.
    if (bytes < 256.0 * 1024 * 1024) return;
    if (bytes > available_memory())
        fail_with(failure::no_memory, bytes / (1024.0 * 1024.0 * 1024.0));
}

}  // namespace pelmora
