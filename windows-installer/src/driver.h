// The installation sequence and its console messages.
#pragma once

#include <functional>
#include <string>

#include "download.h"
#include "status.h"

namespace tolvane {

// What the build fixes: the package's address and digest, and the limits.
struct InstallerSettings {
  std::string version;
  std::string downloadURL;
  std::string expectedArchiveDigest;
  DownloadLimits limits;
};

// Runs the whole installation, reports its outcome on the console and waits
// for Enter. Never fails: every failure ends in fail().
void runInstallation(const InstallerSettings& settings);

// Prints the failure and the support line, then waits for Enter.
void fail(const Status& error);

// Runs `step`, turning any exception it lets out into a failure, so that no
// exception ends the run without a message: out of memory reads as the
// system's text for it, anything else as "internal error: <what>".
Status guarded(const std::function<Status()>& step) noexcept;

// The failure for the exception being handled; only inside a catch block.
Status caughtException();

}  // namespace tolvane
