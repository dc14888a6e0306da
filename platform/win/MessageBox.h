#pragma once
// Message boxes, for programs that report to the user with them. There is no desktop dialog here:
// the message goes to standard error as one line, "<caption>: <text>".

#include "platform/win/WinTypes.h"

namespace vorn::win {

using HWND = void*;

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr int IDOK = 1;

// Writes the line in one write, so lines of processes sharing standard error do not interleave;
// a text that ends with a line break gets no second one. Answers IDOK, or 0 with the last error
// set when the line cannot be written.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

}  // namespace vorn::win
