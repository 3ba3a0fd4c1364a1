// Waking the pool library's idle workers ahead of the work they will be
// handed (platform/parallel.hpp runs that work).
#pragma once

namespace quarvel::platform {

// Has the library's idle workers wake and look for work, without waiting
// for them. A worker that has gone to sleep takes longer to come back than
// a load's parallel steps take to run, and the first step paid that wake;
// a caller that reaches its first parallel step only after a stretch of
// its own (a load reads its leading fields first) calls this at its start,
// so that the workers wake beside that stretch. Never throws; does nothing
// where the library runs on the calling thread alone.
void wake_library_threads() noexcept;

}  // namespace quarvel::platform
