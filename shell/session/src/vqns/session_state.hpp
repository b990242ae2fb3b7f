// What one service session holds: its dependencies, its slots and the locks that guard them. The
// lock order is refresh, then persist, then session; the sign-in lock stands alone, and no
// credential-store work runs under the session lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/agentd_slot.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqns/session.hpp"
#include "vqns/sign_in.hpp"

namespace nalvo::shell::vqns {

struct SessionState {
    explicit SessionState(ServiceSessionDeps deps)
        : clock(std::move(deps.clock)),
          store(std::move(deps.store)),
          app_data_dir(std::move(deps.app_data_dir)),
          timeouts(deps.timeouts) {}

    const std::shared_ptr<const core::Clock> clock;
    const std::shared_ptr<platform::CredentialStore> store;
    const std::optional<std::filesystem::path> app_data_dir;
    const ServiceHttpTimeouts timeouts;

    std::atomic<std::uint64_t> session_ids{1};
    std::mutex session_mutex;
    std::optional<ActiveSession> session;
    // Serialises work on the kept copy; taken before the session lock, never after.
    std::mutex persist_mutex;

    std::mutex sign_in_mutex;
    std::optional<PendingSignIn> pending;

    std::atomic<bool> auto_renew{false};
    // Every renewal and organisation switch, their HTTP request included.
    std::mutex refresh_mutex;
    std::atomic<std::size_t> refresh_waiters{0};

    DaemonSlot daemon;
};

}  // namespace nalvo::shell::vqns
