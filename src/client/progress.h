// Progress of a push or pull for the person watching: on a terminal one bar per running file
// and a total line (bytes, percentage, rate, time left), redrawn at most ten times a second;
// elsewhere one line per finished file; nothing when quiet. Not thread-safe: the transfer loop
// drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace client {

class Progress {
 public:
  enum class Mode { kBars, kLines, kQuiet };
  using Clock = std::chrono::steady_clock;

  // bars go to err, the lines of finished files to out.
  Progress(Mode mode, std::FILE* out, std::FILE* err);

  // A file to show; total -1 while unknown, done the bytes already there (a resumed file).
  int Add(std::string name, int64_t total, int64_t done = 0);
  void SetTotal(int id, int64_t total, int64_t done);
  void Advance(int id, int64_t n);
  // The file is finished; note says how ("done", "skipped", "failed: ...").
  void Finish(int id, const std::string& note);
  // Redraws the bars when the last drawing is 100 ms old.
  void Tick();
  // The last drawing: every file finished.
  void End();

  // Bytes moved over the network so far.
  int64_t transferred() const { return transferred_; }

 private:
  struct Item {
    std::string name;
    int64_t total = -1;
    int64_t done = 0;
    int64_t moved = 0;  // bytes of this run, for its rate
    Clock::time_point started;
    bool finished = false;
  };
  void Draw(bool final);
  std::string BarLine(const Item& item, Clock::time_point now) const;
  std::string TotalLine(Clock::time_point now) const;

  Mode mode_;
  std::FILE* out_;
  std::FILE* err_;
  std::vector<Item> items_;
  std::vector<std::string> pending_lines_;  // finished files not printed yet
  int64_t transferred_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point drawn_{};
  int drawn_lines_ = 0;
};

}  // namespace client
