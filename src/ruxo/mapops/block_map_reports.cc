/*
 * Runs each report as a loop over a block map reader that stops at the first result that is not a
 * record, be it the end of the file or a failure. The reports differ in when they write.
 * PrintBlockmap writes a line as soon as its record is decoded, PrintObjects holds all paths back
 * until the last map has ended, and PrintDupes counts first and then reports even after a failure.
 */
#include "ruxo/mapops/block_map_reports.h"

#include <algorithm>
#include <cinttypes>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ruxo/mapops/block_map_reader.h"
#include "ruxo/mapops/block_map_stats.h"
#include "ruxo/mapops/report_output.h"

namespace ruxo::blockmap {

namespace {

std::string ObjectPath(const ObjectInfo& o) { return o.object_dir + "/" + o.object_id.String(); }

// Base 2, most significant digit first, "0" when no position is used.
void AppendBinary(std::string& line, const BitSet& bits) {
  const size_t len = bits.Len();
  if (len == 0) {
    line += '0';
    return;
  }
  // Testing i before decrementing it lets the unsigned index run from len - 1 down to 0 without
  // wrapping. Position 0 is the last digit: a length of 4 with bits 0 and 3 set gives 1001.
  for (size_t i = len; i-- > 0;) line += bits.Test(i) ? '1' : '0';
}

void AppendBlocks(std::string& line, const std::vector<uint64_t>& blocks) {
  line += '[';
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) line += ' ';
    line += std::to_string(blocks[i]);
  }
  line += ']';
}

// The error that ended a read loop: none at the end of the file.
Error Outcome(const Error& err) { return err.Is(ErrEOF()) ? Error() : err; }

}  // namespace

Error PrintBlockmap(int out, objectio::ObjectIO& blockmap, uint64_t cacheSize) {
  Result<BlockMapReader> reader = NewReader(blockmap, cacheSize);
  if (!reader.ok()) return reader.err;
  ReportOutput output(out);
  output.Write("Blockmap:\n");
  std::string line;
  for (;;) {
    Result<ObjectInfo> o = reader.value.ReadObject();
    if (!o.ok()) return Outcome(o.err);
    line = ObjectPath(o.value);
    line += o.value.owned ? "+: " : "-: ";
    AppendBinary(line, o.value.bitmap);
    line += ": ";
    AppendBlocks(line, o.value.used_blocks);
    line += '\n';
    output.Write(line);
  }
}

Error PrintObjects(int out, std::span<objectio::ObjectIO* const> blockmaps, uint64_t cacheSize) {
  // Shared by all the maps, so a path found in several of them takes one entry.
  std::set<std::string> paths;
  for (objectio::ObjectIO* blockmap : blockmaps) {
    Result<BlockMapReader> reader = NewReader(*blockmap, cacheSize);
    if (!reader.ok()) return reader.err;
    for (;;) {
      Result<ObjectInfo> o = reader.value.ReadObject();
      if (!o.ok()) {
        // The end of one map only leaves the inner loop, so the next map is read; another error
        // returns before any output exists.
        if (!o.err.Is(ErrEOF())) return o.err;
        break;
      }
      paths.insert(ObjectPath(o.value));
    }
  }
  // std::string orders by unsigned bytes.
  ReportOutput output(out);
  for (const std::string& path : paths) {
    output.Write(path);
    output.Write("\n");
  }
  return {};
}

Error PrintDupes(int out, objectio::ObjectIO& blockmap, uint64_t cacheSize) {
  Result<BlockMapReader> reader = NewReader(blockmap, cacheSize);
  if (!reader.ok()) return reader.err;
  ReportOutput output(out);
  output.Write("Duplicates:\n");
  std::unordered_map<uint64_t, uint32_t> counts;
  Error end;
  for (;;) {
    Result<ObjectInfo> o = reader.value.ReadObject();
    if (!o.ok()) {
      end = o.err;
      break;
    }
    for (uint64_t block : o.value.used_blocks) ++counts[block];
  }

  // Listed by block number, so that reports of one map compare equal.
  std::vector<std::pair<uint64_t, uint32_t>> dupes;
  for (const auto& entry : counts) {
    // An entry exists only once it has been incremented, so a count other than 1 marks a repeated
    // block.
    if (entry.second != 1) dupes.push_back(entry);
  }
  std::sort(dupes.begin(), dupes.end());
  std::vector<uint32_t> frequencies;
  frequencies.reserve(dupes.size());
  for (const auto& [block, count] : dupes) {
    output.Printf("%" PRIu64 ": %" PRIu32 "\n", block, count);
    frequencies.push_back(count);
  }
  output.Printf("Number of duplicate blocks: %zu\n", dupes.size());
  // Without duplicates the list is empty and the line reads NA.
  writeStats(output, "Frequencies", computeStats(frequencies));
  // The read error was held back until here so that the counts gathered before it are still
  // printed.
  return Outcome(end);
}

}  // namespace ruxo::blockmap
