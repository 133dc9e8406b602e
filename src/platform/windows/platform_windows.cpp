/*
 * Wraps the Windows calls for error texts, known folders, names, paths and files, turning their
 * failures into errors that carry the system's code. Wide strings from the system are narrowed for
 * callers that want std::string. Since the last error belongs to the thread and later calls may
 * overwrite it, the file functions save it before they clean up. Writing goes through a temporary
 * file that is renamed over the target, and reading shares the file fully, so the two can overlap.
 */
#include "platform/file_locks.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"

#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <atomic>
#include <string>
#include <system_error>
#include <vector>

namespace belvarro::platform {

namespace fs = std::filesystem;

namespace {

Error win_error(DWORD code) {
    return Error(system_error_text(static_cast<int>(code)));
}

Result<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
    if (FAILED(hr) || !raw) {
        // The shell's buffer belongs to the caller, even after a failure, and is freed on both
        // paths.
        if (raw) CoTaskMemFree(raw);
        return Error(system_error_text(static_cast<int>(hr)));
    }
    fs::path p(raw);
    CoTaskMemFree(raw);
    return p;
}

}  // namespace

std::string system_error_text(int code) {
    wchar_t* buf = nullptr;
    // ALLOCATE_BUFFER makes the call store a new buffer's address in `buf`, hence the cast;
    // LocalFree releases it. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
    // are passed for them.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) {
        // System messages end in a line break, which would split the text from the code appended
        // below.
        std::wstring w(buf, n);
        while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n')) w.pop_back();
        text = win::narrow(w);
    } else {
        text = "Unknown error";
    }
    if (buf) LocalFree(buf);
    return text + " (os error " + std::to_string(code) + ")";
}

// Call this straight after the failed call, before anything else can replace the code.
int last_error_code() {
    return static_cast<int>(GetLastError());
}

std::FILE* open_file(const fs::path& path, const char* mode) {
    return _wfopen(path.c_str(), win::widen(mode).c_str());
}

Result<fs::path> roaming_app_data_dir() {
    return known_folder(FOLDERID_RoamingAppData);
}

Result<fs::path> local_app_data_dir() {
    return known_folder(FOLDERID_LocalAppData);
}

Result<std::string> host_name() {
    DWORD size = 0;
    // This call is meant to fail: it only reports the needed length, including the terminating
    // zero. The second call sets `size` to the length without it, so the resize drops the zero.
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
        return win_error(GetLastError());
    }
    name.resize(size);
    return win::narrow(name);
}

Result<fs::path> running_executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return win_error(GetLastError());
        // A result that fills the buffer was cut short, so the buffer doubles and the call is
        // repeated: 260, 520, 1040 units.
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

Result<std::string> executable_path() {
    auto running = running_executable_path();
    if (!running) return running.error();
    return win::narrow(running->wstring());
}

Status create_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    // Success is reported only if a folder is really there; a failed query also ends here as
    // ERROR_DIRECTORY.
    if (!fs::is_directory(dir, ec)) return win_error(ERROR_DIRECTORY);
    return {};
}

FileStatus file_status(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data)) {
        return FileStatus::Exists;
    }
    DWORD code = GetLastError();
    // Other failures, such as denied access, do not prove that the file is absent.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileStatus::Missing
                                                                        : FileStatus::Unknown;
}

Result<std::string> read_file(const fs::path& path) {
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_error(GetLastError());
    std::string content;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD code = GetLastError();
            CloseHandle(h);
            return win_error(code);
        }
        // A successful read of zero bytes marks the end, so an empty file gives an empty string.
        if (n == 0) break;
        content.append(buf, n);
    }
    CloseHandle(h);
    return content;
}

// The file's permissions come from its folder on Windows; `access` changes nothing here (the
// per-user folders are the user's own already).
Status write_file_atomic(const fs::path& path, const std::string& content, FileAccess) {
    std::lock_guard lock(detail::file_lock(path));
    fs::path dir = path.parent_path();
    // The temporary file must be in the target's folder, so that the final move is a rename within
    // one volume.
    if (dir.empty()) dir = ".";
    static std::atomic<unsigned> counter{0};
    // The process id separates programs and the counter separates calls within one; CREATE_NEW
    // fails rather than reuse an existing file.
    fs::path temp =
        dir / (path.filename().wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) +
               L"-" + std::to_wstring(counter++));
    HANDLE h = CreateFileW(temp.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_error(GetLastError());
    // `code` is read by the caller before the clean-up here can change the last error.
    auto fail = [&](DWORD code) {
        CloseHandle(h);
        DeleteFileW(temp.wstring().c_str());
        return Status(win_error(code));
    };
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // WriteFile counts in 32 bits, so content goes out in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three writes.
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) return fail(GetLastError());
        p += written;
        left -= written;
    }
    // Flushed before the rename, so that the target's name is not given to content still waiting
    // in the cache.
    if (!FlushFileBuffers(h)) return fail(GetLastError());
    // The handle was opened without sharing, so the move would fail while it is open.
    CloseHandle(h);
    if (!MoveFileExW(temp.wstring().c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD code = GetLastError();
        DeleteFileW(temp.wstring().c_str());
        return win_error(code);
    }
    return {};
}

}  // namespace belvarro::platform
