/*
 * Windows path text handled purely by bytes. volumePrefixLength finds a drive or share prefix;
 * canonicalPath keeps that prefix and folds the rest into elements; joinPath, parentPath and
 * isWithin expect or produce that canonical text. literalPath adds the "\\?\" forms.
 */
#include "path.h"

#include <vector>

namespace tolvane {
namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

std::size_t volumePrefixLength(std::string_view path) {
  // "C:" counts even without a separator after it, so "C:dir" has the prefix "C:".
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
  if (path.size() >= 3 && isPathSeparator(path[0]) && isPathSeparator(path[1]) &&
      !isPathSeparator(path[2])) {
    std::size_t i = 2;
    while (i < path.size() && !isPathSeparator(path[i])) ++i;  // server
    if (i >= path.size()) return path.size();
    ++i;
    // "\\srv\\x" stops at the doubled separator and returns 5, the prefix "\\srv"; "\\srv\share\a"
    // returns 10, the prefix "\\srv\share".
    if (i >= path.size() || isPathSeparator(path[i])) return i - 1;  // no share: just \\server
    while (i < path.size() && !isPathSeparator(path[i])) ++i;        // share
    return i;
  }
  return 0;
}

bool isAbsolutePath(std::string_view path) {
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isPathSeparator(path[2])) {
    return true;
  }
  return path.size() >= 3 && isPathSeparator(path[0]) && isPathSeparator(path[1]) &&
         !isPathSeparator(path[2]);
}

bool isDriveRoot(std::string_view path) {
  return path.size() == 3 && isDriveLetter(path[0]) && path[1] == ':' && isPathSeparator(path[2]);
}

std::string literalPath(std::string_view absolutePath) {
  const bool drivePath = absolutePath.size() >= 3 && isDriveLetter(absolutePath[0]) &&
                         absolutePath[1] == ':' && absolutePath[2] == '\\';
  // Only a backslash after the colon qualifies: "C:/x" comes back unchanged.
  if (drivePath) return "\\\\?\\" + std::string(absolutePath);
  const bool sharePath = absolutePath.size() > 2 && absolutePath[0] == '\\' &&
                         absolutePath[1] == '\\' && absolutePath[2] != '?' &&
                         absolutePath[2] != '.';
  if (sharePath) return "\\\\?\\UNC\\" + std::string(absolutePath.substr(2));
  return std::string(absolutePath);
}

std::string withBackslashes(std::string_view path) {
  std::string result(path);
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  return result;
}

std::string canonicalPath(std::string_view path) {
  const std::size_t volume = volumePrefixLength(path);
  const std::string prefix = withBackslashes(path.substr(0, volume));
  const std::string_view rest = path.substr(volume);
  const bool rooted = !rest.empty() && isPathSeparator(rest.front());
  // A drive prefix is exactly 2 bytes, so anything longer is a share.
  const bool isShare = volume > 2;  // a share is always rooted

  std::vector<std::string_view> elements;
  std::size_t start = 0;
  // The `<=` makes the piece after the last separator count too; empty pieces are skipped below.
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !isPathSeparator(rest[end])) ++end;
    const std::string_view element = rest.substr(start, end - start);
    if (element.empty() || element == ".") {
      // nothing
    } else if (element == "..") {
      // Relative "a\..\..\b": "a" is popped, the second ".." is kept, giving "..\b".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted && !isShare) {
        elements.push_back(element);  // stays at the start of a relative path
      }                               // else: dropped at the root
    } else {
      elements.push_back(element);
    }
    start = end + 1;
  }

  std::string result = prefix;
  // A share with no elements loses its trailing separator: "\\srv\share\" becomes "\\srv\share",
  // while "C:\" stays rooted.
  if (rooted || (isShare && !elements.empty())) result += '\\';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) result += '\\';
    result += elements[i];
  }
  // "a\.." gives "."; "C:a\.." gives "C:.".
  if (elements.empty() && !rooted && !isShare) result += '.';
  return result;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool first = true;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    // "D:" and "x" join as "D:x", not "D:\x".
    if (!first && joined.back() != ':') joined += '\\';
    joined += element;
    first = false;
  }
  if (joined.empty()) return joined;
  return canonicalPath(joined);
}

std::string_view parentPath(std::string_view absolutePath) {
  const std::size_t separator = absolutePath.find_last_of('\\');
  // Also "\x", whose only separator is the first byte, gets an empty parent.
  if (separator == std::string_view::npos || separator == 0) return {};
  // The parent of "C:\x" is the root "C:\", which keeps its separator.
  const bool parentIsDriveRoot = separator == 2 && isDriveRoot(absolutePath.substr(0, 3));
  return absolutePath.substr(0, parentIsDriveRoot ? 3 : separator);
}

bool isWithin(std::string_view target, std::string_view root) {
  if (target == root) return true;
  if (root.empty() || target.size() <= root.size()) return false;
  // A matching prefix alone would accept "C:\Tolvane2" under "C:\Tolvane"; the next line requires
  // a separator after it.
  if (target.substr(0, root.size()) != root) return false;
  // A root such as "C:\" already ends in the separator.
  return root.back() == '\\' || target[root.size()] == '\\';
}

}  // namespace tolvane
