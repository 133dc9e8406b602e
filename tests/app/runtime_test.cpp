// The run time's FIFO async mutex and bounded channels, driven on a real worker pool.

#include "common/log.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace belvarro {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// Waits (without asserting any duration) until `done` holds; fails the test after a generous bound.
template <typename F>
bool eventually(F done, std::chrono::milliseconds bound = 10s) {
    // The steady clock keeps a change of the system time from shortening or stretching the bound.
    auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        // A timeout only returns false; the test fails because the callers wrap the result in an
        // assertion. `done` is polled many times on the test's thread, so it must be cheap and
        // free of side effects.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Tasks spawned by the tests often take references to locals of the test body, so the bodies wait
// for a counter or flag that the tasks set before they go on to return.
class RuntimeTest : public ::testing::Test {
protected:
    runtime::Runtime m_rt{4};
};

// ---- AsyncMutex ---------------------------------------------------------------------------------

TEST_F(RuntimeTest, MutexServesWaitersInTheOrderTheyAsked) {
    runtime::AsyncMutex<std::vector<int>> mutex;
    // The test holds the lock itself, so every locker has to queue until the unlock below sets the
    // chain going.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);

    // Each locker starts only once the previous one is queued, so the asking order is known.
    constexpr int k_lockers = 20;
    std::atomic<int> finished{0};
    for (int i = 0; i < k_lockers; ++i) {
        // The task gets what it needs as parameters and captures nothing. A coroutine keeps its
        // parameters in its own frame, but the lambda object is a temporary that is gone while the
        // task still runs, so captures would dangle.
        m_rt.spawn(
            [](runtime::AsyncMutex<std::vector<int>>& m, int id, std::atomic<int>& done) -> Task<void> {
                auto guard = co_await m.lock();
                guard->push_back(id);
                // Yield while holding: a FIFO lock must not let a later asker in meanwhile.
                co_await runtime::sleep(1ms);
                ++done;
            }(mutex, i, finished),
            "locker");
        // waiting() reaches 1 after the first locker, 2 after the second and so on. Without this
        // step the worker threads could queue them in any order, and the expected list would mean
        // nothing.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    held->unlock();
    ASSERT_TRUE(eventually([&] { return finished == k_lockers; }));

    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    std::vector<int> expected;
    for (int i = 0; i < k_lockers; ++i) expected.push_back(i);
    EXPECT_EQ(**guard, expected);
}

TEST_F(RuntimeTest, MutexKeepsManyConcurrentIncrementsExact) {
    runtime::AsyncMutex<int> counter(0);
    constexpr int k_tasks = 200;
    std::atomic<int> finished{0};
    for (int i = 0; i < k_tasks; ++i) {
        m_rt.spawn(
            [](runtime::AsyncMutex<int>& c, std::atomic<int>& done) -> Task<void> {
                for (int n = 0; n < 50; ++n) {
                    auto guard = co_await c.lock();
                    // The value is read before the suspension and written after it. Without
                    // exclusion two tasks could both read 5 and both write 6, and one increment
                    // would be lost.
                    int v = *guard;
                    co_await runtime::sleep(0ms);  // a suspension inside the critical section
                    *guard = v + 1;
                }
                ++done;
            }(counter, finished),
            "incrementer");
    }
    // The 10000 critical sections run one after another, each with a suspension inside, so the
    // bound is longer than the default.
    ASSERT_TRUE(eventually([&] { return finished == k_tasks; }, 60s));
    // 200 tasks of 50 rounds make 10000; any lost update would leave the counter lower.
    EXPECT_EQ(**counter.try_lock(), k_tasks * 50);
}

TEST_F(RuntimeTest, TryLockFailsWhileHeldAndGuardReleasesOnScopeExit) {
    runtime::AsyncMutex<int> mutex(7);
    {
        auto first = mutex.try_lock();
        ASSERT_TRUE(first);
        // A second try_lock has to come back empty instead of waiting, since the holder is this
        // same thread.
        EXPECT_FALSE(mutex.try_lock());
    }
    auto again = mutex.try_lock();
    ASSERT_TRUE(again);
    // The 7 given to the constructor is still there: locking and releasing do not touch the value.
    EXPECT_EQ(**again, 7);
}

// The one nested lock: holder of A takes B. Tasks that take A then B, and others that take only
// B, never deadlock and every one finishes.
TEST_F(RuntimeTest, NestedLockInOneOrderNeverDeadlocks) {
    // Each task receives its own copy of these shared handles, so the mutexes stay alive as long
    // as any task uses them.
    auto a = runtime::make_shared_mutex<int>(0);
    auto b = runtime::make_shared_mutex<std::vector<int>>();
    std::atomic<int> finished{0};
    constexpr int k_each = 100;
    for (int i = 0; i < k_each; ++i) {
        m_rt.spawn(
            [](runtime::Shared<int> a, runtime::Shared<std::vector<int>> b, int id, std::atomic<int>& done) -> Task<void> {
                auto ga = co_await a->lock();
                *ga += 1;
                {
                    // B is requested while A is still held. Tasks that hold B never ask for A, so
                    // no circle of waiting tasks can form. The inner scope releases B before A.
                    auto gb = co_await b->lock();
                    gb->push_back(id);
                }
                ++done;
            }(a, b, i, finished),
            "a-then-b");
        m_rt.spawn(
            [](runtime::Shared<std::vector<int>> b, std::atomic<int>& done) -> Task<void> {
                auto gb = co_await b->lock();
                // The -1 marks entries from tasks that take B alone; the check below needs only
                // their number, 100 of each kind, 200 in all.
                gb->push_back(-1);
                ++done;
            }(b, finished),
            "b-only");
    }
    ASSERT_TRUE(eventually([&] { return finished == 2 * k_each; }, 60s));
    EXPECT_EQ(**a->try_lock(), k_each);
    EXPECT_EQ((*b->try_lock())->size(), static_cast<std::size_t>(2 * k_each));
}

// ---- channels -----------------------------------------------------------------------------------

TEST_F(RuntimeTest, ChannelDeliversInSendOrder) {
    // The same coroutine sends all 50 values before it receives any, so the capacity must be at
    // least 50. With less room, send would wait for a receive that comes later in the same
    // coroutine.
    auto channel = runtime::make_channel<std::string>(100);
    auto& tx = channel.first;
    auto& rx = channel.second;
    auto received = runtime::block_on(m_rt.executor(), [](runtime::Sender<std::string> tx,
                                                          runtime::Receiver<std::string>& rx) -> Task<std::vector<std::string>> {
        for (int i = 0; i < 50; ++i) {
            auto sent = co_await tx.send(std::to_string(i));
            EXPECT_TRUE(sent.ok());
        }
        // The sender was moved in, so this drops the only one. That is what ends the loop below:
        // recv comes back empty once the queue is drained and no sender is left.
        tx.reset();
        std::vector<std::string> out;
        while (true) {
            auto v = co_await rx.recv();
            if (!v) break;
            out.push_back(*v);
        }
        co_return out;
    }(std::move(tx), rx));
    ASSERT_EQ(received.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i], std::to_string(i));
}

TEST_F(RuntimeTest, FullChannelMakesTheNextSendWaitUntilOneIsTaken) {
    auto channel = runtime::make_channel<int>(100);
    auto& tx = channel.first;
    auto& rx = channel.second;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.try_send(i).ok());
    // The refused value comes back in the result, so the caller can keep it or try again.
    auto full = tx.try_send(100);
    EXPECT_EQ(full.status, runtime::TrySendStatus::Full);
    ASSERT_TRUE(full.value);
    EXPECT_EQ(*full.value, 100);

    std::atomic<bool> done{false};
    m_rt.spawn(
        [](runtime::Sender<int> tx, std::atomic<bool>& done) -> Task<void> {
            auto sent = co_await tx.send(100);
            EXPECT_TRUE(sent.ok());
            done = true;
        }(tx, done),
        "101st send");
    // It stays pending while nothing is taken.
    std::this_thread::sleep_for(50ms);
    // The pause can miss an error but cannot cause a false one: if the task has not even started
    // yet, `done` is false as well.
    EXPECT_FALSE(done);
    // The waiting 101st value is not counted, so the size stays at the capacity.
    EXPECT_EQ(rx.size(), 100u);

    // Taking 0 frees one place, and the waiting send fills it with 100. The queue then holds 1 to
    // 100, with the late value last.
    ASSERT_EQ(rx.try_recv(), 0);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(rx.try_recv(), i);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(RuntimeTest, WaitingSendersAreServedInArrivalOrder) {
    auto channel = runtime::make_channel<int>(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    // This value takes the only place, so each sender started below has to wait.
    ASSERT_TRUE(tx.try_send(-1).ok());
    std::atomic<int> started{0};
    for (int i = 0; i < 10; ++i) {
        m_rt.spawn(
            [](runtime::Sender<int> tx, int v, std::atomic<int>& started) -> Task<void> {
                ++started;
                auto sent = co_await tx.send(v);
                EXPECT_TRUE(sent.ok());
            }(tx, i, started),
            "sender");
        // The next sender starts only after this one has parked its value.
        ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == static_cast<std::size_t>(i + 1); }));
    }
    std::vector<int> got;
    // Eleven values are due: the -1 that filled the channel and one from each of the ten senders.
    // An empty try_recv is simply tried again, so only the order is tested, not the timing.
    while (got.size() < 11) {
        if (auto v = rx.try_recv()) got.push_back(*v);
        else std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(RuntimeTest, SendFailsOnceTheReceiverIsGoneAndHandsTheValueBack) {
    auto channel = runtime::make_channel<std::string>(100);
    auto& tx = channel.first;
    auto& rx = channel.second;
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    auto result = runtime::block_on(m_rt.executor(), [](runtime::Sender<std::string> tx) -> Task<std::string> {
        // When a send fails, value() holds the unsent value, which lets the caller recover it.
        auto sent = co_await tx.send(std::string("kept"));
        EXPECT_FALSE(sent.ok());
        co_return sent.ok() ? std::string() : sent.value();
    }(tx));
    EXPECT_EQ(result, "kept");
    // The queue has plenty of room here, so a closed channel must be reported as Closed and not as
    // Full.
    EXPECT_EQ(tx.try_send("x").status, runtime::TrySendStatus::Closed);
}

TEST_F(RuntimeTest, DroppingTheReceiverReleasesASenderWaitingForRoom) {
    auto channel = runtime::make_channel<int>(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    ASSERT_TRUE(tx.try_send(1).ok());
    std::atomic<int> outcome{0};  // 1 sent, 2 failed
    m_rt.spawn(
        [](runtime::Sender<int> tx, std::atomic<int>& outcome) -> Task<void> {
            auto sent = co_await tx.send(2);
            outcome = sent.ok() ? 1 : 2;
        }(tx, outcome),
        "blocked sender");
    // Gives the task time to start waiting for room. Should it be slower than that, its send meets
    // a closed channel and the outcome is 2 all the same.
    std::this_thread::sleep_for(20ms);
    rx.reset();
    ASSERT_TRUE(eventually([&] { return outcome != 0; }));
    EXPECT_EQ(outcome, 2);
}

TEST_F(RuntimeTest, ReceiveEndsOnlyAfterEverySenderIsGoneAndTheQueueIsDrained) {
    auto channel = runtime::make_channel<int>(10);
    auto& tx = channel.first;
    auto& rx = channel.second;
    auto second = tx;  // two senders
    ASSERT_TRUE(tx.try_send(1).ok());
    // The copy in `second` keeps the channel open, so the receiver must go on waiting after it has
    // taken the 1.
    tx.reset();
    std::atomic<int> state{0};  // 0 waiting, 1 ended
    std::vector<int> got;
    std::mutex got_mutex;
    m_rt.spawn(
        [](runtime::Receiver<int>& rx, std::vector<int>& got, std::mutex& m, std::atomic<int>& state) -> Task<void> {
            while (auto v = co_await rx.recv()) {
                std::lock_guard g(m);
                got.push_back(*v);
            }
            state = 1;
        }(rx, got, got_mutex, state),
        "receiver");
    // The receiver appends on a worker thread, so the list is read under the same mutex.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(got_mutex);
        return got.size() == 1;
    }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(state, 0) << "one sender is still alive";
    ASSERT_TRUE(second.try_send(2).ok());
    second.reset();
    ASSERT_TRUE(eventually([&] { return state == 1; }));
    std::lock_guard g(got_mutex);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST_F(RuntimeTest, ClosedChannelRefusesSendsButKeepsQueuedValuesReadable) {
    auto channel = runtime::make_channel<int>(10);
    auto& tx = channel.first;
    auto& rx = channel.second;
    ASSERT_TRUE(tx.try_send(1).ok());
    // close() stops new sends but keeps the receiver usable, whereas reset() in the tests above
    // gives it up.
    rx.close();
    EXPECT_EQ(tx.try_send(2).status, runtime::TrySendStatus::Closed);
    // The sender is still alive, so the loop can only end because the channel is closed and its
    // queue is empty.
    auto drained = runtime::block_on(m_rt.executor(), [](runtime::Receiver<int>& rx) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    }(rx));
    EXPECT_EQ(drained, std::vector<int>{1});
}

// ---- spawn --------------------------------------------------------------------------------------

struct Captured {
    std::mutex mutex;
    std::vector<std::string> errors;
};

// Called by the log with the pointer that was given to set_observer. The errors come from worker
// threads, hence the mutex, and the message is copied because a string_view does not own its text.
void capture(log::Level level, std::string_view, std::string_view message, void* user) {
    if (level != log::Level::Error) return;
    auto* c = static_cast<Captured*>(user);
    std::lock_guard g(c->mutex);
    c->errors.emplace_back(message);
}

TEST_F(RuntimeTest, ATaskThatThrowsIsLoggedWithItsName) {
    Captured captured;
    log::set_observer(capture, &captured);
    m_rt.spawn([]() -> Task<void> {
        // The suspension makes the exception leave a resumed task, after the code that spawned it
        // has moved on, so nobody but the run time is left to report it.
        co_await runtime::sleep(0ms);
        throw std::runtime_error("boom");
    }(), "exploding task");
    bool seen = eventually([&] {
        std::lock_guard g(captured.mutex);
        return !captured.errors.empty();
    });
    // Removed before the assertion, because a failing ASSERT leaves the test at once and the log
    // would keep a pointer to the destroyed `captured`.
    log::set_observer(nullptr, nullptr);
    ASSERT_TRUE(seen);
    EXPECT_EQ(captured.errors.front(), "Task exploding task failed: boom");
}

}  // namespace
}  // namespace belvarro
