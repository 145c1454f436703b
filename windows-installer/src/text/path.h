// Every rule about path text, in one place: Windows paths as UTF-8 with "\"
// as separator, handled purely as text (nothing here asks the file system).
// The guarantee that no archive entry escapes the install directory rests on
// canonicalPath and isWithin below.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvane {

bool isPathSeparator(char c);  // "\" or "/"

// Length of the leading drive ("C:") or share ("\\server\share") prefix; 0
// when there is none.
std::size_t volumePrefixLength(std::string_view path);

// "C:\dir" or "\\server\share\dir". "C:dir" and "\dir" depend on the current
// directory of a drive, so they count as relative.
bool isAbsolutePath(std::string_view path);

// "C:\" (or "C:/"): a drive's root, which keeps its separator.
bool isDriveRoot(std::string_view path);

// The name that hands an absolute, already resolved path to the system
// literally, so that it neither parses it a second time nor stops at
// MAX_PATH: "\\?\C:\x" for a drive path, "\\?\UNC\server\share\x" for a
// share; device paths ("\\?\", "\\.\") and relative ones come back unchanged.
std::string literalPath(std::string_view absolutePath);

// Every "/" turned into "\".
std::string withBackslashes(std::string_view path);

// The canonical form, purely by text: "/" becomes "\", separators collapse,
// "." elements go, ".." removes the element before it (never the drive or
// share prefix, and never climbing above the root of a rooted path), no
// trailing separator except on a root; a path that reduces to nothing is ".".
// An absolute path in this form holds no "." or ".." element.
std::string canonicalPath(std::string_view path);

// Joins the non-empty elements with "\" (directly after a bare drive such as
// "D:") and returns the result in canonical form; empty when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// The folder holding `absolutePath` (canonical): "C:\a" for "C:\a\b", the
// root "C:\" for "C:\a" and for the root itself; empty without a separator.
std::string_view parentPath(std::string_view absolutePath);

// True when `target` is `root` or lies below it. Both are absolute paths in
// canonical form; the comparison is by bytes, case-sensitive, so a sibling
// whose name merely starts with root's ("Tolvane2") is outside.
bool isWithin(std::string_view target, std::string_view root);

}  // namespace tolvane
