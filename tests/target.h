// SPDX-License-Identifier: MIT
// What the process tests know of the platform that runs record-demo.
//
// Usually the tests run where record-demo runs, built for the same
// platform, and learn all of it from themselves.  A target whose programs
// run here only through a runner of their own (a WebAssembly module under
// Node) is tested by a harness built for this machine instead, and the
// build hands that harness the target's facts, in the header that
// RECORD_DEMO_TARGET_FACTS names, never the harness's own:
//   RECORD_DEMO_EMULATOR                    how this machine runs the
//                                           target's programs (read by
//                                           process_posix.cpp)
//   RECORD_DEMO_TARGET_POINTER_BYTES        the width of an address
//   RECORD_DEMO_TARGET_WHY_STACK_STAYS      why every run's stack is at
//                                           one place, if it is
//   RECORD_DEMO_TARGET_WHY_ARGUMENTS_OFF_STACK  why arguments do not move
//                                           the records, if they do not
//   RECORD_DEMO_RUNNER_WHY_NO_CLOSED_STDOUT why a closed standard output
//                                           cannot be made, if it cannot
//   RECORD_DEMO_RUNNER_WHY_NO_DEATH_BY_SIGNAL  why a broken pipe or a
//                                           file-size limit cannot end the
//                                           program by a signal, if not

#ifndef RECORD_DEMO_TESTS_TARGET_H
#define RECORD_DEMO_TESTS_TARGET_H

#include <cstddef>
#include <cstdint>

#ifdef RECORD_DEMO_TARGET_FACTS
#include RECORD_DEMO_TARGET_FACTS
#endif

namespace target {

#ifdef RECORD_DEMO_TARGET_POINTER_BYTES
constexpr std::size_t pointer_bytes = RECORD_DEMO_TARGET_POINTER_BYTES;
#else
constexpr std::size_t pointer_bytes = sizeof(std::uintptr_t);
#endif

// A reason, or nullptr where the fact is not given.
#ifdef RECORD_DEMO_TARGET_WHY_STACK_STAYS
constexpr const char *why_stack_stays = RECORD_DEMO_TARGET_WHY_STACK_STAYS;
#else
constexpr const char *why_stack_stays = nullptr;
#endif
#ifdef RECORD_DEMO_TARGET_WHY_ARGUMENTS_OFF_STACK
constexpr const char *why_arguments_off_stack =
    RECORD_DEMO_TARGET_WHY_ARGUMENTS_OFF_STACK;
#else
constexpr const char *why_arguments_off_stack = nullptr;
#endif
#ifdef RECORD_DEMO_RUNNER_WHY_NO_CLOSED_STDOUT
constexpr const char *why_no_closed_stdout =
    RECORD_DEMO_RUNNER_WHY_NO_CLOSED_STDOUT;
#else
constexpr const char *why_no_closed_stdout = nullptr;
#endif
#ifdef RECORD_DEMO_RUNNER_WHY_NO_DEATH_BY_SIGNAL
constexpr const char *why_no_death_by_signal =
    RECORD_DEMO_RUNNER_WHY_NO_DEATH_BY_SIGNAL;
#else
constexpr const char *why_no_death_by_signal = nullptr;
#endif

} // namespace target

#endif
