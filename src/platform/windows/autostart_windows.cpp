// Start at sign-in through the value "BelvarroDesk" under the current user's Run key.

#include "platform/platform.h"
#include "platform/windows/wide.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

namespace belvarro::platform {

namespace {

constexpr const wchar_t* k_run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* k_value_name = L"BelvarroDesk";

// One argument as CommandLineToArgvW reads it back: in double quotes, with the backslashes
// before a quote (or before the closing quote) doubled.
std::wstring quoted_argument(std::wstring_view arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace

struct AutostartEntry::State {
    explicit State(HKEY k) : key(k) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { RegCloseKey(key); }
    HKEY key;
};

AutostartEntry::AutostartEntry(std::unique_ptr<State> state) : m_state(std::move(state)) {}
AutostartEntry::AutostartEntry(AutostartEntry&& other) noexcept = default;
AutostartEntry& AutostartEntry::operator=(AutostartEntry&& other) noexcept = default;
AutostartEntry::~AutostartEntry() = default;

Status enter_start_folder() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args) return Error(system_error_text(static_cast<int>(GetLastError())));
    const std::wstring option = win::widen(k_working_dir_option);
    Status entered;
    for (int i = 1; i + 1 < count; ++i) {
        if (option != args[i]) continue;
        if (!SetCurrentDirectoryW(args[i + 1])) {
            entered = Error(system_error_text(static_cast<int>(GetLastError())));
        }
        break;
    }
    LocalFree(args);
    return entered;
}

Result<AutostartEntry> AutostartEntry::open() {
    HKEY key = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_CURRENT_USER, k_run_key, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) return Error(system_error_text(static_cast<int>(rc)));
    return AutostartEntry(std::make_unique<State>(key));
}

Status AutostartEntry::set(const std::string& exe_path, const std::filesystem::path& working_dir) {
    // The value starts the program in the folder whose configuration the user set up.
    std::wstring data = L"\"" + win::widen(exe_path) + L"\" " + win::widen(k_working_dir_option) +
                        L" " + quoted_argument(working_dir.wstring());
    // REG_SZ data counts its terminating zero.
    DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    LSTATUS rc = RegSetValueExW(m_state->key, k_value_name, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return Error(system_error_text(static_cast<int>(rc)));
    return {};
}

Status AutostartEntry::remove() {
    LSTATUS rc = RegDeleteValueW(m_state->key, k_value_name);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
        return Error(system_error_text(static_cast<int>(rc)));
    }
    return {};
}

}  // namespace belvarro::platform
