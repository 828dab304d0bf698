// libruxo.so as the plug-in sees it: its name, its exports, and how it
// behaves when loaded.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "device/tcmuruxo/ruxo_entry.h"
#include "support/subprocess.h"

namespace {

// The build supplies the path as a string literal macro, so the tests load the library that was
// just built.
const char kLibrary[] = LIBRUXO_PATH;

TEST(SharedLibraryTest, ExportsExactlyTheSevenEntryPoints) {
  // -D with --defined-only lists the dynamic symbols the library itself provides and leaves out
  // those it imports.
  auto nm = ruxo::testing::RunProcess("/usr/bin/nm", {"-D", "--defined-only", kLibrary});
  ASSERT_EQ(nm.status, 0) << nm.err;
  std::set<std::string> names;
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    // The name is the last field of a line such as "0000 T GoInit". The set comparison below fails
    // on an extra export as well as on a missing one.
    names.insert(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (std::set<std::string>{"GoInit", "GoOpen", "GoClose", "GoPread2", "GoPwrite",
                                          "GoUnmap", "GoReadAhead"}))
      << nm.out;
}

TEST(SharedLibraryTest, SonameIsTheNameThePluginLoads) {
  auto dump = ruxo::testing::RunProcess("/usr/bin/objdump", {"-p", kLibrary});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // The newline belongs to the match: a versioned name such as libruxo.so.1 would not pass.
  EXPECT_NE(dump.out.find("SONAME               libruxo.so\n"), std::string::npos) << dump.out;
}

int CountThreads() {
  int n = 0;
  // The directory has one entry per thread, the caller included; "." and ".." are skipped.
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// In a child process (a fresh, single-threaded one): loading starts no
// thread, the entry points answer at once, and the library stays loaded.
int LoadInChild() {
  // Each step that fails returns its own code, from 10 to 16, because the parent learns only the
  // exit status.
  const int before = CountThreads();
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 10;
  if (CountThreads() != before) return 11;
  auto open = reinterpret_cast<GoInt (*)(GoString)>(dlsym(lib, "GoOpen"));
  auto close = reinterpret_cast<GoInt (*)(GoInt)>(dlsym(lib, "GoClose"));
  if (open == nullptr || close == nullptr) return 12;
  // Both texts are 7 characters long. In the first, 5 is a valid id with no device, giving -1; in
  // the second, "b" is not a number, giving -11.
  if (open(GoString{"a@5@b@1", 7}) != -1 || open(GoString{"a@b@c@d", 7}) != -11) return 13;
  if (close(5) != 0) return 14;
  if (CountThreads() != before) return 15;
  dlclose(lib);
  // RTLD_NOLOAD returns a handle only if the library is still in memory after the dlclose.
  if (dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD) == nullptr) return 16;  // not unloaded
  return 0;
}

TEST(SharedLibraryTest, LoadingStartsNoThreadAndNeverUnloads) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit keeps the child from running the exit handlers and flushing the buffers it copied from
  // the parent.
  if (pid == 0) _exit(LoadInChild());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
