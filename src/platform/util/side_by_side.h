// Running many independent blocking jobs (file reads, hashes) on a few threads at once.
#pragma once

#include <cstddef>
#include <functional>

namespace tarv {

// Runs job(0) .. job(count - 1), each once, on this thread and on up to one thread per
// further core (three at most), started for the run, a helper for each `per_thread` jobs;
// returns when all are done. A run too small to pay for a thread runs here alone, and so
// does all of it when no thread can be started. The first exception a job throws is
// thrown here once every thread has stopped; the jobs not yet begun then never run.
void side_by_side(std::size_t count, std::size_t per_thread, const std::function<void(std::size_t)>& job);

}  // namespace tarv
