/*
 * Keeps the defined flags in formal_ by name, each pointing at a Value object that parses text
 * into its storage. Parse feeds the arguments one at a time through ParseOne, which writes each
 * recognised flag and records it in actual_; unrecognised flags and positional arguments go to
 * unknown_. Value objects and storage made by the typed definers belong to the set through
 * owned_values_ and owned_storage_. Failures are printed together with the usage through Failf,
 * after which Parse applies the set's ErrorHandling. A process-wide CommandLine set, with
 * free-function definers and Usage and Parse wrappers, sits on top.
 */
#include "kivoCloud/utils/flag/flag.h"

#include <errno.h>

#include <cstdlib>
#include <iostream>

#include "kivoCloud/utils/flag/values.h"
#include "platform/fmt/fmt.h"

namespace flag {

// Parse compares against this object to choose exit status 0 instead of 2.
const errors::Error ErrHelp = errors::New("flag: help requested");

FlagSet::FlagSet(std::string name, ::flag::ErrorHandling handling)
    : name_(std::move(name)), error_handling_(handling) {}

FlagSet::~FlagSet() = default;

// Only the name and handling change; defined flags, parsed state and collected arguments stay.
void FlagSet::Init(std::string name, ::flag::ErrorHandling handling) {
  name_ = std::move(name);
  error_handling_ = handling;
}

std::ostream& FlagSet::Output() const { return output_ != nullptr ? *output_ : std::cerr; }

void FlagSet::Var(::flag::Value* value, std::string_view name, std::string_view usage) {
  // Without this check, emplace would silently keep the first definition.
  if (formal_.contains(name)) {
    std::string msg = name_.empty() ? fmt::Sprintf("flag redefined: %s", name)
                                    : fmt::Sprintf("%s flag redefined: %s", name_, name);
    Output() << msg << std::endl;
    std::abort();
  }
  // DefValue is the text of the value at definition time, which PrintDefaults shows; value is
  // dereferenced, so it must not be null.
  formal_.emplace(std::string(name),
                  Flag{std::string(name), std::string(usage), value, value->String()});
}

template <typename V, typename P, typename T>
void FlagSet::Define(P* p, T value, std::string_view name, std::string_view usage) {
  // The Value is built with the default and the target pointer, and the set keeps ownership only
  // after Var has accepted the name.
  auto v = std::make_unique<V>(value, p);
  Var(v.get(), name, usage);
  owned_values_.push_back(std::move(v));
}

template <typename V, typename P, typename T>
P* FlagSet::Allocate(T value, std::string_view name, std::string_view usage) {
  // shared_ptr<void> keeps the deleter for P, so the typed storage is destroyed correctly when the
  // set goes away.
  auto storage = std::make_shared<P>();
  owned_storage_.push_back(storage);
  Define<V>(storage.get(), value, name, usage);
  return storage.get();
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  Define<boolValue>(p, value, name, usage);
}
bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  return Allocate<boolValue, bool>(value, name, usage);
}
void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  Define<intValue>(p, value, name, usage);
}
int64_t* FlagSet::Int(std::string_view name, int64_t value, std::string_view usage) {
  return Allocate<intValue, int64_t>(value, name, usage);
}
void FlagSet::Int32Var(int32_t* p, std::string_view name, int32_t value, std::string_view usage) {
  Define<int32Value>(p, value, name, usage);
}
int32_t* FlagSet::Int32(std::string_view name, int32_t value, std::string_view usage) {
  return Allocate<int32Value, int32_t>(value, name, usage);
}
void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  Define<int64Value>(p, value, name, usage);
}
int64_t* FlagSet::Int64(std::string_view name, int64_t value, std::string_view usage) {
  return Allocate<int64Value, int64_t>(value, name, usage);
}
void FlagSet::UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage) {
  Define<uintValue>(p, value, name, usage);
}
uint64_t* FlagSet::Uint(std::string_view name, uint64_t value, std::string_view usage) {
  return Allocate<uintValue, uint64_t>(value, name, usage);
}
void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t value,
                        std::string_view usage) {
  Define<uint64Value>(p, value, name, usage);
}
uint64_t* FlagSet::Uint64(std::string_view name, uint64_t value, std::string_view usage) {
  return Allocate<uint64Value, uint64_t>(value, name, usage);
}
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value,
                        std::string_view usage) {
  Define<stringValue>(p, value, name, usage);
}
std::string* FlagSet::String(std::string_view name, std::string_view value,
                             std::string_view usage) {
  return Allocate<stringValue, std::string>(value, name, usage);
}
void FlagSet::Float64Var(double* p, std::string_view name, double value, std::string_view usage) {
  Define<float64Value>(p, value, name, usage);
}
double* FlagSet::Float64(std::string_view name, double value, std::string_view usage) {
  return Allocate<float64Value, double>(value, name, usage);
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage) {
  Define<durationValue>(p, value, name, usage);
}
std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds value,
                                            std::string_view usage) {
  return Allocate<durationValue, std::chrono::nanoseconds>(value, name, usage);
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = formal_.find(name);
  // Map nodes do not move on insertion, so the returned pointer stays valid while the set lives
  // and the flag is not erased.
  return it == formal_.end() ? nullptr : &it->second;
}

