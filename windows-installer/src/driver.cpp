#include "driver.h"

#include <exception>
#include <new>

#include "console.h"
#include "extraction.h"
#include "locations.h"
#include "process.h"
#include "progress.h"
#include "shortcut.h"
#include "win32.h"

namespace tolvane {
namespace {

// Started by full path, without arguments, and left running on its own.
void startApplication(const std::string& executable) {
  const std::wstring commandLine = L"\"" + widen(executable) + L"\"";
  (void)startProcess(executable, commandLine);
}

}  // namespace

void fail(const Status& error) {
  print("安装失败：" + error.error() + "\n");
  printLine("请把本窗口截图发给客服。按 Enter 退出。");
  waitForEnter();
}

Status caughtException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Status::failure(systemErrorText(ERROR_NOT_ENOUGH_MEMORY));
  } catch (const std::exception& e) {
    return Status::failure(std::string("internal error: ") + e.what());
  } catch (...) {
    return Status::failure("internal error");
  }
}

Status guarded(const std::function<Status()>& step) noexcept {
  try {
    return step();
  } catch (...) {
    try {
      return caughtException();
    } catch (...) {
      return Status::failure("out of memory");  // short enough to need no allocation
    }
  }
}

namespace {

// The download, with its progress line only where someone watches it: a
// redirected transcript holds the driver's messages and nothing else.
Status downloadArchive(const InstallerSettings& settings, const std::string& archive) {
  DownloadRequest request;
  request.url = settings.downloadURL;
  request.archivePath = archive;
  request.userAgent = "Tolvane-Setup/" + settings.version;
  request.expectedDigest = settings.expectedArchiveDigest;
  request.limits = settings.limits;
  std::optional<ProgressLine> progress;
  if (outputIsConsole()) {
    progress.emplace(print);
    request.progress = [&progress](std::uint64_t received, std::optional<std::uint64_t> total) {
      progress->update(received, total);
    };
  }
  const Status downloaded = guarded([&request] { return download(request); });
  if (progress) progress->finish();  // the next message starts on a line of its own
  return downloaded;
}

// The extraction, with a line of its own in a console, as the download has.
Status extractWithProgress(const std::string& archive, const std::string& installDir) {
  std::optional<ProgressLine> progress;
  ExtractionCounts latest;
  ExtractionProgress report;
  if (outputIsConsole()) {
    progress.emplace(print, ProgressLine::Clock::now(), ProgressLine::defaultInterval,
                     [&latest](std::uint64_t, std::optional<std::uint64_t>, std::optional<double>) {
                       return formatExtractionProgress(latest.files, latest.totalFiles,
                                                       latest.bytes, latest.totalBytes);
                     });
    report = [&progress, &latest](const ExtractionCounts& counts) {
      latest = counts;
      progress->update(counts.bytes, counts.totalBytes);
    };
  }
  const Status extracted = guarded([&] { return extractZip(archive, installDir, report); });
  if (progress) progress->finish();  // the next message starts on a line of its own
  return extracted;
}

// The sequence up to the closing hint; the first failure ends it.
Status install(const InstallerSettings& settings) {
  const Expected<std::string> installDir = defaultInstallDir();
  if (!installDir.ok()) return installDir.status();
  const Expected<std::string> archive = archivePath();
  if (!archive.ok()) return archive.status();

  print("正在下载岚舟 Windows " + settings.version + "\n" + settings.downloadURL + "\n");
  if (Status status = downloadArchive(settings, archive.value()); !status.ok()) return status;

  print("正在安装到 " + installDir.value() + "\n");
  if (Status status = extractWithProgress(archive.value(), installDir.value()); !status.ok()) {
    return status;
  }

  const std::string executable = executablePath(installDir.value());
  // A missing shortcut must not cost the user the installation.
  (void)guarded([&] { return createDesktopShortcut(executable, installDir.value()); });

  printLine("岚舟已安装，正在启动。");
  startApplication(executable);
  printLine("如果没有自动启动，请从桌面快捷方式或安装目录打开 Tolvane.exe。按 Enter 退出安装器。");
  return Status();
}

}  // namespace

void runInstallation(const InstallerSettings& settings) {
  // Whatever escapes the steps still reaches the user as a failure, and the
  // window still waits.
  const Status outcome = guarded([&settings] { return install(settings); });
  if (!outcome.ok()) return fail(outcome);
  waitForEnter();
}

}  // namespace tolvane
