/*
 * Runs coroutines on a pool of worker threads that share one io_context. The constructor takes a
 * work guard and then starts the workers; the guard keeps them inside run() while nothing is
 * queued, until stop() ends them. The process-wide pool and the free spawn() overloads build on
 * this, and an exception from a spawned task ends up in report_task_failure().
 */
#include "runtime/runtime.h"

#include "common/log.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

namespace belvarro::runtime {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// The guard is held as a void pointer, so this cast must name the type the constructor allocated.
void delete_work_guard(void* p) { delete static_cast<WorkGuard*>(p); }

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void report_task_failure(const std::string& name, std::exception_ptr error) {
    // co_spawn completes with a null exception_ptr when the task returned normally, so success
    // logs nothing.
    if (!error) return;
    log::error(log::k_app, "Task {} failed: {}", name, describe(error));
}

Runtime::Runtime(std::size_t threads)
    : m_work(new WorkGuard(asio::make_work_guard(m_context)), &delete_work_guard) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] {
            // A handler that throws outside a coroutine must not end the worker.
            for (;;) {
                try {
                    // After a handler's exception run() may be called again without restart(); it
                    // returns normally once the context is stopped.
                    m_context.run();
                    return;
                } catch (const std::exception& e) {
                    log::error(log::k_app, "Run-time worker caught: {}", e.what());
                } catch (...) {
                    log::error(log::k_app, "Run-time worker caught an unknown exception");
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

Executor Runtime::executor() { return m_context.get_executor(); }

void Runtime::spawn(Task<void> task, std::string name) {
    runtime::spawn(executor(), std::move(task), std::move(name));
}

void Runtime::stop() {
    if (m_stopped) return;
    m_stopped = true;
    m_work.reset();
    m_context.stop();
    for (auto& t : m_threads) {
        // A task may call stop() on a worker, and a thread cannot join itself, so that one is
        // detached.
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }
}

namespace {
std::mutex g_global_mutex;
Runtime* g_global = nullptr;
}  // namespace

Runtime& global() {
    std::lock_guard guard(g_global_mutex);
    if (!g_global) g_global = new Runtime();  // never deleted: see the header
    return *g_global;
}

void shutdown_global() {
    Runtime* rt = nullptr;
    {
        std::lock_guard guard(g_global_mutex);
        rt = g_global;
    }
    // Stops outside the lock: a task calling global() would otherwise wait for the mutex while
    // stop() waits to join its thread.
    if (rt) rt->stop();
}

void spawn(Task<void> task, std::string name) { global().spawn(std::move(task), std::move(name)); }

void spawn(const Executor& executor, Task<void> task, std::string name) {
    asio::co_spawn(executor, std::move(task),
                   [name = std::move(name)](std::exception_ptr error) { report_task_failure(name, error); });
}

Task<void> sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace belvarro::runtime
