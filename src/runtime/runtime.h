#pragma once

// The asynchronous run time: a pool of worker threads running one Asio io_context, on which every
// command body and background task runs as a C++20 coroutine (asio::awaitable).
//
//   runtime::spawn(my_task(args), "my_task");          // on the process-wide pool
//   co_await runtime::sleep(std::chrono::milliseconds(500));
//
// A spawned task that throws is logged (target app_lib, level error, with the task's name); it is
// never silently lost. Tasks are not awaited by whoever spawned them.
//
// Compiler caveat (g++ 12): an aggregate brace-initialised inside a co_await expression, such as
// `co_await f(Plain{"text"})` with `struct Plain { std::string s; }`, is destroyed twice (heap
// corruption). Build such a value in a named variable first, or give the type a constructor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace belvarro::runtime {

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Logs a task's failure. Exposed so that code completing its own co_spawn can report the same way.
void report_task_failure(const std::string& name, std::exception_ptr error);

// A worker pool over one io_context. The process uses `global()`; tests may build their own.
class Runtime {
public:
    // threads == 0: one per hardware thread, at least two.
    explicit Runtime(std::size_t threads = 0);
    ~Runtime();  // stop() and join()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor();
    asio::io_context& context() { return m_context; }

    // Starts `task` on this pool; the caller does not wait for it. A throw is logged with `name`.
    void spawn(Task<void> task, std::string name);

    // Ends the pool: pending work is dropped, worker threads are joined. Idempotent.
    void stop();

private:
    asio::io_context m_context;
    std::unique_ptr<void, void (*)(void*)> m_work;  // keeps run() going while idle
    std::vector<std::thread> m_threads;
    bool m_stopped = false;
};

// The process-wide pool, started on first use and never destroyed (tasks may still hold it while
// the process exits); `shutdown_global()` stops and joins its threads before the process ends.
Runtime& global();
void shutdown_global();

// Spawns on the process-wide pool, or on a given executor.
void spawn(Task<void> task, std::string name);
void spawn(const Executor& executor, Task<void> task, std::string name);

// Suspends the calling task for `duration` without blocking a thread.
Task<void> sleep(std::chrono::steady_clock::duration duration);

// Runs `task` on a strand of the calling task's executor and awaits it. A race of awaitables
// (`a || b`) needs one on the multi-threaded pool: its two sides could otherwise complete at once
// on two threads, and asio's cancellation of the loser does not survive that.
template <typename T>
Task<T> on_strand(Task<T> task) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

// Runs `task` on `executor` and blocks the calling thread until it has finished; rethrows its
// exception. For start-up code and tests — never call it from a worker of the same pool.
template <typename T>
T block_on(const Executor& executor, Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(executor, std::move(task), asio::use_future).get();
    } else {
        // The future wants a default-constructible value; an optional is one.
        auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
        return std::move(*asio::co_spawn(executor, wrap(std::move(task)), asio::use_future).get());
    }
}

}  // namespace belvarro::runtime
