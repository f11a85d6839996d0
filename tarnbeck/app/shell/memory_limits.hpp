#pragma once

// The memory the engine's processes may take before the engine ends them. By
// default it never ends one: a framed site that allocates without end takes
// the machine's memory with it. The window's page needs a few hundred
// megabytes; the rest of a limit is room for what the preview shows.

#include <cstdint>

namespace tarnbeck::app::shell {

struct MemoryLimits {
  // Limits in MiB, for one web process and for the network process.
  unsigned web_mib = 0;
  unsigned network_mib = 0;
  // Fractions of the limit: past `conservative` and `strict` the engine frees
  // its caches, harder at the second; past `kill` it ends the process.
  double conservative = 0;
  double strict = 0;
  double kill = 0;
  // How often the engine looks, in seconds. A frame can allocate gigabytes a
  // second, so this bounds by how much a process can pass its kill mark.
  double poll_seconds = 0;
};

// The limits for a machine with `physical_bytes` of memory.
MemoryLimits memory_limits_for(std::uint64_t physical_bytes);

// The physical memory of this machine, in bytes; 0 when unknown.
std::uint64_t physical_memory_bytes();

}  // namespace tarnbeck::app::shell
