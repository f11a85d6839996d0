/*
 * Marks the process non-dumpable through prctl, and turns a refusal into an Error that carries
 * errno.
 */
#include "tarnbeck/app/shell/process_hardening.hpp"

#include <sys/prctl.h>

#include <cerrno>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::shell {

void forbid_memory_reads() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw Error::from_os("prctl(PR_SET_DUMPABLE)", errno);
}

}  // namespace tarnbeck::app::shell
