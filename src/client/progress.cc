/*
 * Keeps one Item per added file and turns its counts into text. Finish queues a line for the
 * finished file: lines mode prints it on out_ at once, and bars mode holds it for the next Draw.
 * Tick and End redraw the bars and the total on err_ using ANSI cursor codes. Draw moves back up
 * over the lines it drew last time, so drawn_lines_ must always match what the previous Draw
 * wrote. Ids are indexes into items_, handed out in order by Add, and the other methods use them
 * unchecked.
 */
#include "client/progress.h"

#include <algorithm>

#include "client/format.h"

namespace client {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;
// At most this many unfinished files get a bar; the others count only in the total line.
constexpr size_t kMaxBars = 8;

double Seconds(Progress::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Gives "-" before any time has passed; otherwise whole bytes per second, e.g. 3 MiB over 2 s
// gives HumanSize(1572864) + "/s".
std::string Rate(int64_t bytes, double seconds) {
  if (seconds <= 0) return "-";
  return HumanSize(static_cast<int64_t>(static_cast<double>(bytes) / seconds)) + "/s";
}

std::string Percent(int64_t done, int64_t total) {
  // A total of 0 counts as complete and a negative (unknown) total as "?"; integer division
  // truncates, so 999 of 1000 shows " 99%".
  if (total <= 0) return total == 0 ? "100%" : "?";
  char text[16];
  std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(100 * done / total));
  return text;
}

}  // namespace

Progress::Progress(Mode mode, std::FILE* out, std::FILE* err) : mode_(mode), out_(out), err_(err) {}

int Progress::Add(std::string name, int64_t total, int64_t done) {
  // moved starts at 0 even when done does not, so a resumed file's rate counts only the bytes of
  // this run.
  items_.push_back(Item{std::move(name), total, done, 0, Clock::now(), false});
  return static_cast<int>(items_.size()) - 1;
}

void Progress::SetTotal(int id, int64_t total, int64_t done) {
  items_[id].total = total;
  items_[id].done = done;
}

// done feeds the bar, moved this file's rate, and transferred_ the total rate and the ETA.
void Progress::Advance(int id, int64_t n) {
  items_[id].done += n;
  items_[id].moved += n;
  transferred_ += n;
}

void Progress::Finish(int id, const std::string& note) {
  Item& item = items_[id];
  item.finished = true;
  if (mode_ == Mode::kQuiet) return;
  std::string line = item.name + "  " + note;
  // Size and rate are added only when the total is known and the note is exactly "done".
  if (item.total >= 0 && note == "done") {
    line += "  " + HumanSize(item.total);
    // The rate of a file that took a moment says nothing.
    if (item.moved >= (1 << 20))
      line += "  " + Rate(item.moved, Seconds(Clock::now() - item.started));
  }
  pending_lines_.push_back(std::move(line));
  // In bars mode the line stays pending until Draw prints it on err_ above the bars.
  if (mode_ == Mode::kLines) {
    for (const auto& l : pending_lines_) std::fprintf(out_, "%s\n", l.c_str());
    std::fflush(out_);
    pending_lines_.clear();
  }
}

void Progress::Tick() {
  if (mode_ != Mode::kBars) return;
  auto now = Clock::now();
  if (now - drawn_ < kRedraw) return;
  drawn_ = now;
  Draw(false);
}

void Progress::End() {
  if (mode_ == Mode::kBars) Draw(true);
}

std::string Progress::BarLine(const Item& item, Clock::time_point now) const {
  // E.g. 1 GiB done of 3 GiB gives 30 * 1 / 3 = 10 '#'; the clamp keeps a done count past the
  // total from overrunning the bar, and an unknown total draws an empty bar.
  int filled = item.total > 0 ? static_cast<int>(kBarWidth * item.done / item.total) : 0;
  filled = std::clamp(filled, 0, kBarWidth);
  std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
  return item.name + "  " + bar + " " + Percent(item.done, item.total) + "  " +
         HumanSize(item.done) + "  " + Rate(item.moved, Seconds(now - item.started));
}

std::string Progress::TotalLine(Clock::time_point now) const {
  int64_t done = 0, total = 0;
  size_t finished = 0;
  bool known = true;
  // Finished files count too; a single unknown total hides the overall size, percentage and ETA.
  for (const Item& item : items_) {
    done += item.done;
    if (item.total < 0) known = false;
    total += std::max<int64_t>(item.total, 0);
    finished += item.finished;
  }
  double elapsed = Seconds(now - started_);
  std::string line = "total  " + HumanSize(done);
  if (known) line += " / " + HumanSize(total) + "  " + Percent(done, total);
  line += "  " + Rate(transferred_, elapsed);
  // The ETA divides what is left by the average rate since construction, e.g. 600 MiB left at 60
  // MiB/s gives 10 s.
  if (known && transferred_ > 0 && elapsed > 0 && total > done) {
    double rate = static_cast<double>(transferred_) / elapsed;
    line +=
        "  ETA " + HumanDuration(static_cast<int64_t>(static_cast<double>(total - done) / rate));
  }
  line += "  (" + std::to_string(finished) + "/" + std::to_string(items_.size()) + " files)";
  return line;
}

void Progress::Draw(bool final) {
  auto now = Clock::now();
  std::string screen;
  // Back over the last drawing, then the newly finished files, then the bars and the total.
  if (drawn_lines_ > 0) screen += "\x1b[" + std::to_string(drawn_lines_) + "F";
  for (const auto& line : pending_lines_) screen += "\x1b[2K" + line + "\n";
  pending_lines_.clear();
  int lines = 0;
  if (!final) {
    size_t shown = 0;
    for (const Item& item : items_) {
      if (item.finished || shown == kMaxBars) continue;
      screen += "\x1b[2K" + BarLine(item, now) + "\n";
      ++shown;
      ++lines;
    }
  }
  screen += "\x1b[2K" + TotalLine(now) + "\n\x1b[J";
  ++lines;
  // The final drawing shows only the total and resets the count, so nothing later moves back over
  // it.
  drawn_lines_ = final ? 0 : lines;
  std::fputs(screen.c_str(), err_);
  std::fflush(err_);
}

}  // namespace client
