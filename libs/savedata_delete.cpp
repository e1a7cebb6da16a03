// cellSaveDataDelete2: the title's saves deleted by the policy in PS3_SAVEDATA_DELETE, or through
// the system panels; cellSaveDataDelete's stub.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "host/calendar.h"
#include "host/fs.h"
#include "libs/cellGame.h"
#include "libs/cellSaveData.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/savedata_store.h"
#include "libs/sysui.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kFoldersMax = 2048;
constexpr double kKb = 1024.0;
constexpr uint32_t kDeletedNoticeMs = 1500;
constexpr const char* kPanelTitle = "Delete Saved Data";

// Keeps the folder beside its panel item, so the row the player picks leads back to the name to
// delete.
struct SaveRow {
    SaveFolderName folder;
    SysuiItem item;
    int64_t time;
};

// PARAM.SFO's modification time stands for the save's; the folder's own is the fallback, and 0
// means neither could be read.
int64_t save_time(const std::string& folder) {
    HostFsStat st;
    if (host_fs_stat((folder + "/PARAM.SFO").c_str(), &st)) return st.mtime;
    return host_fs_stat(folder.c_str(), &st) ? st.mtime : 0;
}

// Adds up the files directly inside the folder; subfolders are not entered, and a folder that
// can't be opened counts as 0.
uint64_t folder_bytes(const std::string& folder) {
    HostFsDir* dir = host_fs_opendir(folder.c_str());
    if (!dir) return 0;
    char name[256];
    bool sub;
    uint64_t total = 0;
    HostFsStat st;
    while (host_fs_readdir(dir, name, sizeof name, &sub))
        if (!sub && host_fs_stat((folder + "/" + name).c_str(), &st)) total += st.size;
    host_fs_closedir(dir);
    return total;
}

