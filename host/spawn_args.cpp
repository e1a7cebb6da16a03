#include "host/spawn.h"

std::string host_spawn_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        size_t slashes = 0;
        for (char ch : arg) {
            if (ch == '\\') {
                slashes++;
                continue;
            }
            // Backslashes are literal unless a quote follows: then each is doubled and the quote escaped.
            line.append(ch == '"' ? slashes * 2 + 1 : slashes, '\\');
            slashes = 0;
            line += ch;
        }
        line.append(slashes * 2, '\\'); // before the closing quote
        line += '"';
    }
    return line;
}
