/*
 * Maps system actions to command lines and starts programs without waiting for them. The runner
 * joins the program and its arguments into the single string that Windows passes to a process,
 * quoting each so that the receiver can split them again. Success means only that the process was
 * created; its exit code is not collected.
 */
#include "platform/platform.h"
#include "platform/process_runner.h"
#include "platform/windows/wide.h"

#include <windows.h>

#include <memory>
#include <utility>

namespace belvarro::platform {

CommandLine system_action_command(SystemAction action) {
    switch (action) {
        case SystemAction::Shutdown: return {"shutdown", {"/s", "/t", "0"}};
        case SystemAction::Restart: return {"shutdown", {"/r", "/t", "0"}};
        case SystemAction::Lock: return {"rundll32.exe", {"user32.dll,LockWorkStation"}};
        case SystemAction::Sleep:
            return {"rundll32.exe", {"powrprof.dll,SetSuspendState", "0,1,0"}};
    }
    return {};
}

namespace {

// One argument quoted so that the C runtime's command-line parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument still needs quotes, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubled for themselves, plus one to escape the quote: a\"b becomes "a\\\"b".
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

class SystemProcessRunner final : public ProcessRunner {
public:
    Status start(const CommandLine& command) override {
        // CreateProcessW may write into its command line, so it needs this modifiable buffer.
        std::wstring line;
        append_quoted(line, win::widen(command.program));
        for (const auto& arg : command.args) {
            line += L' ';
            append_quoted(line, win::widen(arg));
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        // No application name: the system's usual search finds the program. No creation flags,
        // inherited streams and working directory.
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info)) {
            return Error(system_error_text(static_cast<int>(GetLastError())));
        }
        // Closing the handles does not end the process; it only gives up this program's references
        // to it.
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return {};
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> make_system_process_runner() {
    return std::make_shared<SystemProcessRunner>();
}

}  // namespace belvarro::platform
