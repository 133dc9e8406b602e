#include "platform/platform.h"
#include "platform/update_install.h"
#include "platform/windows/wide.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace belvarro::platform {

namespace fs = std::filesystem;

Result<fs::path> create_download_file(const Installation&, const std::string& version) {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) return Error(system_error_text(static_cast<int>(GetLastError())));
    // The installer must keep an .exe name to be started by the system.
    const fs::path file = fs::path(dir) / win::widen("Belvarro_" + version + "_setup.exe");
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(system_error_text(static_cast<int>(GetLastError())));
    CloseHandle(h);
    return file;
}

Result<fs::path> install_package(const Installation&, const fs::path& package, const std::string&,
                                 const InstallLimits&) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = package.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
        return Error("could not start the installer: " + system_error_text(static_cast<int>(GetLastError())));
    // The installer replaces the running program; it must not find this process still there. The
    // process ends here and now: returning would let the caller's clean-up remove the installer
    // the system is about to start. Every log record is flushed as it is written.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace belvarro::platform
