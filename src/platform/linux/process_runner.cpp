#include "platform/platform.h"
#include "platform/process_runner.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>
#include <thread>

extern char** environ;

namespace belvarro::platform {

CommandLine system_action_command(SystemAction action) {
    switch (action) {
        case SystemAction::Shutdown: return {"systemctl", {"poweroff"}};
        case SystemAction::Restart: return {"systemctl", {"reboot"}};
        case SystemAction::Lock: return {"loginctl", {"lock-session"}};
        case SystemAction::Sleep: return {"systemctl", {"suspend"}};
    }
    return {};
}

namespace {

class SystemProcessRunner final : public ProcessRunner {
public:
    Status start(const CommandLine& command) override {
        std::vector<std::string> argv_storage;
        argv_storage.reserve(command.args.size() + 1);
        argv_storage.push_back(command.program);
        argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
        std::vector<char*> argv;
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = 0;
        // posix_spawnp searches PATH like a shell would and reports a failed exec as its result.
        const int rc = posix_spawnp(&pid, command.program.c_str(), nullptr, nullptr, argv.data(),
                                    environ);
        if (rc != 0) return Error(system_error_text(rc));

        // The child's outcome is never looked at; it is only reaped so it leaves no zombie.
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return {};
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> make_system_process_runner() {
    return std::make_shared<SystemProcessRunner>();
}

}  // namespace belvarro::platform
