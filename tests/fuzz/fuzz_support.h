// Pieces shared by the libFuzzer targets: a scratch directory of the process
// for the files the inputs are written to, fresh private roots, and the check
// that turns a broken promise of the code under test into a finding.
#pragma once

#include <chrono>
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

// Fails the run when `call` took longer than a reader of a few small files
// ever needs: it waited on something (a FIFO, a device). libFuzzer's own
// -timeout misses such waits, since its periodic alarm interrupts a blocking
// open(), which then fails, and the run ends as a merely slow one.
struct Stopwatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  void check(std::string_view call, std::chrono::seconds limit = std::chrono::seconds(2)) const;
};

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
