// korbel: the operator's program for block map files and record indexes.
#include <csignal>

#include "korbel/korbel.h"
#include "korbel/run_log.h"

int main(int argc, char** argv) {
  // A closed reader of a report must not turn the run into a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return ruxo::korbel::Main(argc, argv, ruxo::korbel::kRunLogDir);
}
