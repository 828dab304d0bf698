// Named command-line flags with the usual single-process rules: "-name" or
// "--name", a value as "-name=value" or as the next argument (switches take
// only the "=" form), parsing that stops at the first argument that is not a
// flag or after "--", and "-h"/"-help" as a request for help when no flag of
// that name exists. Errors are values; what to print and which status to end
// with is the caller's choice (ParseOrExit gives the conventional one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace ruxo {

// Returned by FlagSet::Parse for "-h" or "-help" when neither is defined.
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each call defines a flag bound to the caller's variable, which is set to
  // the default at once. The variable must outlive the flag set's parsing.
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void Uint64Var(uint64_t* target, std::string name, uint64_t def, std::string usage);
  void Int64Var(int64_t* target, std::string name, int64_t def, std::string usage);

  // Parses `args` (without the program name). On success Args() holds the
  // arguments left after the flags.
  Error Parse(const std::vector<std::string>& args);

  // Parses; on a request for help writes the usage listing to `fd` and exits
  // with status 0; on any other error writes the error, then the listing, and
  // exits with status 2.
  void ParseOrExit(const std::vector<std::string>& args, int fd);

  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of NAME:\n" followed by Defaults().
  std::string Usage() const;
  // One entry per flag, sorted by name: "  -name type\n    \tusage (default x)\n".
  std::string Defaults() const;

 private:
  enum class Kind { kString, kBool, kUint64, kInt64 };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    void* target;
    std::string def_text;  // the default as the listing shows it
    bool set = false;
  };

  Flag* Find(const std::string& name);
  void Define(Kind kind, void* target, std::string name, std::string usage, std::string def_text);
  // Consumes one flag at args[*i]; *done is set when parsing must stop.
  Error ParseOne(const std::vector<std::string>& args, size_t* i, bool* done);
  static Error SetValue(Flag& f, const std::string& value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Integer text in any of the literal forms 0x1f, 0o17, 017, 0b101, 1_000, with
// a sign for the signed form. Errors read "parse error" or "value out of range".
Result<uint64_t> ParseFlagUint64(const std::string& text);
Result<int64_t> ParseFlagInt64(const std::string& text);
// 1, t, T, TRUE, true, True and their false counterparts.
Result<bool> ParseFlagBool(const std::string& text);

}  // namespace ruxo
