// What the extraction needs of the system it writes to, and nothing more:
// the full form of a path, folders, and files written from start to end. The
// installer's target is the Win32 file system; the tests, the fuzzer and the
// release's package checker write into an in-memory model of a Windows file
// system instead, with the same extraction in front of it.
//
// Paths are UTF-8 with "\" as separator. The extraction hands makeFolder and
// createFile only absolute paths in canonical form that it got from fullPath
// and checked to lie inside the install folder; a target's errors carry the
// system's own text in the form "op path: reason".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "status.h"

namespace tolvane {

// A file being written; closed by close(), or on destruction when a failure
// came first (the failing file may then stay partly written).
class OutputFile {
 public:
  virtual ~OutputFile() = default;

  // Writes all of `data` after what was written before.
  virtual Status write(std::string_view data) = 0;

  // Closes the file. Closing can be where a delayed write fails, which
  // loses data as surely as a failed write.
  virtual Status close() = 0;
};

class ExtractionTarget {
 public:
  virtual ~ExtractionTarget() = default;

  // `path` as the system resolves it (completed from the current directory
  // and drive, its last element's trailing dots and blanks dropped, as
  // GetFullPathNameW does), in canonical form.
  virtual Expected<std::string> fullPath(std::string_view path) = 0;

  // Makes the folder `path` and every missing parent; a folder that is
  // already there is success.
  virtual Status makeFolder(std::string_view path) = 0;

  // Creates the file `path`, or replaces the file there, empty; read-only
  // when asked. A read-only file already there is not replaced.
  virtual Expected<std::unique_ptr<OutputFile>> createFile(std::string_view path,
                                                           bool readOnly) = 0;
};

}  // namespace tolvane
