// A recording stand-in for a system program (built as shutdown.exe and rundll32.exe beside the
// actions test): appends its name and its command line, exactly as it was given, as one UTF-8
// line to the file that BELVARRO_STAND_IN_LOG names, and does nothing else.

#include <windows.h>

#include <string>

int main() {
    wchar_t log[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(L"BELVARRO_STAND_IN_LOG", log, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4) return 2;
    std::wstring line = GetCommandLineW();
    line += L"\n";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), bytes,
                        nullptr, nullptr);
    // Appends are atomic between processes when the file is opened for appending only.
    HANDLE h = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    CloseHandle(h);
    return 0;
}
