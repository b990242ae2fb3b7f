// The compliance routes the daemon serves from its compliance state: the reports, the level, the
// attestations, the audit anchor and the standard's look-up.
#include "routes.hpp"
#include "vqn-compliance/lookup.hpp"
#include "vqn-compliance/report.hpp"
#include "vqn-compliance/settings.hpp"
#include "vqn-daemon/daemon.hpp"

namespace vqn::daemon::routes {

AnswerTask compliance_report(State state, route::Request request) {
    return compliance::compliance_report(state->compliance, std::move(request));
}

AnswerTask compliance_report_md(State state, route::Request request) {
    return compliance::compliance_report_md(state->compliance, std::move(request));
}

AnswerTask compliance_level_get(State state, route::Request request) {
    return compliance::compliance_level_get(state->compliance, std::move(request));
}

AnswerTask compliance_level_put(State state, route::Request request) {
    return compliance::compliance_level_put(state->compliance, std::move(request));
}

AnswerTask compliance_attest(State state, route::Request request) {
    return compliance::compliance_attest(state->compliance, std::move(request));
}

AnswerTask compliance_anchor(State state, route::Request request) {
    return compliance::compliance_anchor(state->compliance, std::move(request));
}

AnswerTask compliance_standard(State state, route::Request request) {
    return compliance::compliance_standard(state->compliance, std::move(request));
}

}  // namespace vqn::daemon::routes
