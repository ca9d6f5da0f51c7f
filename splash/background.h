// Start-up work that runs on a thread of its own beside the main thread's.
// Signals stay with the main thread, whose loop runs their actions.
#pragma once

#include <thread>

// Starts `work` on a new thread with every signal blocked.
std::thread background_thread(void (*work)());
