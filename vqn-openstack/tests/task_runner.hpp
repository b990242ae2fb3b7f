// Runs one of the client's asynchronous operations to its end from a plain test body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace vqn::openstack::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(nalvo::core::Runtime::global().executor(), std::move(task),
                                        boost::asio::use_future);
    return future.get();
}

}  // namespace vqn::openstack::testing
