#include "driver.h"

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

void runInstallation(const InstallerSettings& settings) {
  const Expected<std::string> installDir = defaultInstallDir();
  if (!installDir.ok()) return fail(installDir.status());
  const std::string archive = archivePath();

  print("正在下载岚舟 Windows " + settings.version + "\n" + settings.downloadURL + "\n");
  DownloadRequest request;
  request.url = settings.downloadURL;
  request.archivePath = archive;
  request.userAgent = "Tolvane-Setup/" + settings.version;
  request.expectedDigest = settings.expectedArchiveDigest;
  request.limits = settings.limits;
  // The progress line only where someone watches it: a redirected transcript
  // holds the driver's messages and nothing else.
  std::optional<ProgressLine> progress;
  if (outputIsConsole()) {
    progress.emplace(print);
    request.progress = [&progress](std::uint64_t received, std::optional<std::uint64_t> total) {
      progress->update(received, total);
    };
  }
  Status downloaded = download(request);
  if (progress) progress->finish();  // the next message starts on a line of its own
  if (!downloaded.ok()) return fail(downloaded);

  print("正在安装到 " + installDir.value() + "\n");
  if (Status status = extractZip(archive, installDir.value()); !status.ok()) return fail(status);

  const std::string executable = executablePath(installDir.value());
  // A missing shortcut must not cost the user the installation.
  (void)createDesktopShortcut(executable, installDir.value());

  printLine("岚舟已安装，正在启动。");
  startApplication(executable);
  printLine("如果没有自动启动，请从桌面快捷方式或安装目录打开 Tolvane.exe。按 Enter 退出安装器。");
  waitForEnter();
}

}  // namespace tolvane
