#include "platform/library.h"

#include "platform/platform.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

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
// of `type`. `dynamic` is set to its dynamic segment's header, when it has one.
Status check_elf(const Image& image, const std::string& cannot, const char* what, bool library, const Ehdr*& header,
                 const Phdr*& headers, const Phdr*& dynamic) {
    if (image.error()) return Error(cannot + system_error_text(image.error()));
    if (image.size() == 0) return Error(cannot + "the file is empty");

    header = image.at<Ehdr>(0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0)
        return Error(cannot + "not " + what + " (no ELF header)");
    if (header->e_ident[EI_CLASS] != k_class || header->e_ident[EI_DATA] != k_byte_order ||
        (k_machine != EM_NONE && header->e_machine != k_machine))
        return Error(cannot + what + " for another kind of machine");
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

}  // namespace

Status check_program(const std::filesystem::path& path) {
    const std::string cannot = "could not start " + path.string() + ": ";
    if (::access(path.c_str(), X_OK) != 0) return Error(cannot + system_error_text(last_error_code()));
    const Image image(path);
    const Ehdr* header = nullptr;
    const Phdr* headers = nullptr;
    const Phdr* dynamic = nullptr;
    return check_elf(image, cannot, "a program", false, header, headers, dynamic);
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
