// A text dump of the stack of every thread of the process. Each thread
// listed in /proc/self/task is asked with a real-time signal to record its
// own backtrace into a preallocated slot; the frames are symbolised
// afterwards, outside the signal handler. A thread that does not answer in
// time (it blocks the signal, or is stopped) is shown as such.
#pragma once

#include <chrono>
#include <string>

namespace ruxo::tcmuruxo {

std::string DumpAllThreadStacks(std::chrono::milliseconds answer_timeout = std::chrono::milliseconds(200));

}  // namespace ruxo::tcmuruxo
