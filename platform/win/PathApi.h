#pragma once
// The shell's path helpers on wide paths of at most MAX_PATH characters, for both path styles:
// "/" and "\" are both separators, a path is absolute when it begins with one or with a drive
// ("C:"), and the separator these functions add is the one the path already uses ("\" in a path
// with backslashes only, else "/", the one Linux paths need).

#include "platform/win/WinTypes.h"

namespace vorn::win {

BOOL PathIsRelativeW(LPCWSTR path);
// dest = file when it is absolute, else folder + separator + file; "." and ".." parts resolved
// (".." never climbs above the root). dest holds MAX_PATH characters; a longer result answers null
// with ERROR_FILENAME_EXCED_RANGE and an empty dest.
LPWSTR PathCombineW(LPWSTR dest, LPCWSTR folder, LPCWSTR file);
// Adds a separator unless there is one; answers the terminator, or null when MAX_PATH would be
// exceeded.
LPWSTR PathAddBackslashW(LPWSTR path);
// Removes one trailing separator (not the root's); answers the terminator's position.
LPWSTR PathRemoveBackslashW(LPWSTR path);
// Cuts the last component and its separator (the root stays); TRUE when something was cut.
BOOL PathRemoveFileSpecW(LPWSTR path);
// path = path + separator + more, resolved as by PathCombineW; FALSE when it would not fit.
BOOL PathAppendW(LPWSTR path, LPCWSTR more);
// The last component (after the last separator), or the path itself without one.
LPWSTR PathFindFileNameW(LPWSTR path);
LPCWSTR PathFindFileNameW(LPCWSTR path);

}  // namespace vorn::win
