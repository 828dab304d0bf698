// What the command line of tarnwell sets, with its defaults.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace ruxo::tarnwell {

// A file input, or one of the generated inputs.
enum class InputKind { kFile, kZero, kRandLow, kRandMed, kRandHigh };

struct Settings {
  std::optional<std::string> input_file;   // "if"
  std::optional<std::string> output_file;  // "of"; "nul" is the null device
  bool notrunc = false;                    // "conv=notrunc"
  uint64_t input_blocksize = 512;
  uint64_t output_blocksize = 512;
  uint64_t skip_records = 0;
  uint64_t seek_records = 0;
  uint64_t max_records = std::numeric_limits<uint64_t>::max();
  uint32_t num_iterations = 1;
  bool r_dio = false;
  bool w_dio = false;
  int32_t verboseflag = 0;
  bool count_given = false;
  bool iterations_given = false;

  InputKind input_kind() const {
    if (!input_file) return InputKind::kFile;
    if (*input_file == "zero") return InputKind::kZero;
    if (*input_file == "randlow") return InputKind::kRandLow;
    if (*input_file == "randmed") return InputKind::kRandMed;
    if (*input_file == "randhigh") return InputKind::kRandHigh;
    return InputKind::kFile;
  }
  bool output_is_null() const { return output_file && *output_file == "nul"; }
};

}  // namespace ruxo::tarnwell
