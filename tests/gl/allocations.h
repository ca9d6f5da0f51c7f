// A replacement of the global operator new for the GL test binaries: it
// counts the calls (frames must make none) and fails one when told to, as
// when memory runs out (std::bad_alloc, or nullptr for the nothrow forms).
// Both count the calling thread's calls alone: other threads (the GL
// driver's, GStreamer's) are left alone.
#pragma once

// How many times this thread has called the global operator new (what the
// GL driver allocates in C does not count).
long cpp_allocations();

// Makes this thread's call of operator new `skip` calls from now (0: the
// next one) fail; a negative `skip` disarms it.
void fail_allocation(long skip);
