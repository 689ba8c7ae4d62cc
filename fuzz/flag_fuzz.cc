// Feeds command lines to FlagSet::Parse over a flag of every kind (bool, int, int32, int64, uint,
// uint64, string, float64, duration, string list) and environment values to SetFlagsFromEnv, then
// lists the usage; every value's text must read back as the same value. The input's NUL-separated
// items up to the first empty one are the arguments; the items after it are the environment values
// of the flags, in name order.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kivoCloud/utils/flag/flag.h"
#include "kivoCloud/utils/flag/values.h"

namespace {

constexpr std::string_view kPrefix = "FUZZ";

std::vector<std::string> Split(std::string_view input) {
  std::vector<std::string> items;
  for (;;) {
    size_t nul = input.find('\0');
    items.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return items;
    input.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // SetFlagsFromEnv warns on standard output; keep the fuzzer's output readable.
  static const bool quiet = [] {
    std::cout.rdbuf(nullptr);
    return true;
  }();
  (void)quiet;

  std::vector<std::string> items =
      Split(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> args;
  size_t i = 0;
  for (; i < items.size() && !items[i].empty(); ++i) args.push_back(items[i]);

  flag::FlagSet fs("fuzz", flag::ContinueOnError);
  std::ostringstream output;
  fs.SetOutput(&output);
  bool b;
  int64_t n, n64;
  int32_t n32;
  uint64_t u, u64;
  std::string s;
  double f;
  std::chrono::nanoseconds d;
  std::vector<std::string> list;
  fs.BoolVar(&b, "enable-auth", false, "a `switch`");
  fs.IntVar(&n, "max-log-size", 1024, "an int");
  fs.Int32Var(&n32, "abort-days", 1, "an int32");
  fs.Int64Var(&n64, "log-max-mb", 700, "an int64");
  fs.UintVar(&u, "workers", 2, "a uint");
  fs.Uint64Var(&u64, "part-size", 20971520, "a uint64");
  fs.StringVar(&s, "listen_addr", "", "a string");
  fs.Float64Var(&f, "ratio", 0.5, "a float64");
  fs.DurationVar(&d, "vm-list-cache-ttl", std::chrono::seconds(30), "a duration");
  flag::StringList list_value("a, b", &list);
  fs.Var(&list_value, "cipher-suites", "a list");

  (void)fs.Parse(args);
  std::vector<std::string> names;
  fs.VisitAll([&](flag::Flag& fl) { names.push_back(flag::FlagToEnv(kPrefix, fl.Name)); });
  for (size_t k = 0; k < names.size() && ++i < items.size(); ++k) {
    setenv(names[k].c_str(), items[i].c_str(), 1);
  }
  (void)flag::SetFlagsFromEnv(kPrefix, fs);
  // Whatever a flag holds, its text (shown as a default, set again from the environment) reads
  // back as the same value.
  fs.VisitAll([](flag::Flag& fl) {
    (void)flag::UnquoteUsage(fl);
    std::string text = fl.Value->String();
    if (fl.Value->Set(text) || fl.Value->String() != text) std::abort();
  });
  fs.PrintDefaults();
  for (const std::string& name : names) unsetenv(name.c_str());
  return 0;
}
