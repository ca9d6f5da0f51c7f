// Pieces shared by the libFuzzer targets: a scratch directory of the process
// for the files the inputs are written to, fresh private roots, the check
// that turns a broken promise of the code under test into a finding, and
// blocking calls kept within reach of libFuzzer's -timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// A directory of this process under TMPDIR, made on first use and removed
// at a normal exit (a crashing run leaves it for a look).
const std::string& scratch_dir();

// Writes `size` bytes to `path` (created or truncated); aborts when the
// file cannot be written, since the run would then test nothing.
void write_file(const std::string& path, const uint8_t* data, size_t size);

// A new empty directory under the scratch directory, and its removal with
// everything in it (links are removed, not followed).
std::string make_private_root();
void remove_tree(const std::string& path);

// Lets libFuzzer's -timeout see a call that waits on something (an open()
// of a FIFO that waits for a writer). libFuzzer checks the time of an input
// from a SIGALRM handler every half time-out; without SA_RESTART that signal
// makes the waiting open() fail with EINTR, and the wait passes as a merely
// slow run. With it the call waits on, and the input is reported as a
// time-out. How long is too long is left to -timeout alone (a slow sanitized
// run on a busy machine is no finding). Call at the start of each input:
// libFuzzer installs its handler after LLVMFuzzerInitialize.
void keep_waits_visible_to_timeout();

// Reports `what` on standard error and aborts: libFuzzer keeps the input as
// a crash reproducer.
[[noreturn]] void fail(std::string_view what);

}  // namespace fuzz

// A promise of the code under test that the input broke.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) ::fuzz::fail(__FILE__ ":" + std::to_string(__LINE__) +        \
                                   ": check failed: " #condition);                 \
  } while (0)
