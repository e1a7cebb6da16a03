#pragma once
// The saves on the host: one folder each below the save-data root, with a text PARAM.SFO of five
// lines and a PARAM.PFD list of secure files. Deleted saves move into the root's ".deleted"
// folder. Every operation reads the host file system anew; paths keep '/'.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SAVE_NAME_MAX = 31;      // a folder name
constexpr size_t SAVE_FILE_NAME_MAX = 12; // a file name inside a save
constexpr size_t SAVE_ROOT_MAX = 959;
constexpr uint32_t SAVE_FOLDER_ENTRY_BYTES = 48;

// The parameter record, as the protocol hands it to the game (host order here).
struct SaveParams {
    char title[128];
    char subtitle[128];
    char detail[1024];
    uint32_t attribute;
    uint32_t reserved;
    char list_param[8];
    uint8_t rest[256];
};
static_assert(sizeof(SaveParams) == 1552);
constexpr size_t SAVE_PARAMS_ATTRIBUTE = 1280, SAVE_PARAMS_LIST_PARAM = 1288;

enum SaveFileType : uint32_t {
    SAVE_FILE_SECURE = 0,
    SAVE_FILE_NORMAL = 1,
    SAVE_FILE_ICON0 = 2,
    SAVE_FILE_ICON1 = 3,
    SAVE_FILE_PIC1 = 4,
    SAVE_FILE_SND0 = 5,
};
struct SaveFileEntry {
    uint32_t type;
    uint64_t size;
    char name[SAVE_FILE_NAME_MAX + 1];
};
struct SaveFolderName {
    char name[SAVE_NAME_MAX + 1];
};

// PS3_SAVEDATA_DIR when set, not empty and at most 959 characters, else the default; fixed on
// first use.
const char* savedata_resolve_root();
std::string savedata_folder_path(const char* name);
void savedata_make_dirs(const char* path);
// The folders below the root whose names begin with `prefix` (null or empty: all), skipping names
// that begin with '.' or that are no usable folder name; the first `capacity` names into `out` (may
// be null). The number of matches.
uint32_t savedata_list_folders(const char* prefix, SaveFolderName* out, uint32_t capacity);
// The files of a save folder other than PARAM.SFO and PARAM.PFD, typed.
uint32_t savedata_list_dir(const std::string& folder, SaveFileEntry* out, uint32_t capacity);
// The type a file of this name has in that folder.
uint32_t savedata_file_type(const std::string& folder, const char* name);
// The folder holds PARAM.SFO and at least one other file but PARAM.PFD.
bool savedata_is_existing(const std::string& folder);

// The text PARAM.SFO. CR, LF and backslash in a value are written as \r, \n and \\ and read back
// as they were, so a value never breaks its line; a file without them reads as before.
void savedata_read_param_sfo(const std::string& folder, SaveParams* out);
bool savedata_write_param_sfo(const std::string& folder, const SaveParams& params);
std::string savedata_param_sfo_text(const SaveParams& params);
void savedata_parse_param_sfo(const char* text, size_t size, SaveParams* out);

bool savedata_is_secure_file(const std::string& folder, const char* name);
// Whether a PARAM.PFD text lists `name` on a line of its own.
bool savedata_pfd_lists(const char* text, size_t size, const char* name);
void savedata_add_secure_file(const std::string& folder, const char* name);

// Moves the save into the trash as "<name>.<local stamp>" (then "-1" to "-99" for later moves in
// the same second); 1 moved, 0 not.
int savedata_delete_move(const char* name);
int savedata_delete_move_at(const char* name, int64_t unix_seconds);
// The stamp the move names its target with, for a given time.
std::string savedata_trash_stamp(int64_t unix_seconds);
