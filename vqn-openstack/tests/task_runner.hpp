// Runs one of the client's asynchronous operations to its end from a plain test body.
#pragma once

#include "core/testing/run_task.hpp"

namespace vqn::openstack::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
    return nalvo::testing::run_task(std::move(task), nalvo::testing::test_runtime());
}

}  // namespace vqn::openstack::testing
