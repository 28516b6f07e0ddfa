#pragma once

// Resident memory of this process as Linux reports it: the current size and
// the peak since the last reset, so that a test or a benchmark can measure
// what one stage adds at its peak whatever came before it.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kesmo {
namespace test {

/// Whether the resident size measures what the program allocates: not under
/// a sanitizer, whose allocator keeps freed memory and shadows all of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

/// A field of /proc/self/status in kilobytes (VmRSS, VmHWM), 0 when absent.
inline double statusKilobytes(const char* field)
{
  std::ifstream     status("/proc/self/status");
  std::string       line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return std::stod(line.substr(length + 1));
  return 0.0;
}

/// Bytes resident now.
inline double residentBytes() { return 1024.0 * statusKilobytes("VmRSS"); }

/// Bytes resident at the peak since the last resetPeakResident().
inline double peakResidentBytes() { return 1024.0 * statusKilobytes("VmHWM"); }

/// Starts a new peak from what is resident now, after handing the memory
/// the allocator keeps free back to the system (so that what came before
/// neither counts nor serves the next stage). False when the kernel does not
/// allow the reset (then the peak is the process's) or when the resident
/// size means nothing here (kResidentSizeIsMeaningful).
inline bool resetPeakResident()
{
  if (!kResidentSizeIsMeaningful) return false;
  malloc_trim(0);
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool done = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && done;
}

/// Runs `work` (returning a std::vector<double>) in a child process, a copy
/// of this one, so that no memory this process has freed and kept serves
/// it, and returns what work() added to the resident memory at its peak,
/// followed by the values it returned. Empty when the child could not run
/// or the peak cannot be measured here. work() must not rely on other
/// threads of this process; it may start its own.
template <typename Work>
std::vector<double> peakInFreshProcess(Work work)
{
  if (!kResidentSizeIsMeaningful) return {};
  int ends[2];
  if (pipe(ends) != 0) return {};
  const pid_t child = fork();
  if (child < 0)
  {
    close(ends[0]);
    close(ends[1]);
    return {};
  }
  if (child == 0)
  {
    close(ends[0]);
    std::vector<double> out(1, 0.0);
    if (resetPeakResident())
    {
      const double              before = residentBytes();
      const std::vector<double> values = work();
      out[0] = peakResidentBytes() - before;
      out.insert(out.end(), values.begin(), values.end());
    }
    else
      out.clear();
    const std::size_t bytes = out.size() * sizeof(double);
    const bool        written = write(ends[1], out.data(), bytes) == static_cast<ssize_t>(bytes);
    close(ends[1]);
    _exit(written ? 0 : 1);
  }
  close(ends[1]);
  std::vector<double> in;
  double              value = 0.0;
  while (read(ends[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) in.push_back(value);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return in;
}

} // namespace test
} // namespace kesmo
