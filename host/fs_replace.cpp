#include "host/fs.h"

#include <chrono>
#include <string>
#include <thread>

#include "host/process.h"

namespace {

constexpr auto kRenamePause = std::chrono::milliseconds(1);

} // namespace

bool host_fs_replace(const char* path, const std::function<bool(std::FILE*)>& write, int rename_tries) {
    std::string target = host_fs_resolve(path);
    // Beside the target, so that the rename never crosses a volume; one per thread, so that two
    // replacements of one file never write into the same temporary file.
    std::string temp = target + ".qvra-" + std::to_string(host_thread_id()) + ".tmp";
    std::FILE* f = host_fs_open(temp.c_str(), "wb");
    if (!f) return false;
    bool written = write(f) && host_fs_sync(f);
    written = std::fclose(f) == 0 && written;
    for (int i = 0; written && i < rename_tries; i++) {
        if (host_fs_rename(temp.c_str(), target.c_str())) return true;
        if (i + 1 < rename_tries) std::this_thread::sleep_for(kRenamePause);
    }
    host_fs_unlink(temp.c_str());
    return false;
}
