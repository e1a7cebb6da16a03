// Build-machine generator of the HLE registration table: reads ppu_hle_nids.list, computes each
// row's NID from its name, checks that no name or NID repeats, and writes the table as C++.
//   gen_hle_nids <list> <output.cpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/core/hle/hle_nid.h"

namespace {

// Rows with this handler are never pending, whatever their library says.
constexpr const char* kReturnZero = "hle_return_zero";

struct Row {
    std::string library, name, handler;
    uint32_t nid;
    // Line in the list, kept so that check can point at the row it refuses.
    int line;
};

struct Table {
    std::vector<Row> rows;
    // Held apart from the rows, so it counts towards no library's size and its NID may equal that
    // of a row.
    Row context;
    std::set<std::string> pending; // library tags and row names
    std::map<std::string, int> pending_line;
    std::map<std::string, int> served;       // rows served by their handlers inside a pending library
    std::map<std::string, int> library_size; // declared row count
};

// Thrown for a refused list or a file error; main prints the text and exits with 1.
struct Failure {
    std::string text;
};

[[noreturn]] void fail(const std::string& file, int line, const std::string& what) {
    throw Failure{file + ":" + std::to_string(line) + ": " + what};
}

// The first word picks the kind of line. Whatever is no directive must be a row of one or two
// words below a library line; row order is kept through to the written table.
Table parse(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw Failure{"cannot read " + path};
    Table t;
    std::string text, library;
    int line = 0;
    bool have_context = false;
    while (std::getline(in, text)) {
        line++;
        // Cuts a trailing comment; without a '#', find gives npos and substr keeps the whole line.
        std::istringstream words(text.substr(0, text.find('#')));
        std::vector<std::string> w;
        for (std::string s; words >> s;)
            w.push_back(s);
        if (w.empty()) continue;
        if (w[0] == "pending") {
            for (size_t i = 1; i < w.size(); i++)
                if (!t.pending.insert(w[i]).second)
                    fail(path, line, "pending twice: " + w[i]);
                else
                    t.pending_line[w[i]] = line;
        } else if (w[0] == "served") {
            for (size_t i = 1; i < w.size(); i++)
                if (!t.served.emplace(w[i], line).second) fail(path, line, "served twice: " + w[i]);
        } else if (w[0] == "library" && w.size() == 3) {
            // Stays in force for all rows up to the next library line.
            library = w[1];
            if (t.library_size.count(library)) fail(path, line, "library twice: " + library);
            // Only recorded here; check compares it once all rows are known.
            t.library_size[library] = std::stoi(w[2]);
        } else if (w[0] == "context" && w.size() == 4) {
            if (have_context) fail(path, line, "a second context row");
            t.context = {w[1], w[2], w[3], lv2_nid_from_name(w[2].c_str()), line};
            have_context = true;
        } else if (w.size() <= 2 && !library.empty()) {
            // "foo bar" registers foo with the handler bar; "foo" alone uses foo for both.
            t.rows.push_back(
                {library, w[0], w.size() == 2 ? w[1] : w[0], lv2_nid_from_name(w[0].c_str()), line});
        } else {
            fail(path, line, "not a row: " + text);
        }
    }
    if (!have_context) fail(path, line, "no context row");
    return t;
}

// Runs after the whole list is read, because pending and served lines may name libraries and rows
// that come further down.
void check(const std::string& path, const Table& t) {
    std::map<std::string, int> rows_of;
    std::set<std::string> names;
    std::map<uint32_t, std::string> nids;
    for (const Row& r : t.rows) {
        rows_of[r.library]++;
        if (!names.insert(r.name).second) fail(path, r.line, "name repeats: " + r.name);
        // On a clash emplace keeps the earlier entry and returns it, which lets the message name
        // both rows.
        auto [at, fresh] = nids.emplace(r.nid, r.name);
        if (!fresh) fail(path, r.line, "NID of " + r.name + " repeats that of " + at->second);
        if (t.pending.count(r.name) && r.handler == kReturnZero)
            fail(path, r.line, r.name + " answers 0 for good; it cannot be pending");
    }
    // A library without rows gets a count of 0 from the map, so it passes only if it was declared
    // with 0.
    for (const auto& [library, size] : t.library_size)
        if (rows_of[library] != size)
            fail(path, 0,
                 library + " has " + std::to_string(rows_of[library]) + " rows, not " + std::to_string(size));
    // Catches a mistyped or outdated word, which would otherwise mark nothing without notice.
    for (const std::string& word : t.pending)
        if (!t.library_size.count(word) && !names.count(word))
            fail(path, t.pending_line.at(word), "pending names no library or row: " + word);
    for (const auto& served : t.served) {
        const std::string& name = served.first;
        auto row =
            std::find_if(t.rows.begin(), t.rows.end(), [&name](const Row& r) { return r.name == name; });
        if (row == t.rows.end()) fail(path, served.second, "served names no row: " + name);
        // A served row is an exception to its pending library, so the library must be pending and
        // the row must not be listed itself.
        if (!t.pending.count(row->library) || t.pending.count(name))
            fail(path, served.second,
                 name + " is served already: its library is not pending, or the row itself is");
    }
}

// The exceptions come first: in a pending library, a served row and a row answering zero still
// keep their own handlers.
bool is_pending(const Table& t, const Row& r) {
    if (r.handler == kReturnZero || t.served.count(r.name)) return false;
    return t.pending.count(r.library) || t.pending.count(r.name);
}

// Eight digits and a suffix, so 0x1F becomes 0x0000001Fu.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08Xu", v);
    return b;
}

