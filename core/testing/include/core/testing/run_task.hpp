// Runs an asynchronous operation from a plain test body: start it on a runtime and wait for its
// result (or its exception) through a future. Tests that need no runtime of their own share one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/runtime.hpp"

namespace nalvo::testing {

// One runtime for the tests of an executable, made on first use and never destroyed (tasks a test
// left behind may still run while the process exits).
inline core::Runtime& test_runtime() {
    static core::Runtime* runtime = new core::Runtime();
    return *runtime;
}

template <class T>
std::future<T> start_task(boost::asio::awaitable<T> task, core::Runtime& runtime) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
}

template <class T>
T run_task(boost::asio::awaitable<T> task, core::Runtime& runtime) {
    return start_task(std::move(task), runtime).get();
}

}  // namespace nalvo::testing
