// A service command's IPC answer: its VqnsResponse record, or its error text unchanged.
#pragma once

#include "core/error.hpp"
#include "shell/command_registry.hpp"
#include "shell/vqns/service_http.hpp"

namespace nalvo::shell::vqns {

CommandAnswer vqns_result_to_invoke_result(const core::Result<VqnsResponse>& result);

}  // namespace nalvo::shell::vqns
