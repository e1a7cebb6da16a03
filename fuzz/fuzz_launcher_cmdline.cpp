// The launcher's plan from any own path, arguments, system folder and PATH text: every text within
// its capacity, a started command line whole (never cut), nothing relative ever looked at.
// Input: a probe seed byte, a field to stretch and by how much (two bytes), then UTF-16 units
// (little-endian) of the four fields, U+FFFE between them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_require.h"
#include "launch/launcher_cmdline.h"

namespace {

constexpr char16_t kFieldEnd = 0xFFFE;
constexpr int kFields = 4;
constexpr size_t kStretchStep = 160; // stretches reach past every capacity from a few bytes

struct Probe {
    uint8_t seed;
};

ProgramFileKind probe(const std::u16string& path, void* ctx) {
    require(program_path_is_absolute(path));
    require(path.size() + 1 <= kLauncherInterpreterCapacity);
    uint32_t h = static_cast<Probe*>(ctx)->seed;
    for (char16_t c : path)
        h = h * 31 + c;
    switch (h % 3) {
    case 0:
        return ProgramFileKind::missing;
    case 1:
        return ProgramFileKind::directory;
    }
    return ProgramFileKind::file;
}

bool ends_with(const std::u16string& text, std::u16string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    Probe p{static_cast<uint8_t>(in.take(1))};
    uint32_t stretch_field = in.take(1) % kFields;
    size_t stretch = in.take(1) * kStretchStep + in.take(1);
    std::u16string fields[kFields];
    int f = 0;
    while (in.left >= 2) {
        char16_t c = static_cast<char16_t>(in.take(1) | in.take(1) << 8);
        if (c == kFieldEnd) {
            if (++f == kFields) break;
            continue;
        }
        fields[f].push_back(c);
    }
    std::u16string& grown = fields[stretch_field];
    grown.insert(grown.size() / 2, stretch, grown.empty() ? u'a' : grown.back());

    const std::u16string &own = fields[0], &args = fields[1];
    LaunchPlan plan = launcher_plan({own, args, fields[2], fields[3], probe, &p});

    require(plan.folder.size() + 1 <= kLauncherFolderCapacity);
    require(plan.script.size() + 1 <= kLauncherScriptCapacity);
    require(plan.interpreter.size() + 1 <= kLauncherInterpreterCapacity);
    require(plan.application.size() + 1 <= kLauncherInterpreterCapacity);
    require(plan.command_line.size() + 1 <= kProcessCommandLineCapacity);
    bool own_usable =
        !own.empty() && own.size() < kLauncherOwnPathCapacity && own.find(u'\0') == std::u16string::npos;
    require((plan.outcome == LaunchOutcome::no_own_path) == !own_usable);
    if (plan.outcome != LaunchOutcome::ready) {
        require(plan.command_line.empty() && plan.application.empty());
        return 0;
    }
    require(own.compare(0, plan.folder.size(), plan.folder) == 0);
    require(plan.script == plan.folder + std::u16string(kLauncherScriptLeaf));
    if (plan.application.empty()) {
        require(plan.interpreter == plan.folder + std::u16string(kLauncherInterpreterLeaf));
    } else {
        require(plan.interpreter == kLauncherInterpreterName);
        // Found in a folder, either separator before the name.
        require(
            program_path_is_absolute(plan.application) &&
            (ends_with(plan.application, u"\\pythonw.exe") || ends_with(plan.application, u"/pythonw.exe")));
    }
    std::u16string whole = u"\"" + plan.interpreter + u"\" \"" + plan.script + u"\"";
    if (!args.empty()) whole += u" " + args;
    require(plan.command_line == whole);
    return 0;
}
