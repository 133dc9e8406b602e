#pragma once

// A suspended coroutine that another thread may resume: the building block of the async mutex
// and the channels. The coroutine's completion handler is kept type-erased; resuming posts it to
// the coroutine's own executor, so a resumer never runs the waiter's code on its own stack.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace belvarro::runtime::detail {

class Waiter {
public:
    virtual ~Waiter() = default;
    // Schedules the suspended coroutine to continue. Call at most once, and never while holding a
    // lock that the waiter's continuation takes (it runs later, on its executor, anyway).
    virtual void resume() = 0;
};

using WaiterPtr = std::unique_ptr<Waiter>;

template <typename Handler>
class HandlerWaiter final : public Waiter {
public:
    explicit HandlerWaiter(Handler&& handler) : m_handler(std::move(handler)) {}
    void resume() override {
        auto executor = asio::get_associated_executor(m_handler);
        asio::post(executor, std::move(m_handler));
    }

private:
    Handler m_handler;
};

// Suspends the calling coroutine and hands its waiter to `enqueue`, which runs once the coroutine
// has suspended. `enqueue` must store the waiter for a later resume() or resume it at once.
template <typename Enqueue>
asio::awaitable<void> suspend(Enqueue enqueue) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&enqueue](auto handler) {
            using H = std::decay_t<decltype(handler)>;
            enqueue(WaiterPtr(std::make_unique<HandlerWaiter<H>>(std::move(handler))));
        },
        asio::use_awaitable);
}

}  // namespace belvarro::runtime::detail
