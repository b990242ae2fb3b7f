// The compliance routes the daemon serves from its compliance state: the reports, the level, the
// attestations, the audit anchor and the standard's look-up.
#include "routes.hpp"
#include "vqn-compliance/lookup.hpp"
#include "vqn-compliance/report.hpp"
#include "vqn-compliance/settings.hpp"

namespace vqn::daemon::routes {

// Not a coroutine: it hands back the task made by the function of the same name in the compliance
// namespace, and the six routes below work the same way. Adding a co_await or co_return here would
// turn it into a coroutine, and the plain return would no longer compile.
AnswerTask compliance_report(route::Request request, ComplianceHandle compliance) {
    // Both parameters are this function's own copies, so they can be moved on; the handle goes
    // first here, the reverse of the order above.
    return compliance::compliance_report(std::move(compliance), std::move(request));
}

AnswerTask compliance_report_md(route::Request request, ComplianceHandle compliance) {
    return compliance::compliance_report_md(std::move(compliance), std::move(request));
}

AnswerTask compliance_level_get(route::Request request, ComplianceHandle compliance) {
    return compliance::compliance_level_get(std::move(compliance), std::move(request));
}

AnswerTask compliance_level_put(route::Request request, ComplianceHandle compliance) {
    return compliance::compliance_level_put(std::move(compliance), std::move(request));
}

AnswerTask compliance_attest(route::Request request, ComplianceHandle compliance) {
    return compliance::compliance_attest(std::move(compliance), std::move(request));
}

AnswerTask compliance_anchor(route::Request request, ComplianceHandle compliance) {
    return compliance::compliance_anchor(std::move(compliance), std::move(request));
}

AnswerTask compliance_standard(route::Request request, ComplianceHandle compliance) {
    return compliance::compliance_standard(std::move(compliance), std::move(request));
}

}  // namespace vqn::daemon::routes
