#pragma once
// How the process gives memory back to the system. The server's requests
// come in bursts of large, short-lived buffers (a big page of records, an
// upload's rows, a workbook's tables); left to glibc's defaults, the heap
// would grow to the largest burst, spread over one arena per thread, and
// keep that size for the life of the process.
namespace crm {

// At start, before any thread: buffers from 256 KiB up are mapped apart and
// unmapped as soon as they are freed, and two heap arenas serve all threads.
void TuneHeapForBursts();

// Hands the heap's free pages back to the system (after an import, say).
void ReturnFreedMemory();

// Calls ReturnFreedMemory when it goes out of scope; declared first in a
// function, it runs after everything else the function held is freed.
class ReturnFreedMemoryOnExit {
 public:
  ReturnFreedMemoryOnExit() = default;
  ReturnFreedMemoryOnExit(const ReturnFreedMemoryOnExit&) = delete;
  ReturnFreedMemoryOnExit& operator=(const ReturnFreedMemoryOnExit&) = delete;
  ~ReturnFreedMemoryOnExit() { ReturnFreedMemory(); }
};

}  // namespace crm
