/*
 * Runs a callable to its end on a new thread with a stack size the caller picks, and names the
 * calling thread.
 */
#include "platform/threads.h"

#include "platform/platform.h"

#include <pthread.h>

namespace belvarro::platform {

namespace {

void* run_body(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return Error(system_error_text(rc));
    pthread_t thread;
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
    // The thread gets the address of `body`, not a copy; the join below keeps the caller's object
    // alive until it has run.
    if (rc == 0) rc = pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    if (rc != 0) return Error(system_error_text(rc));
    pthread_join(thread, nullptr);
    return {};
}

void name_current_thread(const char* name) {
    // The kernel refuses a name of more than 15 bytes instead of shortening it.
    char short_name[16] = {};
    // Copies at most 15 bytes, so the zeroed last one still ends the string.
    for (std::size_t i = 0; i + 1 < sizeof short_name && name[i]; ++i) short_name[i] = name[i];
    pthread_setname_np(pthread_self(), short_name);
}

}  // namespace belvarro::platform
