// The Windows half of the platform layer and the settings record on a real (Wine) system: the
// registry's Run key, the known folders, the computer name and the case tables.

#include "platform/platform.h"
#include "platform/text_case.h"
#include "ha_client/device.h"
#include "settings/settings.h"
#include "window_state/window_state.h"
#include "windows/wine_support.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

using namespace belvarro;
using belvarro::testing::win::narrow;
using belvarro::testing::win::widen;
namespace fs = std::filesystem;
namespace wt = belvarro::testing::win;

constexpr const wchar_t* k_run_key = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value "BelvarroDesk" as the registry holds it: its type and its data with the size the
// data was stored with, or nothing when it does not exist.
struct RunValue {
    DWORD type = 0;
    std::wstring data;  // as stored, terminating zero included when it was stored
};
std::optional<RunValue> read_run_value() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    RunValue value;
    DWORD bytes = 0;
    LSTATUS rc = RegQueryValueExW(key, L"BelvarroDesk", nullptr, &value.type, nullptr, &bytes);
    if (rc == ERROR_SUCCESS) {
        value.data.resize(bytes / sizeof(wchar_t));
        rc = RegQueryValueExW(key, L"BelvarroDesk", nullptr, &value.type,
                              reinterpret_cast<BYTE*>(value.data.data()), &bytes);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return value;
}

// What the system's own registry tool (reg.exe, as `wine reg query` runs it) reports.
struct RegQuery {
    bool found = false;
    std::string output;
};
RegQuery reg_query() {
    auto run = wt::run(std::wstring(L"reg.exe query ") + k_run_key + L" /v BelvarroDesk");
    return {run.exit_code == 0, run.output};
}

// The data of the value as reg.exe exports it (a UTF-16 .reg file), so that the check holds for
// every letter and not only for what the console's code page can show.
std::wstring reg_exported_data(const fs::path& folder) {
    const fs::path file = folder / L"run.reg";
    auto run = wt::run(std::wstring(L"reg.exe export ") + k_run_key + L" \"" +
                                 file.wstring() + L"\" /y");
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring text(bytes.size() / 2, L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    // "BelvarroDesk"="<data with \ and " escaped>"
    const std::wstring name = L"\"BelvarroDesk\"=\"";
    const auto at = text.find(name);
    if (at == std::wstring::npos) return {};
    std::wstring data;
    for (std::size_t i = at + name.size(); i < text.size(); ++i) {
        if (text[i] == L'\\' && i + 1 < text.size()) {
            data += text[++i];
        } else if (text[i] == L'"') {
            break;
        } else {
            data += text[i];
        }
    }
    return data;
}

std::vector<std::wstring> command_line_arguments(const std::wstring& line) {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out(args, args + count);
    LocalFree(args);
    return out;
}

class AutostartRegistry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(settings::set_autostart(false, "", {})); }
    void TearDown() override { (void)settings::set_autostart(false, "", {}); }
    wt::ScratchFolder m_folder{L"autostart"};
};

// A path with blanks and letters outside every ANSI code page but the right one.
const std::string k_exe = "C:\\Program Files\\Belvarro Zoë Ångström\\Belvarro Δesk.exe";

