// Runs an asynchronous operation from a plain test body: start it on a runtime and wait for its
// result (or its exception) through a future.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/runtime.hpp"

namespace nalvo::testing {

template <class T>
std::future<T> start_task(boost::asio::awaitable<T> task, core::Runtime& runtime = core::Runtime::global()) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
}

template <class T>
T run_task(boost::asio::awaitable<T> task, core::Runtime& runtime = core::Runtime::global()) {
    return start_task(std::move(task), runtime).get();
}

}  // namespace nalvo::testing
