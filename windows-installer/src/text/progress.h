// The download's progress line: one console line rewritten in place while the
// package arrives, so that a slow download does not look like a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// "512 B", "12.3 KB", "1.5 GB": one decimal above a kilobyte, units of 1024
// as Windows shows file sizes.
std::string formatSize(std::uint64_t bytes);

// The line's text, without "\r": bytes received, then "/ total (percent)"
// when the total is known, then the speed when one is known.
std::string formatProgress(std::uint64_t received, std::optional<std::uint64_t> total,
                           std::optional<double> bytesPerSecond);

// The extraction's line: files and bytes written of their totals, and the
// share of the bytes.
std::string formatExtractionProgress(std::uint64_t files, std::uint64_t totalFiles,
                                     std::uint64_t bytes, std::uint64_t totalBytes);

// Rewrites one line through `write` as the work goes on, at most once per
// `interval`, and ends it with a line feed in finish(). Nothing at all is
// written when no progress was reported. The text is formatProgress's unless
// the line is given another format.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;
  using Format = std::function<std::string(std::uint64_t done, std::optional<std::uint64_t> total,
                                           std::optional<double> perSecond)>;

  static constexpr std::chrono::milliseconds defaultInterval{250};

  explicit ProgressLine(Writer write, Clock::time_point start = Clock::now(),
                        std::chrono::milliseconds interval = defaultInterval,
                        Format format = formatProgress);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();  // finishes the line if finish() was not called

  void update(std::uint64_t received, std::optional<std::uint64_t> total,
              Clock::time_point now = Clock::now());

  // Shows the final figures and moves to the next line, so that the next
  // message starts on a line of its own. Later calls do nothing.
  void finish(Clock::time_point now = Clock::now());

 private:
  void show(Clock::time_point now);

  Writer write_;
  Format format_;
  Clock::time_point start_;
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> lastShown_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  std::size_t shownLength_ = 0;  // characters of the longest line shown
  bool updated_ = false;
  bool finished_ = false;
};

}  // namespace tolvane
