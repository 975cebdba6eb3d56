// Switches and counters of the in-memory console the micro-benchmark links
// in place of the real one.
#pragma once

namespace benchConsole {

// When true every keyboard poll finds a key, so the figure jumps each time
// it lands and the run goes on for a good while between hits.
extern bool keyAlwaysWaiting;

// Bytes and flushes handed to the "terminal" so far.
extern long long bytesFlushed;
extern long long flushes;

}  // namespace benchConsole