errors::Error FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return fmt::Errorf("no such flag -%v", name);
  if (errors::Error err = flag->Value->Set(text)) return err;
  // actual_ is keyed by name, so setting a flag twice leaves one entry and NFlag counts distinct
  // flags.
  actual_[flag->Name] = flag;
  return {};
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) {
  // Both maps are ordered, so the visits run in name order.
  for (auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  for (auto& [name, flag] : formal_) fn(flag);
}

errors::Error FlagSet::Parse(std::vector<std::string> arguments) {
  unknown_.clear();
  // parsed_ becomes true even if parsing fails. actual_ is not cleared, so flags set before stay
  // counted.
  parsed_ = true;
  args_ = std::move(arguments);
  errors::Error err;
  // ParseOne consumes arguments until it returns false; it fills err only on a failure.
  while (ParseOne(&err)) {
  }
  if (!err) return {};
  switch (error_handling_) {
    case ContinueOnError:
      return err;
    case ExitOnError:
      // Help ends the process with status 0, any other failure with status 2.
      std::exit(err == ErrHelp ? 0 : 2);
    case PanicOnError:
      std::abort();
  }
  // Reached only with an ErrorHandling value outside the three enumerators.
  return err;
}

bool FlagSet::ParseOne(errors::Error* err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or any argument not starting with '-' is positional: it is collected and parsing
  // goes on.
  if (s.size() < 2 || s[0] != '-') {
    unknown_.push_back(s);
    args_.erase(args_.begin());
    return true;
  }
  size_t num_minuses = 1;
  if (s[1] == '-') {
    ++num_minuses;
    if (s.size() == 2) {  // "--" ends the flags
      // The "--" is dropped and everything after it stays in args_ for Args().
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(num_minuses);
  // Rejects forms such as "---x" and "-=x"; the offending argument is left at the front of args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Failf(fmt::Sprintf("bad flag syntax: %s", s));
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Example: "-port=80" gives name "port" and value "80"; "-port=" gives an empty value that still
  // counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    // Help is handled only when no flag of that name is defined, so a defined "help" flag takes
    // precedence.
    if (name == "help" || name == "h") {
      CallUsage();
      *err = ErrHelp;
      return false;
    }
    // An unknown flag keeps only its name and never takes the next argument, so "-foo bar" leaves
    // "foo" and then "bar" in unknown_.
    unknown_.push_back(name);
    return true;
  }
  // Boolean flags never take the next argument: "-v false" sets v to true and leaves "false" as a
  // positional argument.
  if (flag->Value->IsBoolFlag()) {
    if (has_value) {
      if (errors::Error set_err = flag->Value->Set(value)) {
        *err = Failf(fmt::Sprintf("invalid boolean value %q for -%s: %v", value, name, set_err));
        return false;
      }
    } else if (errors::Error set_err = flag->Value->Set("true")) {
      *err = Failf(fmt::Sprintf("invalid boolean flag %s: %v", name, set_err));
      return false;
    }
  } else {
    // A non-boolean flag without '=' takes the next argument, even one that starts with '-'.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *err = Failf(fmt::Sprintf("flag needs an argument: -%s", name));
      return false;
    }
    if (errors::Error set_err = flag->Value->Set(value)) {
      *err = Failf(fmt::Sprintf("invalid value %q for flag -%s: %v", value, name, set_err));
      return false;
    }
  }
  // A flag is recorded as set only after its value was accepted.
  actual_[flag->Name] = flag;
  return true;
}

// The message is printed before the usage and returned as the error text.
errors::Error FlagSet::Failf(std::string message) {
  Output() << message << '\n';
  CallUsage();
  return errors::New(std::move(message));
}

void FlagSet::CallUsage() {
  if (Usage) {
    Usage();
  } else {
    DefaultUsage();
  }
}

void FlagSet::DefaultUsage() {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << fmt::Sprintf("Usage of %s:\n", name_);
  }
  PrintDefaults();
}

