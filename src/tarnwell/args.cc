#include "tarnwell/args.h"

#include <string>

#include "tarnwell/number.h"

namespace ruxo::tarnwell {

namespace {

// Both device spellings shrink to the bare name, so /dev/zero becomes zero; any other value comes
// back as given.
std::string InputName(const std::string& value) {
  for (const char* name : {"zero", "randlow", "randmed", "randhigh"}) {
    if (value == std::string("/dev/") + name || value == std::string("\\dev\\") + name) {
      return name;
    }
  }
  return value;
}

Error DioError(uint64_t value) {
  return Error::Format(
      "Invalid value %d for dio.\n"
      "Valid value for dio is 1, 2 or 3.\n"
      "   1: direct read  + buffered write.\n"
      "   2: direct write + buffered read.\n"
      "   3: direct read  + direct write.\n",
      static_cast<int>(static_cast<uint32_t>(value)));
}

// A key whose value is a number. Sizes and counts refuse a minus sign;
// "verbose" and "dio" read it as the system's conversion does.
Error SetNumber(const std::string& key, const std::string& value, Settings* s) {
  bool invalid = false;
  const bool signedValue = key == "verbose" || key == "dio";
  uint64_t n = signedValue ? parse_integer(value.c_str(), &invalid)
                           : parse_count(value.c_str(), &invalid);
  if (key == "dio") {
    if (invalid || n < 1 || n > 3) return DioError(invalid ? 0 : n);
    s->r_dio = (n & 1) != 0;
    s->w_dio = (n & 2) != 0;
    return {};
  }
  if (key == "ibs" || key == "obs" || key == "bs") {
    if (n == 0) invalid = true;
    if (key != "obs") s->input_blocksize = n;
    if (key != "ibs") s->output_blocksize = n;
  } else if (key == "skip") {
    s->skip_records = n;
  } else if (key == "seek") {
    s->seek_records = n;
  } else if (key == "count") {
    s->max_records = n;
    s->count_given = true;
  } else if (key == "iterations") {
    s->num_iterations = static_cast<uint32_t>(n);
    s->iterations_given = true;
  } else if (key == "verbose") {
    s->verboseflag = static_cast<int32_t>(static_cast<uint32_t>(n));
  } else {
    return Error::Format("unrecognized option %s=%s\n", key.c_str(), value.c_str());
  }
  if (invalid) return Error::Format("invalid number %s\n", value.c_str());
  return {};
}

}  // namespace

Error scanargs(int argc, const char* const* argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Only the first '=' splits, so if=a=b names the file a=b.
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return Error::Format("unrecognized option %s\n", arg.c_str());
    std::string key = arg.substr(0, eq);
    std::string value = arg.substr(eq + 1);
    if (key == "if") {
      s->input_file = InputName(value);
    } else if (key == "of") {
      s->output_file = (value == "/dev/null" || value == "\\dev\\null") ? "nul" : value;
    } else if (key == "conv") {
      if (value != "notrunc") {
        return Error::Format("unrecognized option value %s=%s\n", key.c_str(), value.c_str());
      }
      s->notrunc = true;
    } else if (Error err = SetNumber(key, value, s)) {
      return err;
    }
  }
  return {};
}

}  // namespace ruxo::tarnwell
