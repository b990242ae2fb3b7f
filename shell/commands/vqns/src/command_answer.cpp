// Service results as command answers: a failure becomes the error text, a response its JSON form.
#include "shell/vqns/command_answer.hpp"

namespace nalvo::shell::vqns {

CommandAnswer vqns_result_to_invoke_result(const core::Result<VqnsResponse>& result) {
    if (!result) return answer_error(result.error().message);
    return result->to_json();
}

}  // namespace nalvo::shell::vqns
