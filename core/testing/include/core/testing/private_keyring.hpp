// A Secret Service of the test's own: a private session bus and a keyring daemon on it, both stopped
// by their pids when the object goes. The test process's session-bus address points at the private
// bus while it lives, so libsecret talks to this keyring and no other. By default the keyring is
// unlocked at start and never prompts; given a prompter, it starts with no keyring at all and asks
// that prompter whenever it needs a password (to make its first keyring, to unlock a locked one).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/testing/temp_dir.hpp"

namespace nalvo::testing {

struct KeyringOptions {
    // Runs once the private bus is up and the process's session-bus address points at it, before
    // the keyring starts; gives the bus name of the prompter the keyring is to ask.
    std::function<std::string()> start_prompter;
};

class PrivateKeyring {
public:
    PrivateKeyring();
    explicit PrivateKeyring(KeyringOptions options);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Empty when both daemons run and the keyring answers; otherwise why not (the test skips).
    const std::string& failure() const { return failure_; }
    bool running() const { return failure_.empty(); }
    const std::string& bus_address() const { return address_; }

private:
    TempDir home_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::string address_;
    std::string failure_;
    std::unique_ptr<ScopedEnv> bus_env_;
};

}  // namespace nalvo::testing
