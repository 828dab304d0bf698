#include "device/tcmuruxo/thread_dump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logger.h"

namespace ruxo::tcmuruxo {

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kSlotCount = 1024;  // threads asked at once; more go in batches

// A slot's state word holds the thread id above the state, so a late answer
// can never fill a slot that has since been handed to another thread.
enum SlotState : uint64_t { kIdle = 0, kPending = 1, kWriting = 2, kDone = 3 };

uint64_t Word(pid_t tid, SlotState state) { return (static_cast<uint64_t>(tid) << 2) | state; }

struct Slot {
  std::atomic<uint64_t> word{kIdle};
  void* frames[kMaxFrames];
  int depth = 0;
};

// Static storage, trivially destroyed: a handler may run at any time.
Slot g_slots[kSlotCount];

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void RecordBacktrace(int) {
  const int saved_errno = errno;
  const pid_t self = CurrentTid();
  for (Slot& slot : g_slots) {
    uint64_t expected = Word(self, kPending);
    if (slot.word.load(std::memory_order_relaxed) == expected &&
        slot.word.compare_exchange_strong(expected, Word(self, kWriting))) {
      slot.depth = ::backtrace(slot.frames, kMaxFrames);
      slot.word.store(Word(self, kDone), std::memory_order_release);
      break;
    }
  }
  errno = saved_errno;
}

int DumpSignal() { return SIGRTMIN + 4; }

void InstallHandler() {
  // backtrace() loads the unwinder on first use; do that here, not in a
  // signal handler.
  void* warm[2];
  (void)::backtrace(warm, 2);
  struct sigaction action {};
  action.sa_handler = RecordBacktrace;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(DumpSignal(), &action, nullptr);
}

std::vector<pid_t> ListThreads() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(dir);
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// "binary(mangled+0x1f) [0x...]" with the mangled name made readable.
std::string Demangled(const char* symbol) {
  std::string text = symbol;
  size_t open = text.find('(');
  size_t plus = text.find('+', open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && readable != nullptr) text.replace(open + 1, mangled.size(), readable);
  std::free(readable);
  return text;
}

void AppendFrames(std::string& out, void* const* frames, int depth) {
  char** symbols = ::backtrace_symbols(frames, depth);
  for (int i = 0; i < depth; ++i) {
    out += "    ";
    if (symbols != nullptr) {
      out += Demangled(symbols[i]);
    } else {
      out += StringPrintf("%p", frames[i]);
    }
    out += '\n';
  }
  std::free(symbols);
}

// Asks the threads of one batch, waits for their answers until the deadline
// and appends their stacks.
void DumpBatch(const std::vector<pid_t>& tids, std::chrono::milliseconds timeout, std::string& out) {
  const pid_t pid = ::getpid();
  std::vector<bool> asked(tids.size(), false);
  for (size_t i = 0; i < tids.size(); ++i) {
    g_slots[i].word.store(Word(tids[i], kPending), std::memory_order_release);
    asked[i] = ::syscall(SYS_tgkill, pid, tids[i], DumpSignal()) == 0;
    if (!asked[i]) g_slots[i].word.store(kIdle);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t i = 0; i < tids.size(); ++i) {
    Slot& slot = g_slots[i];
    out += StringPrintf("thread %d [%s]:\n", tids[i], ThreadName(tids[i]).c_str());
    if (!asked[i]) {
      out += "    (exited before it could be asked)\n\n";
      continue;
    }
    while (slot.word.load(std::memory_order_acquire) != Word(tids[i], kDone) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    uint64_t expected = Word(tids[i], kPending);
    if (slot.word.compare_exchange_strong(expected, kIdle)) {
      out += StringPrintf("    (did not answer within %lld ms)\n\n",
                          static_cast<long long>(timeout.count()));
      continue;
    }
    // Answered, or still writing its frames: that finishes at once.
    while (slot.word.load(std::memory_order_acquire) != Word(tids[i], kDone)) {
      std::this_thread::yield();
    }
    AppendFrames(out, slot.frames, slot.depth);
    out += '\n';
    slot.word.store(kIdle, std::memory_order_release);
  }
}

}  // namespace

std::string DumpAllThreadStacks(std::chrono::milliseconds answer_timeout) {
  // One dump at a time: the slots are shared.
  static auto* dump_mutex = new std::mutex;
  static std::once_flag installed;
  std::call_once(installed, InstallHandler);
  std::lock_guard<std::mutex> lock(*dump_mutex);

  std::vector<pid_t> tids = ListThreads();
  std::string out = StringPrintf("%zu threads of process %d\n\n", tids.size(), ::getpid());
  for (size_t start = 0; start < tids.size(); start += kSlotCount) {
    size_t end = std::min(tids.size(), start + kSlotCount);
    DumpBatch(std::vector<pid_t>(tids.begin() + static_cast<std::ptrdiff_t>(start),
                                 tids.begin() + static_cast<std::ptrdiff_t>(end)),
              answer_timeout, out);
  }
  return out;
}

}  // namespace ruxo::tcmuruxo
