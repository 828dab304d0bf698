/*
 * Reads a text metaslab dump strictly forwards, always one metaslab line ahead of its caller. New
 * consumes the count line and the line of metaslab 0, whose index and offset become the current
 * metaslab. GetNextMetaslab only reports that state; ReadMetaslab, reached through ProcessMetaslab
 * or SkipMetaslab, consumes the range lines and stores the next metaslab line it meets. An index
 * of -1 marks the end of the dump.
 */
#include "korbel/text_spacemap_parser.h"

#include <cinttypes>

#include "korbel/dump_patterns.h"

namespace ruxo::korbel {

Result<std::unique_ptr<TextSpacemapParser>> TextSpacemapParser::New(int fd, uint64_t bsize) {
  std::unique_ptr<TextSpacemapParser> p(new TextSpacemapParser(fd, bsize));
  // The order of the two searches matters because the scanner cannot go back: a metaslab line
  // standing before the count line is read and dropped here.
  auto count = findNumberOfMetaslabs(p->scanner_);
  if (!count.ok()) {
    return Error::Format("ERR: NewTextSpacemapParser: findNumberOfMetaslabs error: %s",
                         count.err.c_str());
  }
  p->num_metaslabs_ = count.value;
  auto offset = findMetaslab(p->scanner_, 0);
  if (!offset.ok()) {
    return Error::Format("ERR: NewTextSpacemapParser: findMetaslab(0) failed, reason: %s",
                         offset.err.c_str());
  }
  p->curr_metaslab_index_ = 0;
  p->curr_metaslab_offset_ = offset.value;
  return p;
}

// Stops at the first match, leaving the scanner just behind the count line. A count that does not
// parse is returned as an error, not searched past.
Result<int64_t> TextSpacemapParser::findNumberOfMetaslabs(LineScanner& scanner) {
  while (scanner.Scan()) {
    if (auto count = MatchCountLine(scanner.Line())) return ParseDecimal(*count);
  }
  return Error::Format("Couldn't find line containing number of metaslabs: (%s)",
                       scanner.err().c_str());
}

Result<uint64_t> TextSpacemapParser::findMetaslab(LineScanner& scanner, int64_t wanted) {
  while (scanner.Scan()) {
    auto m = MatchMetaslabLine(scanner.Line());
    if (!m) continue;
    auto index = ParseDecimal(m->index);
    if (!index.ok()) return index.err;
    // Lower indexes are passed over, while a higher one ends the search. With wanted 0, a dump
    // whose first metaslab line has index 1 is refused instead of starting at 1.
    if (index.value < wanted) continue;
    if (index.value > wanted) {
      return Error::Format("ERR: Moved past the requested metaslab: %" PRId64 ", found: %" PRId64,
                           wanted, index.value);
    }
    return ParseHex(m->offset);
  }
  return Error::Format("Couldn't find info for metaslab %" PRId64 ", reason: (%s)", wanted,
                       scanner.err().c_str());
}

Result<Metaslab> TextSpacemapParser::checkForMetaslabStart(std::string_view line) {
  auto m = MatchMetaslabLine(line);
  // Index -1 tells "some other line" apart from a metaslab line whose numbers do not parse, which
  // is an error.
  if (!m) return Metaslab{};
  auto index = ParseDecimal(m->index);
  if (!index.ok()) return index.err;
  auto offset = ParseHex(m->offset);
  if (!offset.ok()) return offset.err;
  return Metaslab{offset.value, index.value};
}

// Does not move on: repeated calls return the same metaslab until ProcessMetaslab or SkipMetaslab
// has read its lines.
Result<Metaslab> TextSpacemapParser::GetNextMetaslab() {
  if (curr_metaslab_index_ == -1) return {Metaslab{}, ERR_NO_MORE_METASLABS};
  return Metaslab{curr_metaslab_offset_, curr_metaslab_index_};
}

Result<std::optional<uint64_t>> TextSpacemapParser::PeekNextMetaslabOffset() {
  // The metaslab line read last is the next one's.
  if (curr_metaslab_index_ == -1) return std::optional<uint64_t>();
  // Before ProcessMetaslab has run, this would still be the offset of the current metaslab, not of
  // its successor.
  return std::optional<uint64_t>(curr_metaslab_offset_);
}

Result<MarkedBlocks> TextSpacemapParser::ProcessMetaslab(uint64_t startBlock, uint64_t endBlock,
                                                         std::span<uint8_t> bitmap) {
  const Window window{startBlock, endBlock, bitmap};
  return ReadMetaslab(&window);
}

Error TextSpacemapParser::SkipMetaslab() { return ReadMetaslab(nullptr).err; }

Result<MarkedBlocks> TextSpacemapParser::ReadMetaslab(const Window* window) {
  MarkedBlocks total;
  while (scanner_.Scan()) {
    std::string_view line = scanner_.Line();
    if (auto range = MatchRangeLine(line)) {
      // The numbers of a skipped range are not parsed, so a malformed one fails ProcessMetaslab
      // but not SkipMetaslab.
      if (window == nullptr) continue;  // a range line is never a metaslab line
      auto offset = ParseHex(range->offset);
      if (!offset.ok()) return offset.err;
      auto size = ParseHex(range->size);
      if (!size.ok()) return size.err;
      // Only 'F' clears bits; whatever other type letter the pattern lets through counts as
      // allocated.
      uint8_t type = range->type == 'F' ? 0 : 1;
      auto marked = ProcessSpacemapRange(window->bitmap, type, offset.value, size.value, bsize_,
                                         window->start_block, window->end_block);
      if (!marked.ok()) return marked.err;
      total += marked.value;
      continue;
    }
    auto next = checkForMetaslabStart(line);
    if (!next.ok()) return next.err;
    if (next.value.index != -1) {
      // The line just read belongs to the next metaslab and cannot be read again, so its index and
      // offset are kept for the next GetNextMetaslab.
      curr_metaslab_index_ = next.value.index;
      curr_metaslab_offset_ = next.value.offset;
      return total;
    }
  }
  // Checked before the end is recorded, otherwise a read error would pass for the end of the dump
  // and the ranges not yet read would be missed silently.
  if (scanner_.err()) return scanner_.err();
  curr_metaslab_index_ = -1;
  return total;
}

}  // namespace ruxo::korbel
