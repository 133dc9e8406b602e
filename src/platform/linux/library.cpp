#include "platform/library.h"

#include "platform/platform.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace belvarro::platform {

namespace {

#if defined(__x86_64__)
constexpr unsigned k_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned k_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned k_machine = EM_386;
#elif defined(__arm__)
constexpr unsigned k_machine = EM_ARM;
#else
constexpr unsigned k_machine = EM_NONE;  // not compared
#endif
constexpr unsigned char k_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char k_byte_order = ELFDATA2LSB;
#else
constexpr unsigned char k_byte_order = ELFDATA2MSB;
#endif

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);

// The file mapped read-only; every read is checked against its size, so a broken file is an
// answer, not a crash.
class Image {
public:
    explicit Image(const std::filesystem::path& path) {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            m_error = last_error_code();
            return;
        }
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) {
            m_error = last_error_code();
            return;
        }
        m_size = static_cast<std::size_t>(st.st_size);
        if (m_size == 0) return;
        void* data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, m_fd, 0);
        if (data == MAP_FAILED) {
            m_error = last_error_code();
            return;
        }
        m_data = static_cast<const unsigned char*>(data);
    }
    ~Image() {
        if (m_data) ::munmap(const_cast<unsigned char*>(m_data), m_size);
        if (m_fd >= 0) ::close(m_fd);
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    int error() const { return m_error; }
    std::size_t size() const { return m_size; }

    // `count` objects of type T at `offset`, or null when they are not all in the file.
    template <typename T>
    const T* at(std::uint64_t offset, std::uint64_t count = 1) const {
        if (!m_data || offset > m_size || count > (m_size - offset) / sizeof(T)) return nullptr;
        if (offset % alignof(T) != 0) return nullptr;  // the mapping starts on a page
        return reinterpret_cast<const T*>(m_data + offset);
    }

    // The NUL-terminated text at `offset`, within `limit` bytes of the file.
    std::string_view text(std::uint64_t offset, std::uint64_t limit) const {
        if (!m_data || offset >= m_size) return {};
        const auto room = std::min<std::uint64_t>(limit, m_size - offset);
        const char* start = reinterpret_cast<const char*>(m_data + offset);
        const void* end = std::memchr(start, '\0', room);
        return end ? std::string_view(start, static_cast<const char*>(end) - start) : std::string_view{};
    }

    // Whether the NUL-terminated text at `offset` is `expected`.
    bool text_is(std::uint64_t offset, std::string_view expected) const {
        if (!m_data || offset >= m_size || m_size - offset <= expected.size()) return false;
        const char* start = reinterpret_cast<const char*>(m_data + offset);
        return start[expected.size()] == '\0' && std::string_view(start, expected.size()) == expected;
    }

private:
    int m_fd = -1;
    int m_error = 0;
    const unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

std::uint32_t gnu_hash(std::string_view name) {
    std::uint32_t h = 5381;
    for (unsigned char c : name) h = h * 33 + c;
    return h;
}

std::uint32_t sysv_hash(std::string_view name) {
    std::uint32_t h = 0;
    for (unsigned char c : name) {
        h = (h << 4) + c;
        const std::uint32_t g = h & 0xf0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// The dynamic symbol table as the loader sees it: through the program headers (section headers
// may be stripped), with addresses turned into file offsets by the load segments.
class DynamicSymbols {
public:
    DynamicSymbols(const Image& image, const Phdr* headers, std::size_t count)
        : m_image(image), m_headers(headers), m_count(count) {}

    // Whether `name` is defined there (false also when the tables do not fit the file).
    bool defines(const Dyn* dynamic, std::size_t entries, std::string_view name) const {
        std::uint64_t symtab = 0, strtab = 0, strsz = 0, gnu = 0, sysv = 0;
        for (std::size_t i = 0; i < entries && dynamic[i].d_tag != DT_NULL; ++i) {
            const auto value = static_cast<std::uint64_t>(dynamic[i].d_un.d_ptr);
            switch (dynamic[i].d_tag) {
                case DT_SYMTAB: symtab = offset_of(value); break;
                case DT_STRTAB: strtab = offset_of(value); break;
                case DT_STRSZ: strsz = value; break;
                case DT_GNU_HASH: gnu = offset_of(value); break;
                case DT_HASH: sysv = offset_of(value); break;
                default: break;
            }
        }
        if (!symtab || !strtab) return false;
        auto matches = [&](std::uint64_t index) -> int {  // 1 match, 0 not, -1 outside the file
            const Sym* sym = m_image.at<Sym>(symtab + index * sizeof(Sym));
            if (!sym) return -1;
            if (sym->st_shndx == SHN_UNDEF || sym->st_name >= strsz) return 0;
            return m_image.text(strtab + sym->st_name, strsz - sym->st_name) == name ? 1 : 0;
        };
        if (gnu) {
            const auto* head = m_image.at<std::uint32_t>(gnu, 4);
            if (!head || head[0] == 0) return false;
            const std::uint32_t buckets = head[0], first = head[1], bloom = head[2];
            const std::uint64_t bucket_at = gnu + 16 + std::uint64_t(bloom) * sizeof(ElfW(Addr));
            const std::uint64_t chain_at = bucket_at + std::uint64_t(buckets) * 4;
            const std::uint32_t h = gnu_hash(name);
            const auto* bucket = m_image.at<std::uint32_t>(bucket_at + std::uint64_t(h % buckets) * 4);
            if (!bucket || *bucket < first) return false;
            for (std::uint64_t i = *bucket;; ++i) {
                const auto* chain = m_image.at<std::uint32_t>(chain_at + (i - first) * 4);
                if (!chain) return false;
                if ((*chain | 1) == (h | 1) && matches(i) == 1) return true;
                if (*chain & 1) return false;
            }
        }
        if (sysv) {
            const auto* head = m_image.at<std::uint32_t>(sysv, 2);
            if (!head || head[0] == 0) return false;
            const std::uint32_t buckets = head[0], chains = head[1];
            const auto* table = m_image.at<std::uint32_t>(sysv + 8, std::uint64_t(buckets) + chains);
            if (!table) return false;
            std::uint32_t steps = 0;
            for (std::uint32_t i = table[sysv_hash(name) % buckets]; i != 0 && i < chains && steps++ < chains;
                 i = table[buckets + i]) {
                if (matches(i) == 1) return true;
            }
        }
        return false;
    }

    // The file offset of the address `address` (0 when no load segment holds it).
    std::uint64_t offset_of(std::uint64_t address) const {
        for (std::size_t i = 0; i < m_count; ++i) {
            const Phdr& p = m_headers[i];
            if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz)
                return address - p.p_vaddr + p.p_offset;
        }
        return 0;
    }

private:
    const Image& m_image;
    const Phdr* m_headers;
    std::size_t m_count;
};

}  // namespace

const char* interface_module_name() { return "belvarro-ui.so"; }

namespace {

// The checks a library and a program share: the headers of a complete ELF file for this machine
// of `type`. `dynamic` is set to its dynamic segment's header, when it has one; `other_machine`,
// when given, to whether the file is one for another kind of machine (which the loader passes
// over while it searches).
Status check_elf(const Image& image, const std::string& cannot, const char* what, bool library, const Ehdr*& header,
                 const Phdr*& headers, const Phdr*& dynamic, bool* other_machine = nullptr) {
    if (other_machine) *other_machine = false;
    if (image.error()) return Error(cannot + system_error_text(image.error()));
    if (image.size() == 0) return Error(cannot + "the file is empty");

    header = image.at<Ehdr>(0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0)
        return Error(cannot + "not " + what + " (no ELF header)");
    if (header->e_ident[EI_CLASS] != k_class || header->e_ident[EI_DATA] != k_byte_order ||
        (k_machine != EM_NONE && header->e_machine != k_machine)) {
        if (other_machine) *other_machine = true;
        return Error(cannot + what + " for another kind of machine");
    }
    if (library ? header->e_type != ET_DYN : header->e_type != ET_DYN && header->e_type != ET_EXEC)
        return Error(cannot + (library ? "not a shared library" : "not an executable"));

    headers = header->e_phentsize == sizeof(Phdr) ? image.at<Phdr>(header->e_phoff, header->e_phnum) : nullptr;
    if (!headers) return Error(cannot + "the file is truncated (its program headers are missing)");
    dynamic = nullptr;
    std::uint64_t needed = 0;
    for (std::size_t i = 0; i < header->e_phnum; ++i) {
        const Phdr& p = headers[i];
        if (p.p_type == PT_LOAD) {
            needed = std::max<std::uint64_t>(needed, p.p_filesz > UINT64_MAX - p.p_offset ? UINT64_MAX
                                                                                            : p.p_offset + p.p_filesz);
        }
        if (p.p_type == PT_DYNAMIC) dynamic = &p;
    }
    // The loader maps each load segment whole: a part past the end of the file is a SIGBUS when
    // it is touched.
    if (needed > image.size()) {
        return Error(cannot + "the file is truncated (" + std::to_string(image.size()) + " bytes, its segments need " +
                     std::to_string(needed) + ")");
    }
    return {};
}

// What the check reads at most of one program and its libraries: past these it answers that it
// cannot check the program rather than spend memory and time on it. The loader has no such
// bounds, but real programs stay far within them (a program with a web engine loads some 150
// libraries, none needs 200; names and run paths are paths).
constexpr std::size_t k_max_text = 4096;        // a name, run path or version name (PATH_MAX)
constexpr std::uint64_t k_max_needed = 1024;    // libraries one object needs
constexpr std::uint64_t k_max_versions = 4096;  // versions one object asks for, or defines
constexpr std::size_t k_max_objects = 4096;     // objects loaded for the program in all
constexpr std::size_t k_max_texts = 16 << 20;   // bytes of those texts kept for all of them

// A version an object asks of a library it needs.
struct VersionNeed {
    std::string file;  // the library, as the need names it
    std::string version;
    std::uint32_t hash = 0;
};

// What the loader reads of an object to load what it needs, and to check the versions of those.
struct LoadedObject {
    std::string name;                   // the need it was loaded for; empty for the program and its loader
    std::string path;                   // as the loader names it: the folder searched and the name
    std::string origin;                 // what $ORIGIN stands for in its paths
    std::size_t loader = SIZE_MAX;      // the object whose need loaded it; SIZE_MAX: the program
    dev_t device = 0;
    ino_t inode = 0;
    std::string soname;
    std::vector<std::string> needed;
    std::optional<std::string> rpath, runpath;
    bool nodeflib = false;              // DF_1_NODEFLIB: no system folder, not even through the cache
    bool pie = false;                   // DF_1_PIE
    bool defines_versions = false;      // without DT_VERDEF any version asked of it passes
    std::set<std::pair<std::uint32_t, std::string>> versions;  // that it defines: hash and name
    std::vector<std::string> version_files;   // the libraries it asks versions of, weak ones too
    std::vector<VersionNeed> version_needs;   // weak ones left out
};

// Reads the dynamic section of a checked ELF file. Tables that do not fit the file are an error;
// so is one beyond the bounds above, which sets `unchecked` and names `subject` (the object, as
// the error speaks of it). The texts kept are taken from `budget` (bytes left for all objects).
Status read_dynamic(const Image& image, const Ehdr& header, const Phdr* headers, const Phdr* dynamic,
                    LoadedObject& object, const std::string& subject, bool& unchecked, std::size_t& budget) {
    unchecked = false;
    if (!dynamic) return {};  // a static program needs nothing
    const std::size_t count = dynamic->p_filesz / sizeof(Dyn);
    const Dyn* entries = image.at<Dyn>(dynamic->p_offset, count);
    const Error damaged("its dynamic section does not fit the file");
    if (!entries) return damaged;
    auto beyond = [&](const std::string& what) {
        unchecked = true;
        return Error(subject + " " + what);
    };
    const DynamicSymbols addresses(image, headers, header.e_phnum);
    std::uint64_t strtab = 0, strsz = 0, verneed = 0, verneednum = 0, verdef = 0, verdefnum = 0;
    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> soname, rpath, runpath;
    for (std::size_t i = 0; i < count && entries[i].d_tag != DT_NULL; ++i) {
        const auto value = static_cast<std::uint64_t>(entries[i].d_un.d_val);
        switch (entries[i].d_tag) {
            case DT_STRTAB: strtab = addresses.offset_of(value); break;
            case DT_STRSZ: strsz = value; break;
            case DT_NEEDED:
                if (needed.size() == k_max_needed)
                    return beyond("needs more than " + std::to_string(k_max_needed) + " libraries");
                needed.push_back(value);
                break;
            case DT_SONAME: soname = value; break;
            case DT_RPATH: rpath = value; break;
            case DT_RUNPATH: runpath = value; break;
            case DT_FLAGS_1:
                object.nodeflib = (value & DF_1_NODEFLIB) != 0;
                object.pie = (value & DF_1_PIE) != 0;
                break;
            case DT_VERNEED: verneed = addresses.offset_of(value); break;
            case DT_VERNEEDNUM: verneednum = value; break;
            case DT_VERDEF: verdef = addresses.offset_of(value); break;
            case DT_VERDEFNUM: verdefnum = value; break;
            default: break;
        }
    }
    if (!strtab && (!needed.empty() || soname || rpath || runpath || verneednum || verdefnum)) return damaged;
    if (verneednum > k_max_versions || verdefnum > k_max_versions)
        return beyond((verdefnum > k_max_versions ? "defines" : "asks for") + std::string(" more than ") +
                      std::to_string(k_max_versions) + " versions");
    bool fits = true, too_long = false, too_much = false;
    auto text = [&](std::uint64_t at) -> std::string {
        if (at >= strsz) {
            fits = false;
            return {};
        }
        const std::uint64_t room = std::min<std::uint64_t>(strsz - at, k_max_text + 1);
        const auto t = image.text(strtab + at, room);
        if (t.data() != nullptr) {
            if (t.size() > budget) {
                too_much = true;
                return {};
            }
            budget -= t.size();
            return std::string(t);
        }
        // No end within the bound: a text too long if its bytes are there, else a table cut off.
        if (room > k_max_text && image.at<char>(strtab + at, room)) too_long = true;
        else fits = false;
        return {};
    };
    auto read_texts = [&]() -> Status {
        if (too_long)
            return beyond("names a library, run path or version longer than " + std::to_string(k_max_text) + " bytes");
        if (too_much)
            return beyond("takes the names of the libraries, run paths and versions past " +
                          std::to_string(k_max_texts >> 20) + " MiB in all");
        if (!fits) return damaged;
        return {};
    };
    for (auto at : needed) object.needed.push_back(text(at));
    if (soname) object.soname = text(*soname);
    if (runpath) object.runpath = text(*runpath);
    else if (rpath) object.rpath = text(*rpath);  // a run path puts the older kind out of use
    if (auto ok = read_texts(); !ok) return ok;

    // The versions it asks of each library it needs, and those it defines itself.
    std::uint64_t at = verneed, asked = 0;
    for (std::uint64_t i = 0; i < verneednum; ++i) {
        const auto* need = verneed ? image.at<ElfW(Verneed)>(at) : nullptr;
        if (!need) return damaged;
        const std::string file = text(need->vn_file);
        object.version_files.push_back(file);
        std::uint64_t aux_at = at + need->vn_aux;
        for (unsigned j = 0; j < need->vn_cnt; ++j) {
            if (++asked > k_max_versions)
                return beyond("asks for more than " + std::to_string(k_max_versions) + " versions");
            const auto* aux = image.at<ElfW(Vernaux)>(aux_at);
            if (!aux) return damaged;
            if (!(aux->vna_flags & VER_FLG_WEAK))
                object.version_needs.push_back({file, text(aux->vna_name), aux->vna_hash});
            if (aux->vna_next == 0) break;
            aux_at += aux->vna_next;
        }
        if (auto ok = read_texts(); !ok) return ok;
        if (need->vn_next == 0) break;
        at += need->vn_next;
    }
    object.defines_versions = verdefnum > 0;
    at = verdef;
    for (std::uint64_t i = 0; i < verdefnum; ++i) {
        const auto* def = verdef ? image.at<ElfW(Verdef)>(at) : nullptr;
        if (!def) return damaged;
        if (def->vd_cnt > 0) {
            const auto* aux = image.at<ElfW(Verdaux)>(at + def->vd_aux);
            if (!aux) return damaged;
            object.versions.emplace(def->vd_hash, text(aux->vda_name));
        }
        if (auto ok = read_texts(); !ok) return ok;
        if (def->vd_next == 0) break;
        at += def->vd_next;
    }
    return {};
}

// The loader's cache of the system's libraries (/etc/ld.so.cache as ldconfig writes it: the
// format of glibc 2.32 on, alone or after the older one). Absent or unreadable, it finds nothing,
// as the loader's does.
class LoaderCache {
public:
    explicit LoaderCache(const std::filesystem::path& path) : m_image(path) {
        std::uint64_t at = 0;
        if (starts_with(0, "ld.so-1.7.0")) {
            const auto* old = m_image.at<OldHeader>(0);
            if (!old) return;
            at = (sizeof(OldHeader) + std::uint64_t(old->count) * sizeof(OldEntry) + alignof(Header) - 1) &
                 ~std::uint64_t(alignof(Header) - 1);
        }
        const auto* header = m_image.at<Header>(at);
        if (!header || !starts_with(at, "glibc-ld.so.cache1.1")) return;
        m_entries = m_image.at<Entry>(at + sizeof(Header), header->count);
        if (m_entries) {
            m_count = header->count;
            m_strings = at;
        }
    }

    // The files the cache names for the library `name`, in its order.
    std::vector<std::string> files(std::string_view name) const {
        std::vector<std::string> found;
        for (std::uint32_t i = 0; i < m_count; ++i) {
            if ((m_entries[i].flags & 0xff) != k_elf_libc6) continue;
            if (!m_image.text_is(m_strings + m_entries[i].key, name)) continue;
            const auto file = m_image.text(m_strings + m_entries[i].value, k_max_text + 1);
            if (!file.empty()) found.emplace_back(file);
        }
        return found;
    }

private:
    static constexpr std::int32_t k_elf_libc6 = 3;

    bool starts_with(std::uint64_t at, std::string_view magic) const {
        const char* start = m_image.at<char>(at, magic.size());
        return start && std::string_view(start, magic.size()) == magic;
    }

    struct OldHeader {
        char magic[11];
        std::uint32_t count;
    };
    struct OldEntry {
        std::int32_t flags;
        std::uint32_t key, value;
    };
    struct Header {
        char magic[17];
        char version[3];
        std::uint32_t count;
        std::uint32_t strings_length;
        std::uint8_t flags;
        std::uint8_t padding[3];
        std::uint32_t extension_offset;
        std::uint32_t unused[3];
    };
    struct Entry {
        std::int32_t flags;
        std::uint32_t key, value;  // offsets of texts from the start of the header
        std::uint32_t os_version;
        std::uint64_t hwcap;
    };
    static_assert(sizeof(OldHeader) == 16 && sizeof(OldEntry) == 12 && sizeof(Header) == 48 && sizeof(Entry) == 24);

    Image m_image;
    const Entry* m_entries = nullptr;
    std::uint32_t m_count = 0;
    std::uint64_t m_strings = 0;
};

// The system's own folders, which the loader searches after its cache, as Debian's glibc is
// built (`ld.so --help` lists them): the multiarch folders of this machine, then /lib and
// /usr/lib. Not /lib64 nor /usr/lib64, which other distributions' loaders search.
const std::vector<std::string>& system_library_folders() {
    static const std::vector<std::string> folders = [] {
        std::vector<std::string> f;
#if defined(__x86_64__)
        const char* triplet = "x86_64-linux-gnu";
#elif defined(__aarch64__)
        const char* triplet = "aarch64-linux-gnu";
#elif defined(__i386__)
        const char* triplet = "i386-linux-gnu";
#elif defined(__arm__)
        const char* triplet = "arm-linux-gnueabihf";
#else
        const char* triplet = nullptr;
#endif
        if (triplet) {
            f.push_back(std::string("/lib/") + triplet);
            f.push_back(std::string("/usr/lib/") + triplet);
        }
        f.push_back("/lib");
        f.push_back("/usr/lib");
        return f;
    }();
    return folders;
}

// Whether `file` lies in one of the system's folders (or below), as the loader compares a cache
// entry with them.
bool in_system_folder(const std::string& file) {
    return std::any_of(system_library_folders().begin(), system_library_folders().end(),
                       [&](const std::string& folder) { return file.starts_with(folder + "/"); });
}

// `path` with the folder of the object that names it in place of $ORIGIN (or ${ORIGIN}).
std::string with_origin(std::string path, const std::string& origin) {
    for (const std::string_view token : {"${ORIGIN}", "$ORIGIN"}) {
        for (std::size_t at = 0; (at = path.find(token, at)) != std::string::npos; at += origin.size())
            path.replace(at, token.size(), origin);
    }
    return path;
}

// The folders of a run path; an empty one is the current folder, as the loader takes it.
std::vector<std::string> run_path_folders(const std::string& list, const std::string& origin) {
    std::vector<std::string> folders;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string folder = with_origin(list.substr(start, end - start), origin);
        folders.push_back(folder.empty() ? "." : folder);
        start = end + 1;
    }
    return folders;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The loader's search for the libraries of a program, without loading or running any of them:
// what it needs, breadth first, each name looked up as the loader looks it up (an object already
// loaded under that name or as that file; a path as it is; otherwise the run paths of the older
// kind up the chain of objects that led to it, unless the one that needs it has a run path of the
// newer kind, that one, the loader's cache and the system's folders), and then the versions each
// asks of them. LD_LIBRARY_PATH is left out: the launcher and the autostart entry start the
// program without it. Folders by processor level (glibc-hwcaps) are not searched.
class LoaderSearch {
public:
    LoaderSearch(std::string cannot, std::string unchecked, const std::filesystem::path& cache)
        : m_cannot(std::move(cannot)), m_unchecked(std::move(unchecked)), m_cache(cache) {}

    Status load_program(const std::filesystem::path& program, const Ehdr& header, const Phdr* headers,
                        const Phdr* dynamic, const Image& image) {
        LoadedObject main;
        main.path = program.string();
        struct stat st {};
        if (::stat(main.path.c_str(), &st) == 0) {
            main.device = st.st_dev;
            main.inode = st.st_ino;
        }
        std::error_code ec;
        const auto real = std::filesystem::canonical(program, ec);  // the program's origin is its real folder
        main.origin = ec ? parent_of(main.path) : real.parent_path().string();
        bool unchecked = false;
        if (auto ok = read_dynamic(image, header, headers, dynamic, main, "it", unchecked, m_budget); !ok)
            return Error((unchecked ? m_unchecked : m_cannot) + ok.error().message());
        m_objects.push_back(std::move(main));
        return {};
    }

    // Whether the program is whole without a loader: one linked statically, with a position
    // independent start of its own and no library to load (a library has neither).
    bool self_contained(const Phdr* dynamic) const {
        return !dynamic || (m_objects.front().pie && m_objects.front().needed.empty());
    }

    // The program's loader (PT_INTERP), which the kernel starts; the libraries may name it too.
    Status load_interpreter(const std::string& path) {
        auto loaded = open(path, 0, {});
        if (!loaded) return Error(m_cannot + "its loader " + path + " " + loaded.error().message());
        if (!*loaded) return Error(m_cannot + "its loader " + path + " is not on this machine");
        return {};
    }

    Status load_needed() {
        for (std::size_t i = 0; i < m_objects.size(); ++i) {
            for (std::size_t n = 0; n < m_objects[i].needed.size(); ++n) {
                const std::string name = m_objects[i].needed[n];
                if (m_names.count(name)) continue;
                auto found = find(name, i);
                if (!found) return found.error();
                if (!*found)
                    return Error(m_cannot + "it needs " + name + needed_by(i) + ", which is not on this machine");
                m_names[name] = **found;
            }
        }
        return {};
    }

    // The loader matches a version by its hash and its name, in a library loaded under the
    // need's name (it stops when none is).
    Status check_versions() const {
        for (std::size_t i = 0; i < m_objects.size(); ++i) {
            for (const auto& file : m_objects[i].version_files) {
                if (!m_names.count(file))
                    return Error(m_cannot + "it asks for versions of " + file + needed_by(i) +
                                 ", which is none of the libraries it loads");
            }
            for (const auto& need : m_objects[i].version_needs) {
                const LoadedObject& library = m_objects[m_names.at(need.file)];
                if (!library.defines_versions) continue;
                if (!library.versions.count({need.hash, need.version}))
                    return Error(m_cannot + "it needs version " + need.version + " of " + need.file + needed_by(i) +
                                 ", which " + library.path + " does not have");
            }
        }
        return {};
    }

    std::vector<NeededLibrary> loaded() const {
        std::vector<NeededLibrary> libraries;
        for (const auto& object : m_objects)
            if (!object.name.empty()) libraries.push_back({object.name, object.path});
        return libraries;
    }

private:
    std::string needed_by(std::size_t i) const { return i == 0 ? "" : " (for " + m_objects[i].path + ")"; }

    // The object that the loader takes for `name`, needed by object `by`: its index, nothing
    // when there is none.
    Result<std::optional<std::size_t>> find(const std::string& name, std::size_t by) {
        if (name.find('/') != std::string::npos) return open(with_origin(name, m_objects[by].origin), by, name);
        std::vector<std::string> folders;
        if (!m_objects[by].runpath) {
            for (std::size_t l = by; l != SIZE_MAX; l = m_objects[l].loader) {
                if (m_objects[l].rpath)
                    for (auto& f : run_path_folders(*m_objects[l].rpath, m_objects[l].origin)) folders.push_back(f);
            }
        } else {
            folders = run_path_folders(*m_objects[by].runpath, m_objects[by].origin);
        }
        auto in = [&](const std::string& folder) { return folder + (folder.ends_with('/') ? "" : "/") + name; };
        for (const auto& folder : folders) {
            auto found = open(in(folder), by, name);
            if (!found || *found) return found;
        }
        // DF_1_NODEFLIB keeps the system's folders out, also as the cache names them; the cache's
        // other folders (those of ld.so.conf) stay.
        const bool nodeflib = m_objects[by].nodeflib;
        for (const auto& file : m_cache.files(name)) {
            if (nodeflib && in_system_folder(file)) continue;
            auto found = open(file, by, name);
            if (!found || *found) return found;
        }
        if (nodeflib) return std::optional<std::size_t>();
        for (const auto& folder : system_library_folders()) {
            auto found = open(in(folder), by, name);
            if (!found || *found) return found;
        }
        return std::optional<std::size_t>();
    }

    // The library at `file`, loaded (or found loaded, as the same file) for object `by` under
    // `name`; nothing when there is no file or it is one for another machine, which the loader
    // passes over.
    Result<std::optional<std::size_t>> open(const std::string& file, std::size_t by, const std::string& name) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<std::size_t>();
        for (std::size_t i = 0; i < m_objects.size(); ++i) {
            if (m_objects[i].device == st.st_dev && m_objects[i].inode == st.st_ino) return std::optional<std::size_t>(i);
        }
        const Image image(file);
        const Ehdr* header = nullptr;
        const Phdr* headers = nullptr;
        const Phdr* dynamic = nullptr;
        bool other_machine = false;
        const std::string as = name.empty() ? "" : " (" + name + needed_by(by) + ")";
        if (auto ok = check_elf(image, "", "a library", true, header, headers, dynamic, &other_machine); !ok) {
            if (other_machine) return std::optional<std::size_t>();
            return Error(name.empty() ? "is no usable library: " + ok.error().message()
                                      : m_cannot + file + as + " is no usable library: " + ok.error().message());
        }
        if (m_objects.size() == k_max_objects)
            return Error(m_unchecked + "it needs more than " + std::to_string(k_max_objects - 1) + " libraries in all");
        LoadedObject object;
        object.name = name;
        object.path = file;
        object.origin = parent_of(file);
        object.loader = by;
        object.device = st.st_dev;
        object.inode = st.st_ino;
        bool unchecked = false;
        if (auto ok = read_dynamic(image, *header, headers, dynamic, object, file, unchecked, m_budget); !ok) {
            if (unchecked) return Error(m_unchecked + ok.error().message());
            return Error(name.empty() ? "is no usable library: " + ok.error().message()
                                      : m_cannot + file + as + " is no usable library: " + ok.error().message());
        }
        // Later needs find it under its own name too.
        if (!object.soname.empty()) m_names.emplace(object.soname, m_objects.size());
        m_names.emplace(file, m_objects.size());
        m_objects.push_back(std::move(object));
        return std::optional<std::size_t>(m_objects.size() - 1);
    }

    std::string m_cannot;
    std::string m_unchecked;
    std::size_t m_budget = k_max_texts;
    LoaderCache m_cache;
    std::vector<LoadedObject> m_objects;  // the program first
    std::map<std::string, std::size_t> m_names;  // what the objects are known as
};

// The program's checks: `libraries`, when given, receives what it needs and where each is found.
Status check_program_and_libraries(const std::filesystem::path& path, const std::filesystem::path& cache,
                                   std::vector<NeededLibrary>* libraries) {
    const std::string cannot = "could not start " + path.string() + ": ";
    if (::access(path.c_str(), X_OK) != 0) return Error(cannot + system_error_text(last_error_code()));
    const Image image(path);
    const Ehdr* header = nullptr;
    const Phdr* headers = nullptr;
    const Phdr* dynamic = nullptr;
    if (auto ok = check_elf(image, cannot, "a program", false, header, headers, dynamic); !ok) return ok;

    // What the kernel and the loader need before any code of the program runs: a program that
    // cannot start for want of them dies before it could select another version.
    LoaderSearch search(cannot, "the program " + path.string() + " cannot be checked: ", cache);
    if (auto ok = search.load_program(path, *header, headers, dynamic, image); !ok) return ok;
    // The kernel starts the loader that the first PT_INTERP names, a path ending in the
    // segment's last byte, which must be NUL; the name is the text up to the first NUL.
    const Phdr* interpreter = nullptr;
    for (std::size_t i = 0; i < header->e_phnum && !interpreter; ++i)
        if (headers[i].p_type == PT_INTERP) interpreter = &headers[i];
    if (interpreter) {
        const std::uint64_t size = interpreter->p_filesz;
        const char* name = image.at<char>(interpreter->p_offset, size);
        if (size < 2 || size > PATH_MAX)
            return Error(cannot + "its loader's name takes " + std::to_string(size) + " bytes, which the system refuses");
        if (!name) return Error(cannot + "its loader's name does not fit the file");
        if (name[size - 1] != '\0') return Error(cannot + "its loader's name does not end in a NUL byte, which the system refuses");
        if (auto ok = search.load_interpreter(name); !ok) return ok;
    } else if (!search.self_contained(dynamic)) {
        return Error(cannot + "it names no loader (PT_INTERP), which only a program linked statically may do");
    }
    if (auto ok = search.load_needed(); !ok) return ok;
    if (auto ok = search.check_versions(); !ok) return ok;
    if (libraries) *libraries = search.loaded();
    return {};
}

}  // namespace