// Lists in two passes: the first call counts the folders, the second fills a buffer of that size,
// capped at 2048. Returns false when the buffer can't be allocated.
bool list_saves(const char* prefix, std::vector<SaveFolderName>* out) {
    uint32_t found = savedata_list_folders(prefix, nullptr, 0);
    uint32_t n = found < kFoldersMax ? found : kFoldersMax;
    try {
        out->assign(n, SaveFolderName{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The folders may change between the two calls; if fewer are found now, the unused empty
    // entries are cut off.
    uint32_t again = savedata_list_folders(prefix, out->data(), n);
    if (again < n) out->resize(again);
    return true;
}

SaveRow make_row(const SaveFolderName& f) {
    SaveRow row{};
    row.folder = f;
    std::string path = savedata_folder_path(f.name);
    SaveParams params;
    savedata_read_param_sfo(path, &params);
    // A save whose title is empty is shown under its folder name.
    text_copy(row.item.title, sizeof row.item.title, params.title[0] ? params.title : f.name);
    text_copy(row.item.subtitle, sizeof row.item.subtitle, params.subtitle);
    std::snprintf(row.item.icon_path, sizeof row.item.icon_path, "%s/ICON0.PNG", path.c_str());
    row.time = save_time(path);
    char date[32] = "";
    std::tm local{};
    // A time of 0 is unknown, so the date stays empty.
    if (row.time && host_local_tm(row.time, &local))
        std::strftime(date, sizeof date, "%Y/%m/%d %H:%M", &local);
    double kb = static_cast<double>(folder_bytes(path)) / kKb;
    // strnlen keeps the read inside the field even if no terminator is found.
    std::string detail(params.detail, strnlen(params.detail, sizeof params.detail));
    // From 1024 KB the size is shown in MB: 1572864 bytes are 1536 KB, shown as 1.5 MB.
    if (kb >= kKb)
        std::snprintf(row.item.info, sizeof row.item.info, "%s    %s    %.1f MB", detail.c_str(), date,
                      kb / kKb);
    else
        std::snprintf(row.item.info, sizeof row.item.info, "%s    %s    %.0f KB", detail.c_str(), date, kb);
    return row;
}

// Deletes without asking: "all" takes every listed save, "newest" takes one, and any other text is
// an exact folder name. That name is looked for among this title's listed saves, so an unlisted
// folder is not touched. Returns 0 when something was deleted, else 1.
uint64_t policy_flow(const char* policy) {
    const char* id = cellGame_get_title_id();
    std::vector<SaveFolderName> saves;
    if (!list_saves(id, &saves)) return SAVEDATA_E_NOMEM;
    uint32_t moved = 0;
    if (std::strcmp(policy, "all") == 0) {
        for (const SaveFolderName& s : saves)
            moved += savedata_delete_move(s.name);
    } else if (std::strcmp(policy, "newest") == 0) {
        int best = -1;
        int64_t best_time = 0;
        for (size_t i = 0; i < saves.size(); i++) {
            int64_t t = save_time(savedata_folder_path(saves[i].name));
            // The first save is taken whatever its time, even 0; after that a strictly later time
            // is needed, so the earlier one listed wins a tie.
            if (best < 0 || t > best_time) best = static_cast<int>(i), best_time = t;
        }
        if (best >= 0) moved += savedata_delete_move(saves[best].name);
    } else {
        for (const SaveFolderName& s : saves)
            if (std::strcmp(s.name, policy) == 0) moved += savedata_delete_move(s.name);
    }
    std::printf("[cellSaveData] Delete2: %u of %u '%s*' save(s) deleted\n", moved,
                static_cast<uint32_t>(saves.size()), id);
    return moved ? 0 : 1;
}

// Runs the list, question and notice panels until the player goes back or no save is left. The
// saves are listed again on each turn, so the rows follow what is on disk after a deletion.
// Returns 0 if at least one save was deleted, else 1.
uint64_t panel_flow(uint32_t container) {
    std::printf("[cellSaveData] Delete2(container=0x%08X): system list\n", container);
    uint32_t deleted = 0;
    int32_t focus = 0;
    for (;;) {
        std::vector<SaveFolderName> saves;
        if (!list_saves(cellGame_get_title_id(), &saves)) return SAVEDATA_E_NOMEM;
        if (saves.empty()) {
            if (!deleted) sysui_notice(kPanelTitle, "There is no saved data.", 0);
            std::printf("[cellSaveData] Delete2: %u save(s) deleted, none left\n", deleted);
            return deleted ? 0 : 1;
        }
        std::vector<SaveRow> rows;
        std::vector<SysuiItem> items;
        try {
            for (const SaveFolderName& s : saves)
                rows.push_back(make_row(s));
            // Newest first; a stable insertion keeps the listing order among equal times.
            for (size_t i = 1; i < rows.size(); i++)
                for (size_t j = i; j > 0 && rows[j].time > rows[j - 1].time; j--)
                    std::swap(rows[j], rows[j - 1]);
            // Copied after the sort, because the picked index is used on both `items` and `rows`
            // and their order must agree.
            for (const SaveRow& r : rows)
                items.push_back(r.item);
        } catch (const std::bad_alloc&) {
            return SAVEDATA_E_NOMEM;
        }
        int32_t count = static_cast<int32_t>(items.size());
        // Deleting the last row leaves the focus past the end: with row 4 of 5 deleted, 4 rows
        // remain and the focus moves to 3.
        if (focus >= count) focus = count - 1;
        int32_t picked = sysui_list(kPanelTitle, "Delete", items.data(), count, focus);
        if (picked < 0) {
            std::printf("[cellSaveData] Delete2: %u save(s) deleted, the player went back\n", deleted);
            return deleted ? 0 : 1;
        }
        focus = picked;
        // Declining returns to the list with the focus still on this save.
        if (!sysui_question(kPanelTitle, "Delete this saved data?", &items[picked], 0)) continue;
        if (savedata_delete_move(rows[picked].folder.name)) {
            deleted++;
            sysui_notice(kPanelTitle, "Deleted.", kDeletedNoticeMs);
        } else {
            // A failed deletion isn't counted, and the loop goes on so the player can try again or
            // go back.
            sysui_notice(kPanelTitle, "The saved data could not be deleted.", 0);
        }
    }
}

} // namespace

// A non-empty PS3_SAVEDATA_DELETE decides before the panels are considered. Without it the panels
// are used if enabled, and otherwise all of the title's saves are deleted with no question. The
// container is used just for the log.
uint64_t savedata_delete2(uint32_t container) {
    const char* policy = env_get("PS3_SAVEDATA_DELETE");
    bool panels = (!policy || !*policy) && sysui_enabled();
    // "system list" is a label for the log; panel_flow returns before the text could be taken as a
    // folder name.
    if (!policy || !*policy) policy = panels ? "system list" : "all";
    std::printf("[cellSaveData] Delete2(container=0x%08X) policy=%s\n", container, policy);
    if (panels) return panel_flow(container);
    // Both words give the same 1 as a run that deleted nothing, without listing the saves.
    if (std::strcmp(policy, "none") == 0 || std::strcmp(policy, "cancel") == 0) return 1;
    return policy_flow(policy);
}

uint64_t cellSaveDataDelete2(HLE_ARGS) {
    return savedata_delete2(hle_u32(r3));
}

// Nothing is deleted; the name is only logged.
uint64_t cellSaveDataDelete(HLE_ARGS) {
    char name[SAVE_NAME_MAX + 1];
    guest_read_text(hle_u32(r4), name, sizeof name);
    std::printf("[cellSaveData] Delete(dir='%s', container=%u)\n", hle_u32(r4) ? name : "<null>",
                hle_u32(r5));
    return 0;
}
