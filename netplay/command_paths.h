#pragma once
// Variables that name files the runtime writes, when their value comes from a control command (the
// override map): such a file stays inside the control directory, so whoever writes the command
// file cannot have the runtime create or replace files elsewhere.
#include <string>

enum CtlPathVerdict {
    CTL_PATH_NOT_A_FILE,  // the variable names no file the runtime writes: the value stands
    CTL_PATH_INSIDE,      // `out` holds the path inside the control directory
    CTL_PATH_REFUSED,     // ".." in it, or an absolute path outside the control directory
};

// True when `name` (any case) names a file or folder the runtime writes.
bool ctl_names_written_file(const char* name);
// The checked path of `value` for variable `name` with the control directory `ctl_dir`: a relative
// name goes into the folder, an absolute one must lie below it. An empty value stays empty (unset).
CtlPathVerdict ctl_path_from_command(const char* ctl_dir, const char* name, const char* value, std::string* out);
