// The updater's records and their JSON forms, and the update family: update_status, and the
// commands around the self-updater (the probe, the pending release, the kept failures and the
// one-install-at-a-time flag).
#include "shell/commands/update.hpp"

#include <cerrno>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "platform/desktop.hpp"
#include "platform/identity.hpp"
#include "shell/commands/update/semver.hpp"

namespace nalvo::shell {

// Answers the update commands and turns their records into JSON. A check asks the updater for a
// release and leaves it in the shared UpdateState; an install takes it from there, downloads,
// verifies and replaces the executable, and records any failure for later answers. Slow work runs
// on the blocking pool while the coroutine waits. The state's records each have their own mutex,
// held briefly and not across a wait, while the atomic installing flag admits one install at a
// time and an attempt counter tells old failures from new ones.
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

// Separate from the JSON names, so a change to the log wording leaves the names sent to callers
// alone.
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
    // An absent value becomes an explicit null, so the key stays in the object instead of
    // disappearing.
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

// The starting record before any check: nothing is set beyond these four fields, so the rest keep
// UpdateInfo's defaults.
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
    // The acquire load pairs with the release store in probe: whoever sees the flag set also sees
    // probe_ completely written. Null means that no probe has finished yet.
    return probe_ready_.load(std::memory_order_acquire) ? &probe_ : nullptr;
}

const InstallProbe& UpdateState::probe(const std::function<InstallProbe()>& compute) {
    // Concurrent callers wait for the one that computes, and later calls ignore their compute
    // argument. If compute throws, the once flag stays unset and the next call tries again.
    std::call_once(probe_once_, [&] {
        probe_ = compute();
        probe_ready_.store(true, std::memory_order_release);
    });
    return probe_;
}

