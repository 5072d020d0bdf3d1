/*
 * Sets two glibc malloc options and trims its heap on request.
 */
#include "util/heap.hpp"

#include <malloc.h>

namespace crm {

void TuneHeapForBursts() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 2);
}

void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace crm
