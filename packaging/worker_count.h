// How many workers pack beside a game: the cores the machine leaves idle.
#ifndef SNAGPOST_PACKAGING_WORKER_COUNT_H_
#define SNAGPOST_PACKAGING_WORKER_COUNT_H_

#include <chrono>

#include "platform/platform.h"

namespace packaging {

// The idle cores between two samples of the machine's processor time, less
// one for the game's next burst, from 1 to most.
unsigned workers_for(unsigned most, const platform::CpuTimes& before, const platform::CpuTimes& after,
                     unsigned cores);

// Samples the machine over window and gives workers_for's count; most when
// the system does not tell.
unsigned idle_workers(unsigned most, std::chrono::milliseconds window = std::chrono::milliseconds(100));

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_WORKER_COUNT_H_