std::optional<InstallFailure> kept_install_failure(UpdateState& state) {
    {
        // This lock is released before the next one is taken, so the two mutexes are not nested
        // and impose no lock order. A failed restore takes precedence over the last ordinary
        // failure.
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

using boost::asio::awaitable;

CommandAnswer status(const CommandCall& call, UpdateState& state) {
    // The install block comes from the probe only when some command has already run it.
    const InstallProbe* probe = state.probe_if_computed();
    const InstallBlock block = probe ? probe->block : InstallBlock::None;
    UpdateInfo info;
    {
        std::lock_guard lock(state.last_info_mutex);
        if (state.last_info) {
            info = clone_update_info(*state.last_info);
            // A block found by the probe replaces the one in the stored copy; when the probe has
            // not run or found none, the stored value stands.
            if (block != InstallBlock::None) info.install_block = block;
        } else {
            info = initial_update_info(call.context.updater_enabled, block);
        }
    }
    // These two fields are read live, because the stored record dates from the last check and an
    // install may have started or failed since.
    info.installing = state.installing.load();
    info.install_failure = kept_install_failure(state);
    return serialize_update_info(info);
}

CommandAnswer install_failure_answer(const InstallFailure& failure) {
    return std::unexpected(serialize_install_failure(failure));
}

// The probe's block, computing the probe on the blocking pool the first time.
awaitable<const InstallProbe*> probe_of(CommandCall& call, UpdateState& state, const UpdateDeps& deps) {
    // Skips the trip to the blocking pool once the result exists. The returned pointer leads into
    // the state, so the caller must keep the state alive while using it.
    if (const InstallProbe* probe = state.probe_if_computed()) co_return probe;
    const InstallProbe* computed = co_await core::blocking(
        *call.context.runtime, [&] { return &state.probe([&] { return probe_install(deps.executable); }); });
    co_return computed;
}

std::string current_version() {
    return std::string(platform::kVersion);
}

awaitable<CommandAnswer> check(CommandCall& call, std::shared_ptr<UpdateState> held,
                               std::shared_ptr<const UpdateDeps> deps) {
    // The shared pointers are taken by value so that the coroutine's frame owns the state and the
    // dependencies across its waits; call is only borrowed.
    UpdateState& state = *held;
    const InstallProbe* probe = co_await probe_of(call, state, *deps);
    UpdateInfo info = initial_update_info(deps->settings.has_value(), probe->block);
    // Without settings there is nothing to ask, so the answer goes out without touching the
    // pending release or the stored record.
    if (!deps->settings) co_return serialize_update_info(info);
    // Read before the installing flag, and the order matters. An install raises the flag before it
    // advances the counter, so a mark that already includes a running install is followed by
    // seeing its flag. In the reverse order an install could start between the two reads and its
    // failure would look older than this check.
    const std::uint64_t start_mark = state.install_seq.load();
    if (state.installing.load()) co_return answer_error(kBeingInstalled);

    auto outcome =
        co_await core::blocking(*call.context.runtime, [&]() -> UpdateResult<std::optional<Release>> {
            auto updater = Updater::create(*deps->settings, current_version(), deps->updater);
            if (!updater) return std::unexpected(updater.error());
            return updater->check();
        });
    // Set whether or not the check succeeded, so it tells when the last attempt ended.
    info.checked_at = static_cast<std::int64_t>(deps->clock->unix_secs());
    if (!outcome) {
        info.error = one_line_cut(outcome.error().message);
        core::log::warn(kLogTarget, "update check failed: {}", *info.error);
    } else if (*outcome) {
        // Everything needed from the release is copied into info here, before it is moved into the
        // pending slot below.
        const Release& release = **outcome;
        info.available = true;
        info.version = release.version;
        if (release.notes) info.notes = clean_notes(*release.notes);
        // The date is passed on as text, cut to kMaxDateChars characters and not parsed.
        if (const std::string* date = core::json_text(core::json_get(release.manifest, "pub_date")))
            info.date = std::string(core::unicode::scalar_prefix(*date, kMaxDateChars));
        info.mandatory = is_mandatory(release.manifest, release.current_version);
    }

    std::optional<std::string> pending_version;
    {
        std::lock_guard lock(state.pending_mutex);
        // A failed check says nothing about the release found earlier, so that one stays pending
        // and is still reported as available. Only a successful check that finds no release clears
        // it.
        if (!outcome) {
            if (state.pending_update) info.available = true;
        } else if (*outcome) {
            state.pending_update = std::make_unique<PendingRelease>(std::move(**outcome));
        } else {
            state.pending_update.reset();
        }
        // Read back from the slot rather than from info, so that after a failed check it still
        // names the release kept from before.
        if (auto* pending = dynamic_cast<PendingRelease*>(state.pending_update.get()))
            pending_version = pending->release.version;
    }
    {
        std::lock_guard lock(state.last_failure_mutex);
        // Only failures from before this check may be dropped. With a mark of 3, a failure of
        // attempt 3 can go, while one of attempt 4, started during the check, stays.
        if (state.last_failure && state.last_failure->attempt <= start_mark) {
            // A signature failure stays on show while the same version is pending, because the
            // same release would be expected to fail again. Other kinds are cleared by the next
            // check.
            const bool still_offered = state.last_failure->failure.kind == InstallFailureKind::Signature &&
                                       pending_version == state.last_failure->release_version;
            if (!still_offered) state.last_failure.reset();
        }
    }
    info.install_failure = kept_install_failure(state);
    {
        std::lock_guard lock(state.last_info_mutex);
        state.last_info = info;
    }
    co_return serialize_update_info(info);
}

// Everything of an install after it got past its refusals; any error is the updater's.
UpdateResult<void> download_and_install(const UpdateDeps& deps, const Release& release,
                                        DownloadProgress& progress) {
    // Nothing may escape from here, since the caller lowers the installing flag only after getting
    // a result. bad_alloc derives from std::exception, so its handler has to come first to give
    // its own message.
    try {
        auto updater = Updater::create(*deps.settings, release.current_version, deps.updater);
        if (!updater) return std::unexpected(updater.error());
        // The callbacks run on the blocking pool as part of this call. An error returns before
        // install_executable, so the executable is replaced only with bytes that came through
        // verification.
        auto verified = updater->download_and_verify(
            release,
            [&](std::size_t length, std::optional<std::uint64_t> total) { progress.chunk(length, total); },
            [&] { progress.ended(); });
        if (!verified) return std::unexpected(verified.error());
        if (!deps.executable)
            return std::unexpected(UpdateError::of(ErrorKind::Other, std::string(kLocationUnknown)));
        return install_executable(*deps.executable, verified->bytes, [&](const std::filesystem::path& exe) {
            core::log::info(kLogTarget, "update {} installed, restarting", release.version);
            // An unset restart hook counts as an error, so the install is then reported as failed
            // rather than finished.
            return deps.restart ? deps.restart(exe)
                                : std::unexpected(UpdateError::of(ErrorKind::Other, "no restart"));
        });
    } catch (const std::bad_alloc&) {
        return std::unexpected(UpdateError::of(ErrorKind::Other, "out of memory"));
    } catch (const std::exception& e) {
        // Whatever went wrong, the install flag must come down again: the caller records a failure.
        return std::unexpected(UpdateError::of(ErrorKind::Other, e.what()));
    }
}

awaitable<CommandAnswer> install_release(CommandCall& call, std::shared_ptr<UpdateState> held,
                                         std::shared_ptr<const UpdateDeps> deps) {
    UpdateState& state = *held;
    const InstallProbe* probe = co_await probe_of(call, state, *deps);
    // The exchange claims the flag in one step, so of two simultaneous calls only one sees false.
    // The loser must return without lowering a flag it does not own; from here on, each refusal or
    // failure has to lower it.
    if (state.installing.exchange(true))
        co_return install_failure_answer({InstallFailureKind::Other, std::string(kAlreadyInstalling)});

    std::optional<InstallFailure> refusal;
    {
        std::lock_guard lock(state.restore_failure_mutex);
        // A failed restore is the first reason to refuse, ahead of the probe's blocks. Nothing in
        // these commands clears it, so it goes on refusing installs for as long as the state
        // lives.
        refusal = state.restore_failure;
    }
    if (!refusal && probe->block == InstallBlock::Translocated)
        refusal = InstallFailure{InstallFailureKind::BlockedTranslocated, std::string(kTranslocated)};
    if (!refusal && probe->block == InstallBlock::ReadOnly)
        refusal = InstallFailure{InstallFailureKind::BlockedReadOnly, std::string(kReadOnlyDisk)};
    if (refusal) {
        state.installing.store(false);
        co_return install_failure_answer(*refusal);
    }

    {
        std::lock_guard lock(state.last_failure_mutex);
        state.last_failure.reset();
    }
    // The attempt's own number is the counter after the increment: from 3 it becomes 4. A check
    // that read 3 before this point will therefore leave this attempt's failure alone.
    const std::uint64_t attempt = state.install_seq.fetch_add(1) + 1;
    std::unique_ptr<PendingUpdate> taken;
    {
        std::lock_guard lock(state.pending_mutex);
        // Moving the release out means that a concurrent check can refill or clear the slot
        // without touching the one being installed. It is not put back after a failure, so another
        // install first needs a check that finds a release.
        taken = std::move(state.pending_update);
    }
    // The cast gives null both for an empty slot and for a pending update of another type; either
    // way there is nothing to install.
    auto* pending = dynamic_cast<PendingRelease*>(taken.get());
    if (!pending || !deps->settings) {
        state.installing.store(false);
        co_return install_failure_answer({InstallFailureKind::Other, std::string(kNothingToInstall)});
    }

    // Refers into the object that taken owns, so taken must live until the failure has been
    // recorded below.
    const Release& release = pending->release;
    DownloadProgress progress(deps->monotonic, deps->emit);
    auto installed = co_await core::blocking(*call.context.runtime,
                                             [&] { return download_and_install(*deps, release, progress); });
    // Only a restart that returns (a test's stand-in) ends here; `installing` stays set, as after
    // a real restart.
    if (installed) co_return nlohmann::ordered_json(nullptr);

    const InstallFailure failure = classify(installed.error());
    core::log::warn(kLogTarget, "update install failed ({}): {}", install_failure_kind_log_name(failure.kind),
                    one_line_cut(installed.error().message));
    // Kept apart from the last failure because later checks and installs clear that one, while
    // this has to outlast them.
    if (failure.kind == InstallFailureKind::NotRestored) {
        std::lock_guard lock(state.restore_failure_mutex);
        state.restore_failure = failure;
    }
    {
        std::lock_guard lock(state.last_failure_mutex);
        // Recorded before the flag comes down, so that a status seeing the install as over can
        // also find why it failed. The version and attempt number are what a later check uses to
        // decide whether to drop it.
        state.last_failure = RecordedInstallFailure{release.version, failure, attempt};
    }
    state.installing.store(false);
    // Sent last, so a listener that asks for the status on this event already finds the failure
    // stored and the flag lowered.
    progress.failed(failure);
    co_return install_failure_answer(failure);
}

awaitable<CommandAnswer> show_app(CommandCall& call, std::shared_ptr<UpdateState> held,
                                  std::shared_ptr<const UpdateDeps> deps) {
    UpdateState& state = *held;
    const InstallProbe* probe = co_await probe_of(call, state, *deps);
    auto shown = co_await core::blocking(*call.context.runtime, [&]() -> core::Result<void> {
        // An unknown location is answered as success with nothing shown.
        if (!probe->location) return {};
        const auto folder = probe->location->parent_path();
        // A hook in the dependencies takes the place of the platform's own call.
        if (deps->show_folder) return deps->show_folder(folder);
        return platform::show_folder(folder);
    });
    if (!shown) co_return answer_error(one_line_cut(shown.error().message));
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string one_line_cut(std::string_view text) {
    // Cut before the line feeds are replaced; each replacement is one byte for one byte, so the
    // limit still holds. A line feed byte cannot occur inside a longer UTF-8 sequence, so going
    // byte by byte breaks no character.
    std::string line(core::unicode::scalar_prefix(text, kMaxLineChars));
    for (char& c : line)
        if (c == '\n') c = ' ';
    return line;
}

std::optional<std::string> clean_notes(std::string_view notes) {
    std::string kept;
    std::size_t count = 0;
    // next_scalar moves pos forward, which is why the loop has no step. Only kept characters count
    // towards the limit, so dropped ones do not shorten the notes.
    for (std::size_t pos = 0; pos < notes.size() && count < kMaxNotesChars;) {
        const char32_t c = core::unicode::next_scalar(notes, pos);
        // Keeps line feeds and drops the other control characters, including tab, carriage return,
        // DEL and the range 0x80 to 0x9F: "a\tb\r\nc" becomes "ab\nc".
        if (c == U'\n' || (c >= 0x20 && (c < 0x7F || c > 0x9F))) {
            core::unicode::append_utf8(kept, c);
            ++count;
        }
    }
    // Trimming comes after the limit, so the result can be shorter than the maximum. Notes with
    // nothing but blanks count as absent.
    const std::string_view trimmed = core::unicode::trim(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool is_mandatory(const nlohmann::json& manifest, std::string_view current) {
    const std::string* minimum = core::json_text(core::json_get(manifest, "minimumVersion"));
    if (!minimum) return false;
    // Removes every leading v, so "v1.4.0" reads as 1.4.0. For a text of nothing but v's the
    // search finds no position, and min turns that into the end of the text, since substr would
    // throw beyond it.
    auto strip_v = [](std::string_view v) { return v.substr(std::min(v.find_first_not_of('v'), v.size())); };
    const auto min = parse_semver(strip_v(*minimum));
    const auto cur = parse_semver(strip_v(current));
    // With a minimum of 1.4.0, version 1.3.9 must update and 1.4.0 need not. A version that does
    // not parse on either side makes the update optional.
    return min && cur && std::is_lt(compare(*cur, *min));
}

// last_ calls clock_, and members are initialised in the order of their declaration, so clock_
// must be declared first. Starting one second in the past lets the first chunk report at once,
// provided kProgressInterval is no longer than that.
DownloadProgress::DownloadProgress(MonotonicClock clock, Emit emit)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      emit_(std::move(emit)),
      last_(clock_() - std::chrono::seconds(1)) {}

void DownloadProgress::chunk(std::size_t length, std::optional<std::uint64_t> total) {
    // Added before the interval test, so chunks that send no event still count: 100 bytes
    // reported, 50 held back and 30 more give 180 in the next event.
    downloaded_ += length;
    const auto now = clock_();
    if (now - last_ < kProgressInterval) return;
    last_ = now;
    if (emit_) emit_(kProgressEvent, progress_json(downloaded_, total, false, std::nullopt));
}

void DownloadProgress::ended() {
    // Bypasses the interval, so the end is reported even right after a chunk. The count is 0 here,
    // and a listener has to go by done rather than by the bytes.
    if (emit_) emit_(kProgressEvent, progress_json(0, std::nullopt, true, std::nullopt));
}

void DownloadProgress::failed(const InstallFailure& failure) {
    if (emit_) emit_(kProgressEvent, progress_json(0, std::nullopt, false, failure));
}

nlohmann::json progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total, bool done,
                             const std::optional<InstallFailure>& failure) {
    nlohmann::json out = nlohmann::json::object();
    out["downloaded"] = downloaded;
    // Null when the total size is not known, which keeps it distinct from a size of 0.
    out["total"] = total ? nlohmann::json(*total) : nlohmann::json();
    out["done"] = done;
    out["failure"] = failure ? nlohmann::json::object({{"kind", install_failure_kind_json(failure->kind)},
                                                       {"detail", failure->detail}})
                             : nlohmann::json();
    return out;
}

InstallFailure classify(const UpdateError& error) {
    InstallFailure out;
    // The default detail for all kinds; only a failed restore replaces it below.
    out.detail = one_line_cut(error.message);
    switch (error.kind) {
        case ErrorKind::Network:
            out.kind = InstallFailureKind::Network;
            break;
        case ErrorKind::Signature:
            out.kind = InstallFailureKind::Signature;
            break;
        case ErrorKind::NotRestored:
            out.kind = InstallFailureKind::NotRestored;
            // The path is more useful than the message here, as it tells where the files were
            // left.
            out.detail = one_line_cut(error.left_at.string());
            break;
        case ErrorKind::Io:
            // Only these two error numbers mean a lack of rights; any other I/O error, such as a
            // full disk, is reported as Other.
            out.kind = (error.io_errno == EACCES || error.io_errno == EPERM) ? InstallFailureKind::Permission
                                                                             : InstallFailureKind::Other;
            break;
        case ErrorKind::Other:
            out.kind = InstallFailureKind::Other;
            break;
    }
    return out;
}

void install(CommandRegistry& registry, UpdateDeps deps) {
    // The default clock is filled in before the dependencies become const and shared, so check can
    // use it without a null test.
    if (!deps.clock) deps.clock = core::system_clock();
    auto shared = std::make_shared<const UpdateDeps>(std::move(deps));
    // Status answers without waiting, so a plain reference to the state is enough. The tasks below
    // take shared ownership, because their coroutines go on after the handler has returned.
    registry.at_once(
        "update_status", kUpdateState, kNoArgs,
        [](CommandCall& call, UpdateState& state, const NoArgs&) { return status(call, state); });
    registry.task("update_check", kUpdateState, kNoArgs,
                  [shared](CommandCall& call, std::shared_ptr<UpdateState> state, const NoArgs&) {
                      return check(call, std::move(state), shared);
                  });
    registry.task("update_install", kUpdateState, kNoArgs,
                  [shared](CommandCall& call, std::shared_ptr<UpdateState> state, const NoArgs&) {
                      return install_release(call, std::move(state), shared);
                  });
    registry.task("update_show_app", kUpdateState, kNoArgs,
                  [shared](CommandCall& call, std::shared_ptr<UpdateState> state, const NoArgs&) {
                      return show_app(call, std::move(state), shared);
                  });
}

}  // namespace nalvo::shell::commands::update
