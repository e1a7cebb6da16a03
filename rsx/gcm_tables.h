#pragma once
// The library's small tables: labels in the inject area, the report table that GET_REPORT fills,
// time stamps, the notify table, tile and zcull records and the tiled-pitch rule. Reports, notify,
// tile and zcull entries are kept in GcmState and written through to big-endian guest copies in
// the inject area, whose addresses the Get...Address and Get...Info entries hand out.
#include <cstdint>

// Clears tiles, zcull and every report, host side and guest copies (Init and Terminate).
void gcm_tables_clear();
// One report entry, host table and guest copy; indexes past the table are ignored.
void gcm_report_write(uint32_t index, uint64_t time_ns, uint32_t value);

uint32_t cellGcmGetLabelAddress(uint32_t index);
uint32_t cellGcmGetReportDataAddress(uint32_t index);
uint32_t cellGcmGetReportDataAddressLocation(uint32_t index, uint32_t location);
uint32_t cellGcmGetReport(uint32_t type, uint32_t index);
uint32_t cellGcmGetReportDataLocation(uint32_t index, uint32_t location);
uint64_t cellGcmGetTimeStamp(uint32_t index);
uint32_t cellGcmGetNotifyDataAddress(uint32_t index);

struct GcmTileArgs {
    uint32_t index, location, offset, size, pitch, comp, base, bank;
};
uint32_t cellGcmSetTile(const GcmTileArgs& a);
uint32_t cellGcmBindTile(uint32_t index);
uint32_t cellGcmUnbindTile(uint32_t index);
uint32_t cellGcmSetInvalidateTile(uint32_t index);
uint32_t cellGcmGetTileInfo(uint32_t index);

struct GcmZcullArgs {
    uint32_t index, offset, width, height;
    uint32_t params[8];
};
uint32_t cellGcmSetZcull(const GcmZcullArgs& a);
uint32_t cellGcmBindZcull(uint32_t index);
uint32_t cellGcmUnbindZcull(uint32_t index);
uint32_t cellGcmGetZcullInfo(uint32_t index);

uint32_t cellGcmGetTiledPitchSize(uint32_t size);

// The texture-remap queries of the default renderer: nothing is remapped.
uint32_t gcm_texremap_take(uint32_t address);
void gcm_texremap_clear();
