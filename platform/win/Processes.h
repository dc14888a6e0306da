#pragma once
// Processes. A program named with ".exe" (or no suffix) runs the file without the suffix, found
// as given, beside our executables, in the working folder, or on PATH. Children never inherit a
// raised scheduling policy or priority: they start with the normal policy and the priority their
// creation flags ask for. TerminateProcess kills and reaps. A process handle closed without a wait
// still has its process reaped, as soon as it ends.

#include <string>
#include <string_view>
#include <vector>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;  // standard handles go to /dev/null
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;  // standard handles go to /dev/null
// Ours, not a Windows flag: the child is killed (SIGKILL) when this process ends, however it ends,
// and exits at once if this process has already gone. Such children are created by one thread of
// this layer that lives as long as the process, since the kernel ties them to the creating thread.
inline constexpr DWORD CREATE_TIED_TO_CALLER = 0x40000000;

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;  // the main thread: waits end with the process
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The child's arguments are the command line split by the Windows rules (so, as on Windows, a
// command line that does not start with the program name shifts the arguments); without a command
// line, the program name alone. A program that cannot be found fails with ERROR_FILE_NOT_FOUND.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// Kills the process and waits for it to end, ten seconds at most (a process the kernel holds,
// frozen or in an uninterruptible wait, ends only later: it is then reaped once it has ended); its
// exit code becomes `exitCode` once it has ended. A process that has already ended, a child not
// yet reaped included: FALSE with ERROR_ACCESS_DENIED, and it keeps its own exit code.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// Ours, not a Windows call: terminates the `count` processes as TerminateProcess does, all together:
// each is killed first, then each is waited for and reaped, up to `milliseconds` in all. FALSE
// when one of them could not be killed (an ended one among them, which keeps its exit code) or
// has not ended in time; one still running then is reaped once it ends.
BOOL TerminateProcesses(DWORD count, const HANDLE* processes, UINT exitCode, DWORD milliseconds);
// Ours, not a Windows call: asks the process to end as a service manager's stop would (SIGTERM),
// and returns at once; it ends through its own handler, or at once when it has none. A process that
// has already ended: FALSE with ERROR_ACCESS_DENIED.
BOOL RequestProcessEnd(HANDLE process);
// Ours, not a Windows call: TRUE when the process has ended or its end is under way (a kill has
// reached it, or it has begun to exit), so that a wait for its end is a wait of moments; FALSE while
// it runs on, or when it cannot be told.
BOOL ProcessEndUnderWay(HANDLE process);
// STILL_ACTIVE while running; the exit status, or 128 + signal number for a process ended by a
// signal it was not sent by TerminateProcess.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
DWORD GetProcessId(HANDLE process);
// A handle to any process of the machine (waitable; no exit code for processes not our children).
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
[[noreturn]] void ExitProcess(UINT exitCode);

// Priority classes. REALTIME_PRIORITY_CLASS gives the best priority the OS allows without a
// realtime scheduling policy; HIGH and ABOVE_NORMAL fall back likewise when not allowed.
BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);
DWORD GetPriorityClass(HANDLE process);

// The Windows command-line splitting rules (quotes, and backslashes before quotes).
std::vector<std::string> splitCommandLine(std::string_view commandLine);
// The inverse: one argument quoted so that splitCommandLine gives it back.
std::string quoteArgument(std::string_view argument);

// Ours, not a Windows call: a Windows process holds as many handles as it needs, while each
// child here costs descriptors (the pipes of an output its parent keeps), so that hundreds of
// workers do not fit in the usual soft open-files limit of 1024. Raises this process's soft limit
// to its hard one; the children it creates from then on begin with the soft limit it had before.
// Whether the limit is now the hard one.
bool RaiseOpenFileLimit();

// For this layer: `pid`, a child of ours that no handle owns, is reaped as soon as it has ended,
// so it never stays a zombie.
void reapLater(int pid);
void reapFinishedChildren();

// The full path of the running executable (module null only; the wide form is in Modules.h).
DWORD GetModuleFileNameA(HANDLE module, LPSTR fileName, DWORD size);

}  // namespace vorn::win
