// Command-line flags with environment overrides. A FlagSet holds named, typed options; Parse
// reads "-name value", "-name=value" and "--name" forms, collects unknown flags and positional
// arguments instead of failing, and SetFlagsFromEnv then applies variables named by FlagToEnv to
// every flag the command line did not set. Sets are not thread-safe: define, parse and apply the
// environment on one thread during start-up, and only read afterwards.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace flag {

// Returned by Parse when "-help" or "-h" was given and no such flag is defined.
extern const errors::Error ErrHelp;

// The typed value behind a flag. String gives its text form, Set parses a text and stores it.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual errors::Error Set(std::string_view text) = 0;
  // A boolean flag may be given without an argument ("-enable-auth").
  virtual bool IsBoolFlag() const { return false; }
  // The text form of a freshly made value of this kind. The usage listing shows no default that
  // equals it (nor "", "0" or "false").
  virtual std::string ZeroString() const { return ""; }
};

// A value that can also hand out its typed content (every built-in kind is one).
class Getter : public Value {
 public:
  virtual std::any Get() const = 0;
};

// One defined option.
struct Flag {
  std::string Name;      // the name after the dash or dashes
  std::string Usage;     // help text
  ::flag::Value* Value;  // the typed value; owned by the set for built-in kinds
  std::string DefValue;  // Value->String() when the flag was defined
};

// What Parse does after reporting an error.
enum ErrorHandling { ContinueOnError = 0, ExitOnError = 1, PanicOnError = 2 };

class FlagSet {
 public:
  explicit FlagSet(std::string name = "", ::flag::ErrorHandling handling = ContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Prints the usage; when empty the set's default usage is printed.
  std::function<void()> Usage;

  // Defines a flag over a caller-owned value, which must outlive the set. Defining a name twice
  // writes "flag redefined" to the output and aborts the process.
  void Var(::flag::Value* value, std::string_view name, std::string_view usage);

  // Typed definers: the first form writes the default into caller-owned storage, the second
  // allocates storage owned by the set and returns it.
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t value, std::string_view usage);
  void Int32Var(int32_t* p, std::string_view name, int32_t value, std::string_view usage);
  int32_t* Int32(std::string_view name, int32_t value, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t value, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t value, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  uint64_t* Uint64(std::string_view name, uint64_t value, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage);
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double value, std::string_view usage);
  double* Float64(std::string_view name, double value, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds value,
                                     std::string_view usage);

  // The defined flag, or null.
  Flag* Lookup(std::string_view name);
  // Sets a defined flag from text ("no such flag -<name>" otherwise) and records it as set.
  errors::Error Set(std::string_view name, std::string_view text);

  // Parses arguments (without the program path). Unknown flags and positional arguments are
  // collected (Unknown) and do not stop parsing; "--" ends it.
  errors::Error Parse(std::vector<std::string> arguments);
  bool Parsed() const { return parsed_; }
  // Arguments not consumed by Parse (those after "--" or after a failing flag).
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  // Number of flags set by Parse or Set.
  size_t NFlag() const { return actual_.size(); }
  // Unknown flag names (without dashes or value) and positional arguments of the last Parse.
  const std::vector<std::string>& Unknown() const { return unknown_; }

  // Call fn for every set flag (Visit) or every defined flag (VisitAll), in name order.
  void Visit(const std::function<void(Flag&)>& fn);
  void VisitAll(const std::function<void(Flag&)>& fn);

  // Writes the usage listing of every flag to Output(); the closing line break goes to stdout.
  void PrintDefaults();

  // Where messages and usage go; standard error unless SetOutput was given a stream.
  std::ostream& Output() const;
  void SetOutput(std::ostream* output) { output_ = output; }
  const std::string& Name() const { return name_; }
  ::flag::ErrorHandling ErrorHandling() const { return error_handling_; }
  void Init(std::string name, ::flag::ErrorHandling handling);

 private:
  template <typename V, typename P, typename T>
  void Define(P* p, T value, std::string_view name, std::string_view usage);
  template <typename V, typename P, typename T>
  P* Allocate(T value, std::string_view name, std::string_view usage);
  // Parses one argument; false when parsing ends (error, "--" or no arguments left).
  bool ParseOne(errors::Error* err);
  errors::Error Failf(std::string message);
  void CallUsage();
  void DefaultUsage();

  std::string name_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::vector<std::string> unknown_;
  std::vector<std::string> args_;
  ::flag::ErrorHandling error_handling_;
  std::ostream* output_ = nullptr;
  std::vector<std::unique_ptr<::flag::Value>> owned_values_;
  std::vector<std::shared_ptr<void>> owned_storage_;
};

// The label and usage text shown for a flag: a name between back-quotes in the usage text, or
// the label of the value's kind ("(int) ", "(string) ", ...).
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// The process-wide set, made on first use, named after the program path, returning errors.
FlagSet& CommandLine();

// Prints the usage of CommandLine; replaceable. By default writes "Usage of <program>:" and
// the listing to CommandLine's output.
extern std::function<void()> Usage;

// Definers on CommandLine.
void Var(Value* value, std::string_view name, std::string_view usage);
void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
void Int32Var(int32_t* p, std::string_view name, int32_t value, std::string_view usage);
void Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
void UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
void Uint64Var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
void StringVar(std::string* p, std::string_view name, std::string_view value,
               std::string_view usage);
void Float64Var(double* p, std::string_view name, double value, std::string_view usage);
void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds value,
                 std::string_view usage);
// A comma-separated list on CommandLine. The default is split at "," with blanks trimmed from
// each element; a value given later is split at "," without trimming. Empty text: empty list.
void StringListVar(std::vector<std::string>* p, std::string_view name, std::string_view value,
                   std::string_view usage);

// Parses the given arguments (without the program path) into CommandLine.
errors::Error Parse(std::vector<std::string> arguments);
// The unknown flags and positional arguments met by CommandLine's last Parse.
std::vector<std::string> GetUnknownArgs();

// The environment variable of a flag: "<prefix>_<NAME>", "-" written "_", upper case.
std::string FlagToEnv(std::string_view prefix, std::string_view name);

// Sets every flag of a parsed set that the command line did not set from its non-empty
// environment variable; warns on standard output about variables shadowed by the command line.
// Returns the last failure ("invalid value %q for %s: %w"), after trying every flag.
errors::Error SetFlagsFromEnv(std::string_view prefix, FlagSet& set);

}  // namespace flag