const std::vector<std::string>& loader_system_folders() { return system_library_folders(); }

Status check_program(const std::filesystem::path& path) {
    return check_program_and_libraries(path, k_loader_cache, nullptr);
}

Result<std::vector<NeededLibrary>> program_libraries(const std::filesystem::path& path,
                                                     const std::filesystem::path& cache) {
    std::vector<NeededLibrary> libraries;
    if (auto ok = check_program_and_libraries(path, cache, &libraries); !ok) return ok.error();
    return libraries;
}

Status check_library(const std::filesystem::path& path, const char* symbol) {
    const std::string cannot = "could not load " + path.string() + ": ";
    const Image image(path);
    const Ehdr* header = nullptr;
    const Phdr* headers = nullptr;
    const Phdr* dynamic = nullptr;
    if (auto ok = check_elf(image, cannot, "a library", true, header, headers, dynamic); !ok) return ok;
    const Dyn* entries = dynamic ? image.at<Dyn>(dynamic->p_offset, dynamic->p_filesz / sizeof(Dyn)) : nullptr;
    if (!entries) return Error(cannot + "not a library (no dynamic section)");

    const DynamicSymbols symbols(image, headers, header->e_phnum);
    if (!symbols.defines(entries, dynamic->p_filesz / sizeof(Dyn), symbol))
        return Error(path.string() + " has no " + symbol + " (not the program's interface module)");
    return {};
}

Result<void*> load_library_function(const std::filesystem::path& path, const char* symbol) {
    // Every symbol at once: a module that does not fit the executable fails here, with the
    // loader's reason, not later in the middle of a run.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        return Error("could not load " + path.string() + ": " + (why ? why : "unknown reason"));
    }
    ::dlerror();
    void* function = ::dlsym(library, symbol);
    if (!function) {
        const char* why = ::dlerror();
        return Error(path.string() + " has no " + symbol + ": " + (why ? why : "unknown reason"));
    }
    return function;
}

}  // namespace belvarro::platform