TEST(AutostartRegistryValue, IsWrittenAsQuotedPathWithTheWorkingFolderAndReadBackExactly) {
    ASSERT_TRUE(settings::set_autostart(false, "", {}));
    struct Case {
        const char* what;
        std::wstring folder;
    } cases[] = {
        {"blanks and non-ASCII letters", L"C:\\users\\Zoë Ångström\\Belvarro Δ"},
        // A trailing backslash would escape the closing quote if it were not doubled.
        {"trailing backslash", L"C:\\Mein Ordner\\"},
        {"a double quote cannot occur in a Windows path, but the quoting holds", L"C:\\a\"b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(settings::set_autostart(true, k_exe, fs::path(c.folder)));
        const std::wstring expected_start = L"\"" + widen(k_exe) + L"\" --working-dir ";
        auto value = read_run_value();
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
        ASSERT_FALSE(value->data.empty());
        EXPECT_EQ(value->data.back(), L'\0') << "the stored size counts the terminating zero";
        const std::wstring text(value->data.c_str());
        EXPECT_EQ(text.rfind(expected_start, 0), 0u) << narrow(text);
        // Read back as Windows reads a command line: the program, the option, the folder.
        const auto args = command_line_arguments(text);
        ASSERT_EQ(args.size(), 3u) << narrow(text);
        EXPECT_EQ(args[0], widen(k_exe));
        EXPECT_EQ(args[1], L"--working-dir");
        EXPECT_EQ(args[2], c.folder);

        wt::ScratchFolder folder{L"reg"};
        EXPECT_EQ(reg_exported_data(folder.path()), text);
        const auto query = reg_query();
        EXPECT_TRUE(query.found);
        EXPECT_NE(query.output.find("BelvarroDesk"), std::string::npos) << query.output;
        EXPECT_NE(query.output.find("REG_SZ"), std::string::npos) << query.output;
    }
    ASSERT_TRUE(settings::set_autostart(false, "", {}));
}

TEST_F(AutostartRegistry, SwitchingOnAgainReplacesTheValueAndOffDeletesIt) {
    // A value of that name written by something else is overwritten.
    auto other = wt::run(std::wstring(L"reg.exe add ") + k_run_key +
                                   L" /v BelvarroDesk /t REG_SZ /d \"C:\\elsewhere.exe\" /f");
    ASSERT_EQ(other.exit_code, 0u) << other.output;
    ASSERT_TRUE(settings::set_autostart(true, "C:\\first place\\belvarro.exe", "C:\\w"));
    ASSERT_TRUE(settings::set_autostart(true, k_exe, "C:\\w"));
    auto value = read_run_value();
    ASSERT_TRUE(value);
    EXPECT_EQ(command_line_arguments(value->data.c_str()).at(0), widen(k_exe));
    EXPECT_EQ(reg_exported_data(m_folder.path()), value->data.c_str());

    ASSERT_TRUE(settings::set_autostart(false, "", {}));
    EXPECT_FALSE(read_run_value());
    EXPECT_FALSE(reg_query().found);
    // Off when it is off already: nothing to delete, no error.
    EXPECT_TRUE(settings::set_autostart(false, "", {}));
    EXPECT_FALSE(reg_query().found);
}

// ---- The start folder that the Run value names ---------------------------------------------------

// Run as a child of the test below, started with the Run value's arguments after its own.
TEST(StartFolder, DISABLED_Child) {
    wchar_t report[MAX_PATH * 4];
    if (!GetEnvironmentVariableW(L"BELVARRO_START_FOLDER_REPORT", report, MAX_PATH * 4)) GTEST_SKIP();
    auto entered = platform::enter_start_folder();
    std::ofstream out(fs::path(report), std::ios::binary);
    out << (entered ? narrow(fs::current_path().wstring()) : "error: " + entered.error().message());
}

TEST(StartFolder, TheProgramStartedByTheRunValueEntersTheFolderItNames) {
    wt::ScratchFolder scratch{L"Start Zoë"};
    const fs::path folder = scratch.path() / L"Arbeits Ordner Δ\\";
    fs::create_directories(folder);
    const fs::path report = scratch.path() / L"report.txt";
    SetEnvironmentVariableW(L"BELVARRO_START_FOLDER_REPORT", report.c_str());
    // The command line as set_autostart writes it, with the test's filter added.
    ASSERT_TRUE(settings::set_autostart(true, narrow(wt::own_executable().wstring()), folder));
    auto value = read_run_value();
    ASSERT_TRUE(settings::set_autostart(false, "", {}));
    ASSERT_TRUE(value);
    auto run = wt::run(std::wstring(value->data.c_str()) + L" --gtest_also_run_disabled_tests --gtest_filter=StartFolder.DISABLED_Child");
    SetEnvironmentVariableW(L"BELVARRO_START_FOLDER_REPORT", nullptr);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    std::ifstream in(report, std::ios::binary);
    std::string reported((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fs::path(widen(reported)), fs::path(folder.wstring().substr(0, folder.wstring().size() - 1)))
        << reported;
}

// ---- Folders ---------------------------------------------------------------------------------

fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(id, 0, nullptr, &raw), S_OK);
    fs::path p = raw ? fs::path(raw) : fs::path();
    CoTaskMemFree(raw);
    return p;
}

TEST(Folders, ProgramFolderIsBelvarroDeskUnderTheRoamingFolderOfAUserWithNonAsciiLetters) {
    const fs::path roaming = known_folder(FOLDERID_RoamingAppData);
    // The prefix's user (scripts/wine-prefix.sh) is named with letters no ANSI code page has all of.
    ASSERT_NE(roaming.wstring().find(L"Zoë Ångström"), std::wstring::npos) << narrow(roaming.wstring());
    EXPECT_EQ(platform::roaming_app_data_dir().value(), roaming);
    EXPECT_EQ(platform::local_app_data_dir().value(), known_folder(FOLDERID_LocalAppData));

    const fs::path folder = settings::program_folder().value();
    EXPECT_EQ(folder, roaming / "belvarro-desk");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(settings::settings_path().value(), folder / "settings.toml");
    EXPECT_EQ(window_state::window_state_path().value(), folder / "window_state.json");
}

