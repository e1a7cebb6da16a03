/*
 * Checks how the launcher turns its own path, its arguments, the system folder and PATH into a
 * command line for pythonw.exe, without starting anything. The plan tests go through plan_for,
 * which gives launcher_plan a FakeFiles in place of the disk; the fake answers what a path is and
 * records the paths it was asked about, so a test can also prove that a path was never probed. The
 * capacity tests build texts that fill a limit exactly and then pass it by one. Capacities count
 * the terminator, hence the "size() + 1" in the comparisons.
 */
#include <gtest/gtest.h>

#include "launch/launcher_cmdline.h"
#include "tests/host/program_probe_fake.h"

namespace {

// Has no closing backslash, unlike the folders the plan reports; the join with the interpreter's
// name has to supply it.
constexpr char16_t kSystem[] = u"C:\\Windows\\system32";

// One row of the table: the inputs, the fake disk, and the plan they must give. `folder` is the
// own path up to and including its last backslash, or empty without one. `application` stays empty
// when the interpreter is the one in the launcher's python folder, because the command line then
// names it in full; an interpreter found by the search stands here in full, and the command line
// says only "pythonw.exe".
struct PlanCase {
    const char* name;
    std::u16string own_path, arguments, path_text;
    // A path left out of the map is a missing one; a directory has to be entered as such.
    std::map<std::u16string, ProgramFileKind> files;
    LaunchOutcome outcome;
    std::u16string folder, application, command_line;
};

// Takes the fake by reference so that the caller can read `probed` afterwards. Use a new FakeFiles
// for each plan, or the list mixes the paths of several.
LaunchPlan plan_for(FakeFiles& files, std::u16string_view own, std::u16string_view args,
                    std::u16string_view path, std::u16string_view system = kSystem) {
    return launcher_plan({own, args, system, path, FakeFiles::probe, &files});
}

const auto kFile = ProgramFileKind::file;
const auto kDir = ProgramFileKind::directory;

TEST(LauncherPlan, FoldersInterpretersAndArguments) {
    // Both folders end in a backslash, so names are appended to them directly.
    const std::u16string g = u"C:\\G\\";
    const std::u16string blanks = u"C:\\Program Files\\QVRA Online\\";
    const std::u16string script = u"launcher\\qvra_launcher.pyw";
    // Rows that expect a place to be skipped also put a file there. In the row with relative PATH
    // entries, rel\py\pythonw.exe and .\pythonw.exe both exist, yet the quoted E: entry wins, with
    // its quotes removed.
    const PlanCase cases[] = {
        {"folder without blanks",
         g + u"QVRA Online.exe",
         u"--safe",
         u"",
         {{g + u"python\\pythonw.exe", kFile}},
         LaunchOutcome::ready,
         g,
         u"",
         u"\"C:\\G\\python\\pythonw.exe\" \"C:\\G\\" + script + u"\" --safe"},
        {"folder with blanks",
         blanks + u"QVRA Online.exe",
         u"",
         u"",
         {{blanks + u"python\\pythonw.exe", kFile}},
         LaunchOutcome::ready,
         blanks,
         u"",
         u"\"" + blanks + u"python\\pythonw.exe\" \"" + blanks + script + u"\""},
        {"no backslash: nothing from the current folder",
         u"QVRA Online.exe",
         u"",
         u"",
         {{u"python\\pythonw.exe", kFile}, {u"pythonw.exe", kFile}},
         LaunchOutcome::no_interpreter,
         u"",
         u"",
         u""},
        {"no backslash, interpreter in the system folder",
         u"QVRA Online.exe",
         u"",
         u"",
         {{u"C:\\Windows\\system32\\pythonw.exe", kFile}},
         LaunchOutcome::ready,
         u"",
         u"C:\\Windows\\system32\\pythonw.exe",
         u"\"pythonw.exe\" \"" + script + u"\""},
        {"interpreter missing, one on PATH",
         g + u"Q.exe",
         u"-x",
         u"D:\\Py",
         {{u"D:\\Py\\pythonw.exe", kFile}},
         LaunchOutcome::ready,
         g,
         u"D:\\Py\\pythonw.exe",
         u"\"pythonw.exe\" \"C:\\G\\" + script + u"\" -x"},
        {"interpreter a directory, one on PATH",
         g + u"Q.exe",
         u"",
         u"D:\\Py",
         {{g + u"python\\pythonw.exe", kDir}, {u"D:\\Py\\pythonw.exe", kFile}},
         LaunchOutcome::ready,
         g,
         u"D:\\Py\\pythonw.exe",
         u"\"pythonw.exe\" \"C:\\G\\" + script + u"\""},
        {"the launcher's folder first",
         g + u"Q.exe",
         u"",
         u"D:\\Py",
         {{g + u"pythonw.exe", kFile},
          {u"C:\\Windows\\system32\\pythonw.exe", kFile},
          {u"D:\\Py\\pythonw.exe", kFile}},
         LaunchOutcome::ready,
         g,
         g + u"pythonw.exe",
         u"\"pythonw.exe\" \"C:\\G\\" + script + u"\""},
        {"the system folder before PATH",
         g + u"Q.exe",
         u"",
         u"D:\\Py",
         {{u"C:\\Windows\\system32\\pythonw.exe", kFile}, {u"D:\\Py\\pythonw.exe", kFile}},
         LaunchOutcome::ready,
         g,
         u"C:\\Windows\\system32\\pythonw.exe",
         u"\"pythonw.exe\" \"C:\\G\\" + script + u"\""},
        {"nowhere",
         g + u"Q.exe",
         u"",
         u"D:\\Py",
         {{g + u"python\\pythonw.exe", kDir}},
         LaunchOutcome::no_interpreter,
         g,
         u"",
         u""},
        {"PATH: empty, relative, quoted entries",
         g + u"Q.exe",
         u"",
         u";;rel\\py;.;\"E:\\Py Dir\";",
         {{u"rel\\py\\pythonw.exe", kFile}, {u".\\pythonw.exe", kFile}, {u"E:\\Py Dir\\pythonw.exe", kFile}},
         LaunchOutcome::ready,
         g,
         u"E:\\Py Dir\\pythonw.exe",
         u"\"pythonw.exe\" \"C:\\G\\" + script + u"\""},
        {"PATH: trailing separators",
         g + u"Q.exe",
         u"",
         u"E:\\None\\;F:\\Py\\;",
         {{u"F:\\Py\\pythonw.exe", kFile}},
         LaunchOutcome::ready,
         g,
         u"F:\\Py\\pythonw.exe",
         u"\"pythonw.exe\" \"C:\\G\\" + script + u"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFiles files;
        files.kinds = c.files;
        LaunchPlan plan = plan_for(files, c.own_path, c.arguments, c.path_text);
        EXPECT_EQ(plan.outcome, c.outcome);
        EXPECT_EQ(plan.folder, c.folder) << test_u8(plan.folder);
        EXPECT_EQ(plan.application, c.application) << test_u8(plan.application);
        EXPECT_EQ(plan.command_line, c.command_line) << test_u8(plan.command_line);
        // The table holds only ready and no_interpreter, so 0 and 1 cover it; the exit codes of
        // the other outcomes are checked in their own tests.
        EXPECT_EQ(launcher_exit_code(plan.outcome), c.outcome == LaunchOutcome::ready ? 0 : 1);
        // Relative paths name files in the current folder: never asked about.
        for (const auto& p : files.probed)
            EXPECT_TRUE(program_path_is_absolute(p)) << test_u8(p);
    }
}

// The arguments are the tail of the command line and must not be trimmed, requoted or converted.
// The lone surrogates 0xD800 and 0xDFFF would not survive a trip through a strict UTF-8
// conversion.
TEST(LauncherPlan, ArgumentsPassByteForByte) {
    const std::u16string args[] = {
        u"--name \"Two Words\" \"\"",
        u"\ttab\tled\t",
        u"  leading and trailing  ",
        u"caf\u00e9 \u65e5\u672c \U0001F600",
        std::u16string(1, char16_t(0xD800)) + u" lone " + std::u16string(1, char16_t(0xDFFF)),
        u"\\\"\\\\\"",
    };
    for (const auto& a : args) {
        FakeFiles files;
        files.kinds[u"C:\\G\\python\\pythonw.exe"] = kFile;
        LaunchPlan plan = plan_for(files, u"C:\\G\\Q.exe", a, u"");
        ASSERT_EQ(plan.outcome, LaunchOutcome::ready) << test_u8(a);
        // Ends in the one blank the launcher adds itself. Arguments that begin with two blanks
        // therefore have three behind the script's closing quote.
        std::u16string head = u"\"C:\\G\\python\\pythonw.exe\" \"C:\\G\\launcher\\qvra_launcher.pyw\" ";
        EXPECT_EQ(plan.command_line, head + a) << test_u8(a);
    }
}

// An own path that is empty, too long or broken by a NUL stops the plan before the first probe.
// The second text is exactly kLauncherOwnPathCapacity characters, which leaves no room for the
// terminator. The last needs its explicit count of 10 to carry the text past the NUL; a plain
// literal would end at C:\G\.
TEST(LauncherPlan, OwnPathUnusable) {
    const std::u16string cases[] = {u"", std::u16string(kLauncherOwnPathCapacity - 1, u'a') + u"\\",
                                    std::u16string(kLauncherOwnPathCapacity + 5, u'a'),
                                    std::u16string(u"C:\\G\\\0Q.exe", 10)};
    for (const auto& own : cases) {
        FakeFiles files;
        LaunchPlan plan = plan_for(files, own, u"", u"");
        EXPECT_EQ(plan.outcome, LaunchOutcome::no_own_path) << own.size();
        EXPECT_EQ(launcher_exit_code(plan.outcome), kLauncherExitNoOwnPath);
        EXPECT_TRUE(files.probed.empty());
    }
}

TEST(LauncherPlan, ANulInTheArgumentsStartsNothing) {
    FakeFiles files;
    files.kinds[u"C:\\G\\python\\pythonw.exe"] = kFile;
    // The count of 3 keeps the NUL and the "b" in the text. Windows reads a command line up to its
    // first NUL, so a started process would see the argument "a" alone.
    LaunchPlan plan = plan_for(files, u"C:\\G\\Q.exe", std::u16string(u"a\0b", 3), u"");
    EXPECT_EQ(plan.outcome, LaunchOutcome::unfit);
    EXPECT_TRUE(plan.command_line.empty());
}

// A folder of `length` characters, absolute, ending in a backslash.
std::u16string folder_of(size_t length) {
    // "C:\" takes three characters and the closing backslash one, so folder_of(10) holds six "f".
    // `length` must be at least 4, or the unsigned subtraction wraps to a huge count.
    return u"C:\\" + std::u16string(length - 4, u'f') + u"\\";
}

// A folder that fits is reported even though the plan fails at the next step. The script path that
// no longer fits is left empty, not cut short.
TEST(LauncherCapacity, FolderMetExactly) {
    std::u16string own = folder_of(kLauncherFolderCapacity - 1); // the own path is its folder
    FakeFiles files;
    LaunchPlan plan = plan_for(files, own, u"", u"");
    EXPECT_EQ(plan.folder.size() + 1, kLauncherFolderCapacity);
    EXPECT_EQ(plan.outcome, LaunchOutcome::unfit); // no script path fits behind it
    EXPECT_TRUE(plan.script.empty());
    EXPECT_TRUE(plan.command_line.empty());
}

// Both rounds end in unfit, so the outcome cannot tell them apart; the script path does. With
// extra 0 it is capacity - 1 characters and is filled in, with extra 1 it stays empty.
TEST(LauncherCapacity, ScriptPathMetExactlyAndExceededByOne) {
    for (size_t extra : {0u, 1u}) {
        std::u16string folder = folder_of(kLauncherScriptCapacity - 1 - kLauncherScriptLeaf.size() + extra);
        FakeFiles files;
        // Makes an interpreter turn up wherever the plan looks on C:, so that a missing one cannot
        // be what ends it.
        files.all_files_below = u"C:\\";
        LaunchPlan plan = plan_for(files, folder + u"Q.exe", u"", u"");
        EXPECT_EQ(plan.outcome, LaunchOutcome::unfit);
        if (extra == 0) {
            EXPECT_EQ(plan.script.size() + 1, kLauncherScriptCapacity);
            EXPECT_EQ(plan.script, folder + u"launcher\\qvra_launcher.pyw");
        } else {
            EXPECT_TRUE(plan.script.empty());
            // The script path is measured before the search for an interpreter begins.
            EXPECT_TRUE(files.probed.empty());
        }
        EXPECT_TRUE(plan.command_line.empty());
    }
}

TEST(LauncherCapacity, InterpreterOnPathMetExactlyAndExceededByOne) {
    // A PATH entry whose joined name just fits the interpreter's capacity, behind one that is one
    // longer: the longer one is never asked about.
    std::u16string fits = folder_of(kLauncherInterpreterCapacity - 1 - kLauncherInterpreterName.size());
    // Swapping the "C" for a "D" keeps the length and takes the entry out of reach of
    // all_files_below. It is entered as a file of its own below, so it would win as the first
    // entry if its length did not rule it out.
    std::u16string over =
        u"D" + folder_of(kLauncherInterpreterCapacity - kLauncherInterpreterName.size()).substr(1);
    FakeFiles files;
    files.all_files_below = u"C:\\";
    files.kinds[over + u"pythonw.exe"] = kFile;
    std::u16string path = over + u";" + fits;
    // The two empty places add no probes, so the single one counted below comes from PATH.
    ProgramSearch search{u"", u"", path, kLauncherInterpreterCapacity};
    std::u16string found;
    ASSERT_TRUE(program_search(search, kLauncherInterpreterName, FakeFiles::probe, &files, &found));
    EXPECT_EQ(found.size() + 1, kLauncherInterpreterCapacity);
    EXPECT_EQ(found, fits + u"pythonw.exe");
    EXPECT_EQ(files.probed.size(), 1u);
}

// Tests the builder directly, with short paths that leave nearly the whole capacity to the
// arguments. The frame is 1 + 8 + 3 + 8 + 1 + 1 = 22 characters, so capacity - 23 characters of
// arguments give a line of capacity - 1.
TEST(LauncherCapacity, CommandLineMetExactlyAndExceededByOne) {
    const std::u16string interpreter = u"C:\\p.exe", script = u"C:\\s.pyw";
    // Quotes and blanks: "i" "s" then a blank before the arguments.
    size_t fixed = 1 + interpreter.size() + 3 + script.size() + 1 + 1;
    std::u16string args(kLauncherCommandLineCapacity - 1 - fixed, u'a');
    std::u16string line = u"unchanged";
    ASSERT_TRUE(launcher_command_line(interpreter, script, args, &line));
    EXPECT_EQ(line.size() + 1, kLauncherCommandLineCapacity);
    EXPECT_EQ(line.substr(line.size() - args.size()), args);
    // Set back so that the refused call can be seen to leave the output alone, not clear it or
    // write part of it.
    line = u"unchanged";
    EXPECT_FALSE(launcher_command_line(interpreter, script, args + u"b", &line));
    EXPECT_EQ(line, u"unchanged");
}

// The plan as a whole is held to the process's limit, kProcessCommandLineCapacity. One character
// too many makes it unfit with an empty line; the arguments are never shortened to fit.
TEST(LauncherCapacity, ProcessCommandLineMetExactlyAndExceededByOne) {
    const std::u16string head = u"\"C:\\G\\python\\pythonw.exe\" \"C:\\G\\launcher\\qvra_launcher.pyw\" ";
    for (size_t extra : {0u, 1u}) {
        std::u16string args(kProcessCommandLineCapacity - 1 - head.size() + extra, u'z');
        FakeFiles files;
        files.kinds[u"C:\\G\\python\\pythonw.exe"] = kFile;
        LaunchPlan plan = plan_for(files, u"C:\\G\\Q.exe", args, u"");
        if (extra == 0) {
            ASSERT_EQ(plan.outcome, LaunchOutcome::ready);
            EXPECT_EQ(plan.command_line, head + args);
            EXPECT_EQ(plan.command_line.size() + 1, kProcessCommandLineCapacity);
        } else {
            EXPECT_EQ(plan.outcome, LaunchOutcome::unfit);
            EXPECT_TRUE(plan.command_line.empty());
            EXPECT_EQ(launcher_exit_code(plan.outcome), kLauncherExitFailed);
        }
    }
}

// The capacity of 5 holds "abcd" and its terminator, so "e" would need 6. Appending nothing to the
// full text still succeeds, since 4 + 0 + 1 is within 5.
TEST(LauncherAppend, RefusesWholeAndLeavesTheTextAsItWas) {
    std::u16string text = u"ab";
    EXPECT_TRUE(launcher_append(&text, 5, u"cd")); // "abcd" and the terminator
    EXPECT_FALSE(launcher_append(&text, 5, u"e"));
    EXPECT_EQ(text, u"abcd");
    EXPECT_TRUE(launcher_append(&text, 5, u""));
}

} // namespace
