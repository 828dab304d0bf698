// The text metaslab dump: a count line, then the metaslab line of metaslab 0,
// its range lines, the next metaslab line, and so on (see dump_patterns.h).
// Lines that match no pattern are skipped wherever they stand. The parser
// yields as many metaslabs as the dump holds metaslab lines, whatever its
// count line says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "korbel/line_scanner.h"
#include "korbel/spacemap_parser.h"

namespace ruxo::korbel {

class TextSpacemapParser : public SpacemapParser {
 public:
  // Reads fd from its current position; fd stays owned by the caller.
  static Result<std::unique_ptr<TextSpacemapParser>> New(int fd, uint64_t bsize);

  void Close() override {}
  Result<Metaslab> GetNextMetaslab() override;
  int64_t NumMetaslabs() const override { return num_metaslabs_; }
  Result<MarkedBlocks> ProcessMetaslab(uint64_t startBlock, uint64_t endBlock,
                                       std::span<uint8_t> bitmap) override;
  Result<std::optional<uint64_t>> PeekNextMetaslabOffset() override;
  Error SkipMetaslab() override;

  // A metaslab line's index and offset; index -1 when the line is none.
  static Result<Metaslab> checkForMetaslabStart(std::string_view line);
  // Reads lines up to the count line and returns its count.
  static Result<int64_t> findNumberOfMetaslabs(LineScanner& scanner);
  // Reads metaslab lines up to that of metaslab `wanted`; returns its offset.
  static Result<uint64_t> findMetaslab(LineScanner& scanner, int64_t wanted);

 private:
  TextSpacemapParser(int fd, uint64_t bsize) : bsize_(bsize), scanner_(fd) {}

  struct Window {
    uint64_t start_block;
    uint64_t end_block;
    std::span<uint8_t> bitmap;
  };
  // Reads the current metaslab's lines up to the next metaslab line, which
  // becomes current; replays its ranges into `window` when one is given.
  Result<MarkedBlocks> ReadMetaslab(const Window* window);

  uint64_t bsize_;
  int64_t num_metaslabs_ = 0;
  LineScanner scanner_;
  int64_t curr_metaslab_index_ = -1;
  uint64_t curr_metaslab_offset_ = 0;
};

inline Result<std::unique_ptr<TextSpacemapParser>> NewTextSpacemapParser(int fd, uint64_t bsize) {
  return TextSpacemapParser::New(fd, bsize);
}

}  // namespace ruxo::korbel
