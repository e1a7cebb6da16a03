#pragma once
// What the launcher starts, worked out from its own path, its command line, the system folder
// and the PATH text: the folder, the script, the interpreter and the command line. Portable: the
// program (launch/win32/) asks the system for the inputs and starts what this returns.
//
// Every text has a fixed capacity in UTF-16 units, its terminator included. A text that does not
// fit is never cut (a cut argument can mean something else): the plan says so and nothing starts.
#include <cstddef>
#include <string>
#include <string_view>

#include "host/program_search.h"

constexpr size_t kLauncherOwnPathCapacity = 32768; // the buffer the own path is asked into
constexpr size_t kLauncherFolderCapacity = 32768;
constexpr size_t kLauncherScriptCapacity = 32767;
constexpr size_t kLauncherInterpreterCapacity = 32767;
constexpr size_t kLauncherCommandLineCapacity = 98303;
// The longest command line a process start takes, its terminator included.
constexpr size_t kProcessCommandLineCapacity = 32767;

constexpr int kLauncherExitStarted = 0;
constexpr int kLauncherExitFailed = 1;    // after the message box
constexpr int kLauncherExitNoOwnPath = 2; // silent

inline constexpr std::u16string_view kLauncherScriptLeaf = u"launcher\\qvra_launcher.pyw";
inline constexpr std::u16string_view kLauncherInterpreterLeaf = u"python\\pythonw.exe";
inline constexpr std::u16string_view kLauncherInterpreterName = u"pythonw.exe";
inline constexpr std::u16string_view kLauncherCaption = u"QVRA Online";
inline constexpr std::u16string_view kLauncherFailureText =
    u"Could not start the launcher.\n\nThe folder must contain python\\pythonw.exe and "
    u"launcher\\qvra_launcher.pyw -- extract the whole zip again.";

enum class LaunchOutcome {
    ready,          // start `application` (none: the command line's first token) with `command_line`
    no_own_path,    // the own path is empty, fills its buffer or holds a NUL
    unfit,          // a path or the command line does not fit, or an argument holds a NUL
    no_interpreter, // neither the folder's interpreter nor one on the search
};

struct LaunchInputs {
    std::u16string_view own_path;
    std::u16string_view arguments; // the command line after the program's name
    std::u16string_view system_folder;
    std::u16string_view path_text;
    ProgramProbe probe;
    void* probe_ctx;
};

struct LaunchPlan {
    LaunchOutcome outcome = LaunchOutcome::no_own_path;
    std::u16string folder;      // up to and including the own path's last backslash; may be empty
    std::u16string script;      // folder + "launcher\qvra_launcher.pyw"
    std::u16string interpreter; // as the command line names it: the folder's, or "pythonw.exe"
    std::u16string application; // the file to start when the command line's first token is a bare name
    std::u16string command_line;
};

// Appends `part` to `out` when the result, its terminator included, fits `capacity`; else leaves
// `out` as it was and answers false.
bool launcher_append(std::u16string* out, size_t capacity, std::u16string_view part);

// The quoted interpreter, a blank, the quoted script, then a blank and the arguments unchanged
// when there are any. False when it does not fit kLauncherCommandLineCapacity.
bool launcher_command_line(std::u16string_view interpreter, std::u16string_view script,
                           std::u16string_view arguments, std::u16string* out);

LaunchPlan launcher_plan(const LaunchInputs& in);

// The exit code for a plan that could not start (a ready plan's start decides its own).
int launcher_exit_code(LaunchOutcome outcome);
