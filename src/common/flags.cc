/*
 * Binds named flags to caller variables, parses an argument list into them and builds the usage
 * listing. The Var methods store the default and record a Flag with an untyped target pointer,
 * whose kind tells SetValue how to convert and write. Parse calls ParseOne repeatedly, sharing an
 * index and a stop signal, and the arguments left over become rest_. A flag must be defined before
 * Parse meets it, since an unknown name is an error.
 */
#include "common/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "common/fileio.h"
#include "common/quote.h"

namespace ruxo {

// Made once and never destroyed; ParseOrExit recognises it by identity, not by text.
const Error& ErrHelp() {
  static const Error* err = new Error(Error::New("flag: help requested"));
  return *err;
}

namespace {

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// Setting bit 0x20 lowers ASCII letters but changes other characters too, so results are only
// compared with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoresOk(const std::string& s) {
  // saw holds the kind of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a digit
  // after it, so 0x_1f and 1_000 pass while _1, 1__0 and 1_ fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  bool hex = false;
  if (s.size() >= i + 2 && s[i] == '0' &&
      (Lower(s[i + 1]) == 'b' || Lower(s[i + 1]) == 'o' || Lower(s[i + 1]) == 'x')) {
    hex = Lower(s[i + 1]) == 'x';
    i += 2;
    saw = '0';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude of `s` (no sign) with the base taken from its prefix.
Result<uint64_t> ParseMagnitude(const std::string& s) {
  if (s.empty()) return Error::New(kParseError);
  size_t i = 0;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      i = 2;
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      i = 2;
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      i = 2;
    } else {
      // A plain leading zero means octal: 017 is 15, 08 fails on its digit, and 0 is zero because
      // no digits remain. A bare 0x lands here too and fails on the x.
      base = 8;
      i = 1;
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  bool range = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Error::New(kParseError);
    }
    if (d >= base) return Error::New(kParseError);
    // Tests n * base + d > max without overflowing. The loop goes on after an overflow, so a bad
    // character later in the text still gives a parse error rather than a range error.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) range = true;
    n = n * base + d;
  }
  if (underscores && !UnderscoresOk(s)) return Error::New(kParseError);
  if (range) return Error::New(kRangeError);
  return n;
}

}  // namespace

Result<uint64_t> ParseFlagUint64(const std::string& text) { return ParseMagnitude(text); }

Result<int64_t> ParseFlagInt64(const std::string& text) {
  if (text.empty()) return Error::New(kParseError);
  bool negative = text[0] == '-';
  std::string digits = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
  auto mag = ParseMagnitude(digits);
  if (!mag.ok()) return mag.err;
  // The negative side reaches one further than the positive: magnitude 2^63 is accepted only with
  // a minus sign, where the unsigned 0 - 2^63 is 2^63 again and converts to the smallest int64_t.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (mag.value > kLimit) return Error::New(kRangeError);
    return static_cast<int64_t>(0 - mag.value);
  }
  if (mag.value >= kLimit) return Error::New(kRangeError);
  return static_cast<int64_t>(mag.value);
}

Result<bool> ParseFlagBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Error::New(kParseError);
}

// target must point to the type that kind names, as SetValue casts it back without a check. An
// empty def_text makes Defaults leave out the default note.
void FlagSet::Define(Kind kind, void* target, std::string name, std::string usage,
                     std::string def_text) {
  flags_.push_back(Flag{std::move(name), std::move(usage), kind, target, std::move(def_text)});
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def,
                        std::string usage) {
  *target = def;
  Define(Kind::kString, target, std::move(name), std::move(usage),
         def.empty() ? "" : QuoteText(def));
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Define(Kind::kBool, target, std::move(name), std::move(usage), def ? "true" : "");
}

void FlagSet::Uint64Var(uint64_t* target, std::string name, uint64_t def, std::string usage) {
  *target = def;
  Define(Kind::kUint64, target, std::move(name), std::move(usage),
         def == 0 ? "" : std::to_string(def));
}

void FlagSet::Int64Var(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  Define(Kind::kInt64, target, std::move(name), std::move(usage),
         def == 0 ? "" : std::to_string(def));
}

// With a name defined twice, the first definition gets the value.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::IsSet(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.set;
  }
  return false;
}

// Converts before writing, so a rejected value leaves the variable and the set mark as they were.
// A flag given twice keeps its last value.
Error FlagSet::SetValue(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::kBool: {
      auto b = ParseFlagBool(value);
      if (!b.ok()) {
        return Error::New("invalid boolean value " + QuoteText(value) + " for -" + f.name + ": " +
                          b.err.message());
      }
      *static_cast<bool*>(f.target) = b.value;
      break;
    }
    case Kind::kUint64: {
      auto n = ParseFlagUint64(value);
      if (!n.ok()) {
        return Error::New("invalid value " + QuoteText(value) + " for flag -" + f.name + ": " +
                          n.err.message());
      }
      *static_cast<uint64_t*>(f.target) = n.value;
      break;
    }
    case Kind::kInt64: {
      auto n = ParseFlagInt64(value);
      if (!n.ok()) {
        return Error::New("invalid value " + QuoteText(value) + " for flag -" + f.name + ": " +
                          n.err.message());
      }
      *static_cast<int64_t*>(f.target) = n.value;
      break;
    }
  }
  f.set = true;
  return {};
}

Error FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i, bool* done) {
  const std::string& arg = args[*i];
  // A lone dash is an ordinary argument and stays in the rest.
  if (arg.size() < 2 || arg[0] != '-') {
    *done = true;
    return {};
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++*i;
      *done = true;
      return {};
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error::New("bad flag syntax: " + arg);
  }
  ++*i;
  bool has_value = false;
  std::string value;
  // Splits at the first =, so -a=b=c gives a the value b=c, and -a= gives an explicit empty value.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  Flag* f = Find(name);
  if (f == nullptr) {
    if (name == "help" || name == "h") return ErrHelp();
    return Error::New("flag provided but not defined: -" + name);
  }
  // A switch never takes the next argument: in -v false, v becomes true and false ends the flags.
  if (f->kind == Kind::kBool) {
    return SetValue(*f, has_value ? value : "true");
  }
  if (!has_value) {
    if (*i >= args.size()) return Error::New("flag needs an argument: -" + name);
    // Taken as it is, even when it starts with a dash: -n -5 sets n to -5.
    value = args[*i];
    ++*i;
  }
  return SetValue(*f, value);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  bool done = false;
  while (i < args.size()) {
    Error err = ParseOne(args, &i, &done);
    // Flags before the bad one keep their new values, and rest_ is not updated.
    if (err) return err;
    if (done) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args, int fd) {
  Error err = Parse(args);
  if (!err) return;
  if (err.Is(ErrHelp())) {
    (void)WriteFull(fd, Usage().data(), Usage().size());
    std::exit(0);
  }
  std::string text = err.message() + "\n" + Usage();
  (void)WriteFull(fd, text.data(), text.size());
  std::exit(2);
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::kString: line += " string"; break;
      case Kind::kUint64: line += " uint"; break;
      case Kind::kInt64: line += " int"; break;
      case Kind::kBool: break;
    }
    // A one-letter switch keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Indents each further line of a usage text so that it lines up under the first.
    for (char c : f->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f->def_text.empty()) line += " (default " + f->def_text + ")";
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + Defaults();
}

}  // namespace ruxo
