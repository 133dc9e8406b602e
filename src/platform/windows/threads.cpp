/*
 * Runs a callable on a thread with a chosen stack size, blocking the caller until it ends, and
 * names threads where the system can.
 */
#include "platform/threads.h"

#include "platform/platform.h"
#include "platform/windows/wide.h"

#include <windows.h>

namespace belvarro::platform {

namespace {

DWORD WINAPI run_body(LPVOID arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    // The flag makes `stack_bytes` the reserved address space; without it, the size would be the
    // memory committed at the start.
    HANDLE thread = CreateThread(nullptr, stack_bytes, run_body,
                                 const_cast<std::function<void()>*>(&body),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return Error(system_error_text(static_cast<int>(GetLastError())));
    // The thread uses the caller's `body` through a pointer, so returning earlier could leave that
    // pointer dangling.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return {};
}

void name_current_thread(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on; looked up so older systems still start.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up once, on the first call; later calls reuse the result, even a null one.
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description) set_description(GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace belvarro::platform
