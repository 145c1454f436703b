// The installation sequence and its console messages.
#pragma once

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

}  // namespace tolvane