TEST(Folders, FilesOfAnyNameAreReadAndReplacedThroughTheWideCalls) {
    wt::ScratchFolder scratch{L"Ordner Δ Zoë"};
    const fs::path file = scratch.path() / L"Datei ä 中 😀.txt";
    ASSERT_TRUE(platform::write_file_atomic(file, "eins\r\nzwei\n"));
    ASSERT_TRUE(platform::write_file_atomic(file, "drei\n"));  // replaces it
    EXPECT_EQ(platform::read_file(file).value(), "drei\n");
    EXPECT_EQ(platform::file_status(file), platform::FileStatus::Exists);
    EXPECT_EQ(platform::file_status(scratch.path() / L"fehlt"), platform::FileStatus::Missing);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
    std::FILE* f = platform::open_file(file, "rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
    std::fclose(f);
    EXPECT_FALSE(platform::read_file(scratch.path()));  // a folder
    const fs::path nested = scratch.path() / L"ä" / L"ö";
    ASSERT_TRUE(platform::create_directories(nested));
    EXPECT_TRUE(fs::is_directory(nested));
}

// ---- Host name and letter case ------------------------------------------------------------------

// Sets the name the system reports as the host's DNS name (Wine keeps it in the registry) for
// the test's length.
class HostName : public ::testing::Test {
protected:
    static constexpr const wchar_t* k_key = L"System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    void SetUp() override {
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, k_key, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &m_key),
                  ERROR_SUCCESS);
        wchar_t buf[256];
        DWORD bytes = sizeof buf;
        if (RegQueryValueExW(m_key, L"Hostname", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &bytes) ==
            ERROR_SUCCESS) {
            m_saved = std::wstring(buf, bytes / sizeof(wchar_t));
        }
    }
    void TearDown() override {
        if (m_saved) set(m_saved->c_str());
        RegCloseKey(m_key);
    }
    void set(const std::wstring& name) {
        ASSERT_EQ(RegSetValueExW(m_key, L"Hostname", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                 static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    HKEY m_key = nullptr;
    std::optional<std::wstring> m_saved;
};

TEST_F(HostName, ComesFromTheSystemWithBlanksAndNonAsciiLettersAndMakesTheDeviceId) {
    struct Case {
        std::wstring host;
        std::string reported, device_id;
    } cases[] = {
        {L"Büro PC Zoë", "Büro PC Zoë", "pc_büro_pc_zoë"},
        {L"ΟΔΟΣ Δ", "ΟΔΟΣ Δ", "pc_οδος_δ"},
        {L"İSTANBUL", "İSTANBUL", "pc_i\xcc\x87stanbul"},
        {L"desk-😀", "desk-😀", "pc_desk-😀"},  // beyond the basic plane: a surrogate pair
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        set(c.host);
        auto name = ha_client::read_host_name();
        ASSERT_TRUE(name);
        EXPECT_EQ(*name, c.reported);
        EXPECT_EQ(ha_client::make_device_id(*name), c.device_id);
    }
}

TEST(TextCase, SimpleLowercaseAndCasedLettersFromTheSystemTables) {
    struct Case {
        char32_t cp;
        char32_t lower;
        bool cased;
    };
    const Case cases[] = {
        {U'A', U'a', true},      {U'z', U'z', true},       {U'1', U'1', false},
        {U'\u00C9', U'\u00E9', true},  // É
        {U'\u03A3', U'\u03C3', true},  // Σ
        // Not here: İ and ß, where the systems' own tables differ (Windows' invariant casing
        // leaves İ as it is; Wine does not count ß as lower case). The device id does not rest
        // on them: unicode_lower maps İ itself (HostName above).
        {U'\u4E2D', U'\u4E2D', false}, // 中
        {U'\U00010400', U'\U00010428', true},  // Deseret, beyond the basic plane
        {0xD800, 0xD800, false},        // a lone surrogate is no letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::simple_lowercase(c.cp), c.lower) << std::hex << static_cast<unsigned>(c.cp);
        EXPECT_EQ(platform::is_cased(c.cp), c.cased) << std::hex << static_cast<unsigned>(c.cp);
    }
    EXPECT_EQ(ha_client::unicode_lower("ÄRGER ΟΔΟΣ"), "ärger οδος");
}

}  // namespace
