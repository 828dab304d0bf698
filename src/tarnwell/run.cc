/*
 * Carries one command from its arguments to an exit status. Run prints the date, answers --help
 * and --version, reads and checks the settings, then calls Copy, which opens the input before the
 * output and, for each pass, picks the offsets, seeks and lets a pass function move the data.
 * OpenFiles brings what opening found out to that loop. A failing step returns a RunError, which
 * travels up unprinted until Run writes its message and returns its status.
 */
#include "tarnwell/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/fileio.h"
#include "tarnwell/args.h"
#include "tarnwell/checks.h"
#include "tarnwell/copy_pass.h"
#include "tarnwell/help.h"
#include "tarnwell/limbs.h"

namespace ruxo::tarnwell {

namespace {

// Declared apart from the definition because GCC takes this attribute on a declaration; it makes
// the compiler check the arguments against the format.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Sprintf(const char* fmt, ...) {
  // Longer results are cut to 511 characters, so file names are joined as strings instead of
  // passing through here.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Standard output is flushed line by line: its lines and those of standard
// error must come out in the order they were written.
void Out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}
void Err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Room left for random offsets: size - (records x bs + 1) - (skip x bs + 1).
// The bound is that difference modulo 2^64; `negative` is exact.
struct Room {
  bool negative = true;
  Limbs bound{};
};

Room ComputeRoom(uint64_t size, uint64_t records, uint64_t skip, uint64_t block_size) {
  uint64_t count_span, skip_span;
  // A span that does not fit counts as no room: the default Room is negative with a bound of 0.
  if (!SpanFits(records, block_size, &count_span) || !SpanFits(skip, block_size, &skip_span)) {
    return {};
  }
  Room room;
  // Compared as plain integers, because the wrapped bound alone cannot tell a very large room from
  // a negative one.
  room.negative = count_span + skip_span > size;  // both spans are below 2^63
  room.bound = ToLimbs(size);
  subcomponents(room.bound, ToLimbs(count_span));
  subcomponents(room.bound, ToLimbs(skip_span));
  return room;
}

// A pass's start in bytes: with iterations a random draw below the room,
// plus records x bs + 1, rounded down to a whole block.
uint64_t PassOffset(Prng& prng, bool draw, const Room& room, uint64_t records,
                    uint64_t block_size) {
  uint64_t value = draw ? FromLimbs(DrawBelow(prng, room.bound)) : 0;
  // With 512-byte blocks, 2 records and a draw of 1000, the value is 1000 + 1025 = 2025, which
  // rounds down to 1536; without a draw, 1025 gives 1024.
  value += records * block_size + 1;
  return value / block_size * block_size;
}

void ReportOffsets(const Settings& s, uint32_t pass, bool skip_applies, uint64_t skip,
                   bool seek_applies, uint64_t seek) {
  if (!skip_applies && !seek_applies) return;
  const char* what = skip_applies && seek_applies ? "skip and seek" : skip_applies ? "skip" : "seek";
  if (s.iterations_given) {
    Err(Sprintf("\nRunning iteration %u with %s (in bytes) as follows:\n", pass, what));
  } else {
    Err(Sprintf("\nRunning with %s (in bytes) as follows:\n", what));
  }
  if (skip_applies) Err(Sprintf("skip: %lld\n", static_cast<long long>(skip)));
  if (seek_applies) Err(Sprintf("seek: %lld\n", static_cast<long long>(seek)));
}

Result<uint64_t> SizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::New("fstat");
  return static_cast<uint64_t>(st.st_size);
}

// The open files of a run and what their sizes allow.
struct OpenFiles {
  // `in` and `out` hold the descriptors and `io` repeats their numbers for the pass functions.
  // `in` stays unset for a generated input, which is how Copy chooses the pass function.
  UniqueFd in;
  UniqueFd out;
  Endpoints io;
  uint64_t max_records = 0;  // full input blocks per pass
  bool skip_applies = false;
  bool seek_applies = false;
  Room in_room;
  Room out_room;
};

RunError OpenInput(const Settings& s, OpenFiles* f) {
  f->max_records = s.max_records;
  // A generated input has no file to open or measure: the count is its limit and no skip applies.
  if (s.input_kind() != InputKind::kFile) return {};
  f->skip_applies = s.count_given;
  const std::string& name = f->io.in_name;
  const uint64_t ibs = s.input_blocksize;
  auto fd = OpenFile(name, O_RDONLY | (s.r_dio ? O_DIRECT : 0));
  if (!fd.ok()) return {kStatusOpen, "error opening '" + name + "': "};
  f->in = std::move(fd.value);
  f->io.in_fd = f->in.get();
  auto size = SizeOf(f->in.get());
  if (!size.ok()) return {kStatusSize, "error getting the size of '" + name + "': "};
  if (!s.count_given) {
    // Without a count the file's full blocks are the limit: 1300 bytes in blocks of 512 give 2.
    f->max_records = size.value / ibs;
    return {};
  }
  f->in_room = ComputeRoom(size.value, s.max_records, s.skip_records, ibs);
  if (s.skip_records != 0 && f->in_room.negative) {
    return {kStatusTooSmall,
            "errorA: the input file size is too small for the specified count, blocksize and "
            "skip values\n"};
  }
  // Without a skip the room is not consulted, so a file of exactly count x ibs bytes passes, such
  // as 1024 bytes for two blocks of 512.
  if (s.skip_records == 0 && size.value < s.max_records * ibs) {
    return {kStatusTooSmall,
            "error: the input file size is too small for the specified count, blocksize and "
            "skip values\n"};
  }
  return {};
}