std::string emit(const Table& t) {
    std::ostringstream o;
    o << "// Written at build time by gen_hle_nids from src/gen/ppu_hle_nids.list: edit that file.\n"
         "#include \"src/core/hle/hle_pending.h\"\n#include \"src/core/hle/hle_table.h\"\n\n";
    // Starting with the zero handler in the set keeps a declaration of it from being written.
    std::set<std::string> declared{kReturnZero};
    // Rows may share a handler, so each is declared once. Pending rows are left out: their
    // handlers are not mentioned in the output and need not exist.
    for (const Row& r : t.rows)
        if (!is_pending(t, r) && declared.insert(r.handler).second)
            o << "uint64_t " << r.handler << "(HLE_ARGS);\n";
    bool context_pending = t.pending.count(t.context.library) > 0;
    if (!context_pending) o << "void " << t.context.handler << "(PpuContext* ctx);\n";

    o << "\nnamespace {\n\nconst HleTableRow kRows[] = {\n";
    // A pending row keeps its NID and name but points at the common hle_pending.
    for (const Row& r : t.rows)
        o << "    {" << hex(r.nid) << ", \"" << r.name << "\", "
          << (is_pending(t, r) ? "hle_pending" : r.handler) << "},\n";
    o << "};\n\nconst HleCtxTableRow kContextRow = {" << hex(t.context.nid) << ", \"" << t.context.name
      << "\", " << (context_pending ? "hle_pending_ctx" : t.context.handler) << "};\n\n";

    std::vector<const Row*> pending;
    for (const Row& r : t.rows)
        if (is_pending(t, r)) pending.push_back(&r);
    if (context_pending) pending.push_back(&t.context); // shares the NID of a register row
    // unique drops only neighbours, so the sort must come first. check has ruled out equal NIDs
    // among the rows, which leaves the context row as the one possible duplicate.
    std::sort(pending.begin(), pending.end(), [](const Row* a, const Row* b) { return a->nid < b->nid; });
    pending.erase(std::unique(pending.begin(), pending.end(),
                              [](const Row* a, const Row* b) { return a->nid == b->nid; }),
                  pending.end());
    // C++ has no arrays of length 0, so an empty list still gets one zeroed element, while the
    // count written below stays 0.
    o << "HlePendingRow kPending[" << std::max<size_t>(pending.size(), 1) << "] = {\n";
    for (const Row* r : pending)
        o << "    {" << hex(r->nid) << ", \"" << r->name << "\", \"" << r->library << "\"},\n";
    o << "};\n\n} // namespace\n\n"
         "HleTable ppu_hle_table() { return {kRows, "
      << t.rows.size()
      << ", &kContextRow}; }\n\nHlePendingRow* ppu_hle_pending_rows(uint32_t* count) {\n    *count = "
      << pending.size() << ";\n    return kPending;\n}\n";
    return o.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <list> <output.cpp>\n", argv[0]);
        return 2;
    }
    // The output is opened only after parse, check and emit have succeeded, so a refused list
    // leaves an earlier output file as it was.
    try {
        Table t = parse(argv[1]);
        check(argv[1], t);
        std::string text = emit(t);
        // Binary mode keeps the line ends as "\n" on every platform.
        std::ofstream out(argv[2], std::ios::binary);
        out << text;
        // Also catches a failed open, since that leaves the stream in a failed state.
        if (!out) throw Failure{std::string("cannot write ") + argv[2]};
    } catch (const Failure& f) {
        std::fprintf(stderr, "gen_hle_nids: %s\n", f.text.c_str());
        return 1;
    }
    return 0;
}
