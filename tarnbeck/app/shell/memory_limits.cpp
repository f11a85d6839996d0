#include "tarnbeck/app/shell/memory_limits.hpp"

#include <unistd.h>

#include <algorithm>

namespace tarnbeck::app::shell {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

unsigned share_of(std::uint64_t physical_bytes, unsigned divisor, unsigned floor_mib, unsigned ceiling_mib) {
  // Unknown memory gets the floor: a limit too low only reloads the page,
  // one too high can take the machine down.
  const std::uint64_t share = physical_bytes / kMiB / divisor;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(share, floor_mib, ceiling_mib));
}

}  // namespace

MemoryLimits memory_limits_for(std::uint64_t physical_bytes) {
  MemoryLimits limits;
  // An eighth of the machine for the page and its frames, between 1 and 3
  // GiB: the page alone takes about 300 MiB, and a limit below 1 GiB would end
  // ordinary sites shown in the preview.
  limits.web_mib = share_of(physical_bytes, 8, 1024, 3072);
  // The network process holds the frames' stored data (IndexedDB among it) in
  // memory; it needs about 60 MiB of its own.
  limits.network_mib = share_of(physical_bytes, 16, 512, 1536);
  limits.conservative = 0.35;
  limits.strict = 0.5;
  // Well below the limit itself: the engine looks only every poll, on a busy
  // machine later, and by then a frame that allocates as fast as it can (over
  // a gigabyte a second, measured) has grown on. A look costs a read of the
  // process's memory map summary, a fraction of a millisecond.
  limits.kill = 0.6;
  limits.poll_seconds = 0.1;
  return limits;
}

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace tarnbeck::app::shell
