#pragma once

// The model's commands run as the user's own processes, children of this one,
// which holds the model API key and the vault's keys in memory. As long as
// the process is dumpable, any of them can read /proc/<parent>/environ and
// /proc/<parent>/mem. Marking it non-dumpable at start closes both (and core
// dumps, which would write the same secrets to disk). Children that exec are
// dumpable again, as they should be: they hold nothing of ours.

namespace tarnbeck::app::shell {

// Throws tarnbeck::Error when the kernel refuses.
void forbid_memory_reads();

}  // namespace tarnbeck::app::shell
