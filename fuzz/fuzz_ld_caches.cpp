// The live-draw caches' files from disk: the input is written as a shader cache file, then as
// pso_prewarm.bin behind this build's tag (and once as it is), and read back. Loads must reject
// without reading past what they checked; the prewarm replay must hand out only records whose
// sizes add up, and leave the file cut at its last good record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_require.h"
#include "host/fs.h"
#include "host/process.h"
#include "live_draw/pso_prewarm.h"
#include "live_draw/shader_cache.h"

namespace {

const char kSource[] = "float4 main() : SV_Target { return 0; }";

std::string folder() {
    static const std::string dir = [] {
        std::string d = "/tmp/fuzz_ld_caches_" + std::to_string(host_process_id());
        host_fs_mkdir(d.c_str());
        return d;
    }();
    return dir;
}

void write(const std::string& path, const void* head, size_t head_size, const uint8_t* data, size_t size) {
    std::FILE* f = host_fs_open(path.c_str(), "wb");
    require(f != nullptr);
    if (head_size) std::fwrite(head, head_size, 1, f);
    if (size) std::fwrite(data, size, 1, f);
    std::fclose(f);
}

GpuPipeline* check_record(void* context, const LdPrewarmRecordView& r) {
    auto* seen = static_cast<uint32_t*>(context);
    (*seen)++;
    require(ld_prewarm_record_ok(*r.header) != 0);
    // Both bytecodes were read whole: touch their last bytes.
    volatile uint8_t last = r.vs[r.header->vs_length - 1] ^ r.ps[r.header->ps_length - 1];
    (void)last;
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LdShaderCache cache;
    static bool opened = false;
    static LdShaderCache shared;
    if (!opened) {
        ld_shader_cache_open(&shared, nullptr, folder().c_str());
        opened = true;
    }
    cache = shared;
    auto length = static_cast<uint32_t>(std::strlen(kSource));
    uint64_t hash = ld_shader_hash(kSource, length);
    std::string path = ld_shader_cache_path(&cache, LD_SHADER_KIND_PIXEL, hash, length);
    write(path, nullptr, 0, data, size);
    std::vector<uint8_t> code;
    if (ld_shader_cache_load(&cache, LD_SHADER_KIND_PIXEL, kSource, length, hash, &code)) {
        require(!code.empty() && code.size() <= LD_SHADER_MAX_BYTECODE);
        require(size >= sizeof(ShaderCacheHeader) + length + code.size());
    }
    if (size >= sizeof(ShaderCacheHeader)) {
        ShaderCacheHeader h;
        std::memcpy(&h, data, sizeof h);
        uint32_t n = ld_shader_cache_header_ok(h, LD_SHADER_KIND_VERTEX, h.source_length, h.hash);
        require(n <= LD_SHADER_MAX_BYTECODE);
    }

    static LdPrewarmTable table;
    std::memset(static_cast<void*>(&table), 0, sizeof table);
    LdPrewarm p;
    p.path = folder() + "/pso_prewarm.bin";
    ld_prewarm_build_tag(p.tag);
    p.table = &table;
    p.active = true;
    for (int as_is = 0; as_is < 2; as_is++) {
        if (as_is)
            write(p.path, nullptr, 0, data, size);
        else
            write(p.path, p.tag, sizeof p.tag, data, size);
        uint32_t seen = 0;
        p.counts = {};
        p.finished = false;
        ld_prewarm_run(&p, check_record, &seen);
        require(p.finished.load());
        require(seen + p.counts.skipped == p.counts.records);
        HostFsStat st{};
        if (host_fs_stat(p.path.c_str(), &st)) require(st.size <= size + sizeof p.tag);
    }
    return 0;
}
