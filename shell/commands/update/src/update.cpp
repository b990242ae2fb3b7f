// The updater's records and their JSON forms, and the update family's declarations.
#include "shell/commands/update.hpp"

#include "platform/identity.hpp"

namespace nalvo::shell {

nlohmann::ordered_json install_block_json(InstallBlock block) {
    switch (block) {
        case InstallBlock::Translocated:
            return "translocated";
        case InstallBlock::ReadOnly:
            return "read_only";
        case InstallBlock::None:
            break;
    }
    return nullptr;
}

std::string_view install_failure_kind_json(InstallFailureKind kind) {
    switch (kind) {
        case InstallFailureKind::BlockedTranslocated:
            return "blocked_translocated";
        case InstallFailureKind::BlockedReadOnly:
            return "blocked_read_only";
        case InstallFailureKind::Network:
            return "network";
        case InstallFailureKind::Permission:
            return "permission";
        case InstallFailureKind::Signature:
            return "signature";
        case InstallFailureKind::NotRestored:
            return "not_restored";
        case InstallFailureKind::Other:
            break;
    }
    return "other";
}

std::string_view install_failure_kind_log_name(InstallFailureKind kind) {
    switch (kind) {
        case InstallFailureKind::BlockedTranslocated:
            return "BlockedTranslocated";
        case InstallFailureKind::BlockedReadOnly:
            return "BlockedReadOnly";
        case InstallFailureKind::Network:
            return "Network";
        case InstallFailureKind::Permission:
            return "Permission";
        case InstallFailureKind::Signature:
            return "Signature";
        case InstallFailureKind::NotRestored:
            return "NotRestored";
        case InstallFailureKind::Other:
            break;
    }
    return "Other";
}

nlohmann::ordered_json serialize_install_failure(const InstallFailure& failure) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = install_failure_kind_json(failure.kind);
    out["detail"] = failure.detail;
    return out;
}

namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace

nlohmann::ordered_json serialize_update_info(const UpdateInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["enabled"] = info.enabled;
    out["currentVersion"] = info.current_version;
    out["channel"] = info.channel;
    out["checkedAt"] = or_null(info.checked_at);
    out["available"] = info.available;
    out["version"] = or_null(info.version);
    out["notes"] = or_null(info.notes);
    out["date"] = or_null(info.date);
    out["mandatory"] = info.mandatory;
    out["error"] = or_null(info.error);
    out["installBlock"] = install_block_json(info.install_block);
    out["installing"] = info.installing;
    out["installFailure"] =
        info.install_failure ? serialize_install_failure(*info.install_failure) : nlohmann::ordered_json();
    return out;
}

UpdateInfo initial_update_info(bool updater_enabled, InstallBlock block) {
    UpdateInfo info;
    info.enabled = updater_enabled;
    info.current_version = std::string(platform::kVersion);
    info.channel = std::string(kUpdateChannel);
    info.install_block = block;
    return info;
}

UpdateInfo clone_update_info(const UpdateInfo& info) {
    return info;
}

const InstallProbe* UpdateState::probe_if_computed() const noexcept {
    return probe_ready_.load(std::memory_order_acquire) ? &probe_ : nullptr;
}

const InstallProbe& UpdateState::probe(const std::function<InstallProbe()>& compute) {
    std::call_once(probe_once_, [&] {
        probe_ = compute();
        probe_ready_.store(true, std::memory_order_release);
    });
    return probe_;
}

std::optional<InstallFailure> kept_install_failure(UpdateState& state) {
    {
        std::lock_guard lock(state.restore_failure_mutex);
        if (state.restore_failure) return state.restore_failure;
    }
    std::lock_guard lock(state.last_failure_mutex);
    if (state.last_failure) return state.last_failure->failure;
    return std::nullopt;
}

}  // namespace nalvo::shell

namespace nalvo::shell::commands::update {

namespace {

CommandAnswer status(const CommandCall& call, UpdateState& state) {
    // The install block comes from the probe only when some command has already run it.
    const InstallProbe* probe = state.probe_if_computed();
    const InstallBlock block = probe ? probe->block : InstallBlock::None;
    UpdateInfo info;
    {
        std::lock_guard lock(state.last_info_mutex);
        if (state.last_info) {
            info = clone_update_info(*state.last_info);
            if (block != InstallBlock::None) info.install_block = block;
        } else {
            info = initial_update_info(call.context.updater_enabled, block);
        }
    }
    info.installing = state.installing.load();
    info.install_failure = kept_install_failure(state);
    return serialize_update_info(info);
}

}  // namespace

void install(CommandRegistry& registry) {
    registry.at_once(
        "update_status", kUpdateState, kNoArgs,
        [](CommandCall& call, UpdateState& state, const NoArgs&) { return status(call, state); });
    registry.not_available_yet("update_check", Runs::Task, kUpdateState);
    registry.not_available_yet("update_install", Runs::Task, kUpdateState);
    registry.not_available_yet("update_show_app", Runs::Task, kUpdateState);
}

}  // namespace nalvo::shell::commands::update
