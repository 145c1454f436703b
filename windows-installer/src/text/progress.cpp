#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace tolvane {
namespace {

// Characters (not bytes) of UTF-8 text: what the padding has to cover.
std::size_t characterCount(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string formatSize(std::uint64_t bytes) {
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Switch units before the rounded figure would read 1024.0.
  while (value >= 1023.95 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string formatProgress(std::uint64_t received, std::optional<std::uint64_t> total,
                           std::optional<double> bytesPerSecond) {
  std::string line = "已下载 " + formatSize(received);
  if (total) {
    // Never "100%" before the last byte, and no more than that if the server
    // sends more than it announced.
    const auto percent =
        received >= *total
            ? 100
            : static_cast<std::uint64_t>(static_cast<unsigned __int128>(received) * 100 / *total);
    line += " / " + formatSize(*total) + "（" + std::to_string(percent) + "%）";
  }
  if (bytesPerSecond) {
    line += "，" + formatSize(static_cast<std::uint64_t>(*bytesPerSecond)) + "/s";
  }
  return line;
}

std::string formatExtractionProgress(std::uint64_t files, std::uint64_t totalFiles,
                                     std::uint64_t bytes, std::uint64_t totalBytes) {
  // As in the download's line: never 100% before the last byte.
  const auto percent =
      bytes >= totalBytes
          ? 100
          : static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes) * 100 / totalBytes);
  return "已解压 " + std::to_string(files) + " / " + std::to_string(totalFiles) + " 个文件，" +
         formatSize(bytes) + " / " + formatSize(totalBytes) + "（" + std::to_string(percent) +
         "%）";
}

ProgressLine::ProgressLine(Writer write, Clock::time_point start,
                           std::chrono::milliseconds interval, Format format)
    : write_(std::move(write)), format_(std::move(format)), start_(start), interval_(interval) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(std::uint64_t received, std::optional<std::uint64_t> total,
                          Clock::time_point now) {
  if (finished_) return;
  updated_ = true;
  received_ = received;
  total_ = total;
  if (lastShown_ ? now - *lastShown_ < interval_ : now - start_ < interval_) return;
  show(now);
}

void ProgressLine::finish(Clock::time_point now) {
  if (finished_) return;
  finished_ = true;
  if (!updated_) return;  // nothing reported, nothing to end
  show(now);
  write_("\n");
}

void ProgressLine::show(Clock::time_point now) {
  lastShown_ = now;
  const auto elapsed = std::chrono::duration<double>(now - start_).count();
  std::optional<double> speed;
  if (elapsed > 0) speed = received_ / elapsed;
  std::string line = format_(received_, total_, speed);
  // A shorter line must cover what is left of the previous one.
  const std::size_t length = characterCount(line);
  if (length < shownLength_) line.append(shownLength_ - length, ' ');
  shownLength_ = std::max(shownLength_, length);
  write_("\r" + line);
}

}  // namespace tolvane
