#pragma once

// Test support for the Windows executables under Wine: a scratch folder, and
// running a program with its output captured.

// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <windows.h>

#include "platform/windows/wide.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace belvarro::testing::win {

using platform::win::narrow;
using platform::win::widen;

// A fresh folder under the user's temporary folder (which is under the profile, so its path
// holds the user name's non-ASCII letters), removed at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(std::wstring_view name = L"belvarro") {
        wchar_t dir[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, dir);
        static unsigned counter = 0;
        m_path = std::filesystem::path(dir) /
                 (std::wstring(name) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(counter++));
        std::filesystem::create_directories(m_path);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The running test executable.
inline std::filesystem::path own_executable() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    return std::filesystem::path(std::wstring(buf, n));
}

struct RunResult {
    DWORD exit_code = 0;
    std::string output;  // standard output and error, as the program wrote them
};

// Runs `command_line` (the program is looked up as CreateProcessW does), waits for it and
// returns what it wrote. A program that cannot be started fails the calling test.
inline RunResult run(const std::wstring& command_line, const wchar_t* environment = nullptr) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    RunResult result;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return result;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring line = command_line;
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        environment ? CREATE_UNICODE_ENVIRONMENT : 0,
                                        const_cast<wchar_t*>(environment), nullptr, &si, &pi);
    CloseHandle(write_end);
    if (!started) {
        ADD_FAILURE() << "could not start " << narrow(command_line) << ": error " << GetLastError();
        CloseHandle(read_end);
        return result;
    }
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) result.output.append(buf, n);
    CloseHandle(read_end);
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &result.exit_code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return result;
}

}  // namespace belvarro::testing::win