RunError OpenOutput(const Settings& s, OpenFiles* f) {
  const std::string& name = f->io.out_name;
  bool existed = false;
  // This error remains when no branch below opens the file, as with notrunc and an output that
  // does not exist.
  Result<UniqueFd> fd = Error::New("not opened");
  const int direct = s.w_dio ? O_DIRECT : 0;
  if (s.output_is_null()) {
    fd = OpenFile("/dev/null", O_WRONLY);
  } else {
    struct stat st {};
    // Must come before the open, since O_CREAT would make a missing file look like an existing
    // one.
    existed = ::stat(name.c_str(), &st) == 0;
    if (!s.notrunc) {
      fd = OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC | direct, 0600);
      existed = false;
    } else if (existed) {
      fd = OpenFile(name, O_WRONLY | direct);
    }
  }
  Out("Please be patient...\n");
  if (!fd.ok()) return {kStatusOpen, "error opening '" + name + "': "};
  f->out = std::move(fd.value);
  f->io.out_fd = f->out.get();
  // Only an existing file that keeps its contents gets a seek; Copy does not move the position of
  // any other output.
  f->seek_applies = existed && s.notrunc;
  if (!f->seek_applies) return {};
  auto size = SizeOf(f->out.get());
  if (!size.ok()) return {kStatusSize, "error getting the size of '" + name + "': "};
  // OpenInput has already set max_records, so the input must be opened first.
  f->out_room = ComputeRoom(size.value, f->max_records, s.seek_records, s.output_blocksize);
  if (f->out_room.negative) {
    return {kStatusTooSmall,
            "error: the output file size is too small for the specified count, blocksize and "
            "seek values\n"};
  }
  return {};
}

// Both file names must be set, because the optionals are dereferenced without a test.
RunError Copy(const Settings& s, Prng& prng, Totals* totals) {
  OpenFiles f;
  f.io.in_name = *s.input_file;
  f.io.out_name = *s.output_file;
  if (RunError e = OpenInput(s, &f); !e.ok()) return e;
  if (RunError e = OpenOutput(s, &f); !e.ok()) return e;

  const uint64_t ibs = s.input_blocksize;
  const uint64_t obs = s.output_blocksize;
  Buffers buffers;
  // Without the iterations option there is one pass, and its offsets come from skip and seek with
  // no random draw.
  const uint32_t passes = s.iterations_given ? s.num_iterations : 1;
  for (uint32_t pass = 1; pass <= passes; ++pass) {
    // Each pass draws its offsets as it starts.
    uint64_t skip =
        f.skip_applies ? PassOffset(prng, s.iterations_given, f.in_room, s.skip_records, ibs) : 0;
    uint64_t seek =
        f.seek_applies ? PassOffset(prng, s.iterations_given, f.out_room, s.seek_records, obs)
                       : 0;
    if (s.verboseflag != 0) ReportOffsets(s, pass, f.skip_applies, skip, f.seek_applies, seek);
    if (f.skip_applies && ::lseek(f.in.get(), static_cast<off_t>(skip), SEEK_SET) < 0) {
      return {kStatusOpen, "error reading '" + f.io.in_name + "': "};
    }
    if (f.seek_applies && ::lseek(f.out.get(), static_cast<off_t>(seek), SEEK_SET) < 0) {
      return {kStatusOpen, "error writing to '" + f.io.out_name + "': "};
    }
    if (!buffers.ready) {
      if (RunError e = AllocateBuffers(s, &buffers, prng); !e.ok()) return e;
    }
    RunError e = f.in.valid() ? CopyFilePass(s, f.max_records, f.io, buffers, totals)
                              : CopyGeneratedPass(s, f.max_records, f.io, buffers, prng, totals);
    if (!e.ok()) return e;
  }
  return {};
}

}  // namespace

int Run(int argc, char** argv) {
  const time_t start = std::time(nullptr);
  char date[64] = {};
  ::ctime_r(&start, date);
  Out(std::string("Today's date and time: ") + date + "\n");
  // The process id is the seed, so another run normally draws a different sequence.
  Prng prng(static_cast<uint64_t>(::getpid()));
  const std::string program_name = argc > 0 ? argv[0] : "tarnwell";

  // Both options are recognized here only as the first argument, and before scanargs sees the
  // command line.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    Out(HelpText(program_name));
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    Err(VersionLine(program_name));
    return 0;
  }

  Settings s;
  if (Error err = scanargs(argc, argv, &s)) {
    Err(err.message() + TryHelpLine(program_name));
    return kStatusArguments;
  }
  if (RunError e = CheckSettings(s); !e.ok()) {
    // Only an argument error gets the pointer to --help; the other statuses print their message
    // alone.
    Err(e.message + (e.status == kStatusArguments ? TryHelpLine(program_name) : ""));
    return e.status;
  }
  if (s.verboseflag != 0) {
    Err("For this run, the input file is " + *s.input_file + " and the output file is " +
        *s.output_file + "\n");
  }

  Totals totals;
  if (RunError e = Copy(s, prng, &totals); !e.ok()) {
    Err(e.message);
    return e.status;
  }
  Err(Sprintf("%llu+%llu records in\n%llu+%llu records out\n",
              static_cast<unsigned long long>(totals.r_full_total),
              static_cast<unsigned long long>(totals.r_partial_total),
              static_cast<unsigned long long>(totals.w_full_total),
              static_cast<unsigned long long>(totals.w_partial_total)));
  // time() counts whole seconds, so the fraction shown is zero; the span includes argument
  // handling and opening as well as the copy.
  Out(Sprintf("Elapsed time = %f seconds.\n", static_cast<double>(std::time(nullptr) - start)));
  return 0;
}

}  // namespace ruxo::tarnwell
