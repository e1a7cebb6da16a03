#include "launch/launcher_cmdline.h"

namespace {

bool holds_nul(std::u16string_view text) {
    return text.find(u'\0') != std::u16string_view::npos;
}

// Nothing that did not fit is kept, and a refused plan has nothing to start.
LaunchPlan fail(LaunchPlan plan, LaunchOutcome why) {
    plan.outcome = why;
    plan.application.clear();
    plan.command_line.clear();
    return plan;
}

} // namespace

bool launcher_append(std::u16string* out, size_t capacity, std::u16string_view part) {
    if (out->size() + part.size() + 1 > capacity) return false;
    out->append(part);
    return true;
}

bool launcher_command_line(std::u16string_view interpreter, std::u16string_view script,
                           std::u16string_view arguments, std::u16string* out) {
    constexpr size_t cap = kLauncherCommandLineCapacity;
    std::u16string line;
    bool fits = launcher_append(&line, cap, u"\"") && launcher_append(&line, cap, interpreter) &&
                launcher_append(&line, cap, u"\" \"") && launcher_append(&line, cap, script) &&
                launcher_append(&line, cap, u"\"");
    if (fits && !arguments.empty())
        fits = launcher_append(&line, cap, u" ") && launcher_append(&line, cap, arguments);
    if (!fits) return false;
    *out = std::move(line);
    return true;
}

LaunchPlan launcher_plan(const LaunchInputs& in) {
    LaunchPlan plan;
    if (in.own_path.empty() || in.own_path.size() >= kLauncherOwnPathCapacity || holds_nul(in.own_path))
        return fail(std::move(plan), LaunchOutcome::no_own_path);

    size_t last = in.own_path.rfind(u'\\');
    std::u16string_view folder =
        last == std::u16string_view::npos ? std::u16string_view{} : in.own_path.substr(0, last + 1);
    if (!launcher_append(&plan.folder, kLauncherFolderCapacity, folder))
        return fail(std::move(plan), LaunchOutcome::unfit);
    std::u16string script = plan.folder;
    if (!launcher_append(&script, kLauncherScriptCapacity, kLauncherScriptLeaf))
        return fail(std::move(plan), LaunchOutcome::unfit);
    plan.script = std::move(script);
    if (holds_nul(in.arguments)) return fail(std::move(plan), LaunchOutcome::unfit);

    // The folder's own interpreter; a relative folder (never the system's answer for the own
    // path) would name one in the current folder, which is never looked in.
    std::u16string bundled = plan.folder;
    if (program_path_is_absolute(plan.folder) &&
        launcher_append(&bundled, kLauncherInterpreterCapacity, kLauncherInterpreterLeaf) &&
        in.probe(bundled, in.probe_ctx) == ProgramFileKind::file) {
        plan.interpreter = std::move(bundled);
    } else {
        // The bare name stays the command line's first token; the file found is started by its
        // full path, so the process start does no search of its own (its search tries the
        // current folder).
        ProgramSearch search{plan.folder, in.system_folder, in.path_text, kLauncherInterpreterCapacity};
        if (!program_search(search, kLauncherInterpreterName, in.probe, in.probe_ctx, &plan.application))
            return fail(std::move(plan), LaunchOutcome::no_interpreter);
        plan.interpreter = kLauncherInterpreterName;
    }

    if (!launcher_command_line(plan.interpreter, plan.script, in.arguments, &plan.command_line) ||
        plan.command_line.size() + 1 > kProcessCommandLineCapacity)
        return fail(std::move(plan), LaunchOutcome::unfit);
    plan.outcome = LaunchOutcome::ready;
    return plan;
}

int launcher_exit_code(LaunchOutcome outcome) {
    switch (outcome) {
    case LaunchOutcome::ready:
        return kLauncherExitStarted;
    case LaunchOutcome::no_own_path:
        return kLauncherExitNoOwnPath;
    case LaunchOutcome::unfit:
    case LaunchOutcome::no_interpreter:
        break;
    }
    return kLauncherExitFailed;
}