namespace {

// The label of a value's kind in the usage listing.
std::string KindLabel(const Value* value) {
  // The first matching kind wins; any other Value type gets "(value) ".
  if (dynamic_cast<const boolValue*>(value) != nullptr) return "";
  if (dynamic_cast<const signedValue<int64_t>*>(value) != nullptr) return "(int) ";
  if (dynamic_cast<const unsignedValue*>(value) != nullptr) return "(uint) ";
  if (dynamic_cast<const stringValue*>(value) != nullptr) return "(string) ";
  if (dynamic_cast<const float64Value*>(value) != nullptr) return "(float) ";
  if (dynamic_cast<const durationValue*>(value) != nullptr) return "(duration) ";
  return "(value) ";
}

// Whether a default text is the zero value of the flag's kind, and so is not listed.
bool IsZeroValue(const Flag& flag) {
  const std::string& def = flag.DefValue;
  // "0" and "false" are hidden for every kind, so a string flag whose default is "0" is also
  // listed without a default.
  return def.empty() || def == "0" || def == "false" || def == flag.Value->ZeroString();
}

}  // namespace

// Example: usage "listen on `addr` only" gives label "addr" and text "listen on addr only". Only
// the first back-quoted pair is used; a lone back-quote stays in the text and the kind label is
// used.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  std::string usage = flag.Usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      usage.erase(close, 1);
      usage.erase(open, 1);
      return {name, usage};
    }
  }
  return {KindLabel(flag.Value), usage};
}

void FlagSet::PrintDefaults() {
  constexpr size_t kUsageColumn = 40;
  std::ostream& out = Output();
  for (const auto& [name, flag] : formal_) {
    std::string entry = "\n-" + name;
    auto [label, usage] = UnquoteUsage(flag);
    if (!label.empty()) entry += " " + label;
    // Pads to column 40 counting the leading newline: "\n-port (int) " is 13 characters and gets
    // 27 spaces; longer entries are not padded.
    if (entry.size() < kUsageColumn) entry.append(kUsageColumn - entry.size(), ' ');
    for (char c : usage) {
      entry += c;
      // Continuation lines of a multi-line usage are indented with four spaces and a tab.
      if (c == '\n') entry += "    \t";
    }
    if (!IsZeroValue(flag)) entry += fmt::Sprintf(" (default: \"%v\")", flag.DefValue);
    entry += '\n';
    out << entry;
  }
  out.flush();
  // Output is flushed first, and the closing newline always goes to standard output even when
  // Output is another stream.
  std::cout << '\n';
}

FlagSet& CommandLine() {
  // Created once on first call; it is never deleted, so it stays usable during static destruction.
  // program_invocation_name is the glibc copy of the program path.
  static FlagSet* set = [] {
    auto* s = new FlagSet(program_invocation_name, ContinueOnError);
    // Forwards at call time, so replacing flag::Usage later still takes effect for CommandLine.
    s->Usage = [] { flag::Usage(); };
    return s;
  }();
  return *set;
}

std::function<void()> Usage = [] {
  FlagSet& set = CommandLine();
  set.Output() << fmt::Sprintf("Usage of %s:\n", set.Name());
  set.PrintDefaults();
};

void Var(Value* value, std::string_view name, std::string_view usage) {
  CommandLine().Var(value, name, usage);
}
void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  CommandLine().BoolVar(p, name, value, usage);
}
void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  CommandLine().IntVar(p, name, value, usage);
}
void Int32Var(int32_t* p, std::string_view name, int32_t value, std::string_view usage) {
  CommandLine().Int32Var(p, name, value, usage);
}
void Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  CommandLine().Int64Var(p, name, value, usage);
}
void UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage) {
  CommandLine().UintVar(p, name, value, usage);
}
void Uint64Var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage) {
  CommandLine().Uint64Var(p, name, value, usage);
}
void StringVar(std::string* p, std::string_view name, std::string_view value,
               std::string_view usage) {
  CommandLine().StringVar(p, name, value, usage);
}
void Float64Var(double* p, std::string_view name, double value, std::string_view usage) {
  CommandLine().Float64Var(p, name, value, usage);
}
void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds value,
                 std::string_view usage) {
  CommandLine().DurationVar(p, name, value, usage);
}

void StringListVar(std::vector<std::string>* p, std::string_view name, std::string_view value,
                   std::string_view usage) {
  // The value lives as long as the process-wide set.
  static std::vector<std::unique_ptr<StringList>> lists;
  // The static vector keeps every StringList alive for the process; each call appends one and none
  // is removed.
  lists.push_back(std::make_unique<StringList>(value, p));
  CommandLine().Var(lists.back().get(), name, usage);
}

errors::Error Parse(std::vector<std::string> arguments) {
  return CommandLine().Parse(std::move(arguments));
}

// Returns a copy, so later Parse calls don't change the caller's list.
std::vector<std::string> GetUnknownArgs() { return CommandLine().Unknown(); }

}  // namespace flag
