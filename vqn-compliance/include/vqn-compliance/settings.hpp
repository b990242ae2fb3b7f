// The compliance settings of one user's daemon: the protection level and the attestations of
// manual controls, each behind its own lock, their file compliance.json, and the routes that read
// and change them (and the anchor route of the same page).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/route.hpp"
#include "core/runtime.hpp"
#include "vqn-compliance/audit_facts.hpp"

namespace vqn::openstack {
class OpenStackClient;
}

namespace vqn::compliance {

inline constexpr std::uint8_t kDefaultLevel = 3;

inline constexpr std::string_view kLevelRange = "cấp độ phải từ 1 đến 5";
inline constexpr std::string_view kNoSuchControl = "không có kiểm soát này";
inline constexpr std::string_view kAutomaticControl = "kiểm soát tự động không cần xác nhận";
inline constexpr std::string_view kAttestationTooLong = "tên tối đa 80 ký tự, ghi chú tối đa 1000 ký tự";

inline constexpr std::size_t kMaxAttesterChars = 80;
inline constexpr std::size_t kMaxNoteChars = 1000;

// A person's confirmation of one manual control.
struct Attestation {
    std::string by;
    std::string note;
    std::uint64_t at_ms = 0;

    friend bool operator==(const Attestation&, const Attestation&) = default;
};

using AttestationMap = std::map<std::string, Attestation>;  // by control id, byte order

// {"at_ms", "by", "note"}.
[[nodiscard]] nlohmann::json serialize_attestation(const Attestation& attestation);

// The base URLs the service-mode session was configured with; an empty one is not configured.
struct ServiceBaseUrls {
    std::string iam, cloud, audit, migration, business;
};

// Where an assessment reads its facts from, set once before the state is shared.
struct EvidenceSources {
    std::string cloud_label;                            // shown as the report's cloud
    std::shared_ptr<openstack::OpenStackClient> cloud;  // none: the cloud was not connected
    std::function<nlohmann::json()> metrics_json;       // the metrics document; none reads as empty
    ServiceBaseUrls service_base_urls;                  // judged in place of the catalog in service mode
};

// What the daemon state and the compliance tools share. The level and the attestations have a lock
// each and no operation holds both; saves are serialised by their own mutex, held while a save
// copies both members and writes the file, so the last save written carries the latest of both.
struct ComplianceState {
    explicit ComplianceState(nalvo::core::Runtime& rt) : runtime(rt) {}
    ComplianceState(const ComplianceState&) = delete;
    ComplianceState& operator=(const ComplianceState&) = delete;

    nalvo::core::Runtime& runtime;  // its blocking pool does the file work
    nalvo::core::WallClockMs clock = nalvo::core::now_unix_ms;
    std::optional<std::filesystem::path> settings_path;  // without one, the settings live in memory only
    std::optional<std::filesystem::path> anchor_path;    // the audit log's anchor file
    std::optional<std::filesystem::path> audit_log_path;
    ChainVerifier verify_chain;  // the log's chain check; none leaves the chain unchecked
    EvidenceSources evidence;

    mutable std::shared_mutex level_lock;
    std::uint8_t level = kDefaultLevel;
    mutable std::shared_mutex attestations_lock;
    AttestationMap attestations;
    std::mutex save_lock;
};

// The level now, under its read lock.
[[nodiscard]] std::uint8_t compliance_level(const ComplianceState& state);
// A copy of the attestations, under their read lock.
[[nodiscard]] AttestationMap attestations_snapshot(const ComplianceState& state);

// Reads the settings file into the state once, before it is shared. A missing, unreadable or
// malformed file keeps the defaults; a level outside 1 to 5 is ignored; one bad attestation
// discards every attestation of the file while the level stays. Nothing is reported.
void load_compliance_settings(ComplianceState& state);

// The file's text: two-space indentation, members in byte order, "{}" for an empty object, no
// final line feed.
[[nodiscard]] std::string compliance_settings_text(std::uint8_t level, const AttestationMap& attestations);

// Rewrites the settings file from the current members on the blocking pool (a new temporary file,
// synced, renamed over the old one, 0600). Without a settings path nothing is written.
[[nodiscard]] boost::asio::awaitable<nalvo::core::Result<void>> save_compliance_settings(
    ComplianceState& state);

// ---- routes -------------------------------------------------------------------------------------

// GET /compliance/level: {"level", "scope"}.
[[nodiscard]] boost::asio::awaitable<nalvo::core::route::Answer> compliance_level_get(
    std::shared_ptr<ComplianceState> state, nalvo::core::route::Request request);
// PUT /compliance/level with {"level": 0..255}: {"level"}; 422 outside 1 to 5; 500 with the save error.
[[nodiscard]] boost::asio::awaitable<nalvo::core::route::Answer> compliance_level_put(
    std::shared_ptr<ComplianceState> state, nalvo::core::route::Request request);
// POST /compliance/attest with {"id", "by"?, "note"?}: {"saved": true}; a blank `by` withdraws.
[[nodiscard]] boost::asio::awaitable<nalvo::core::route::Answer> compliance_attest(
    std::shared_ptr<ComplianceState> state, nalvo::core::route::Request request);
// GET /compliance/anchor: {"anchor": the last non-blank line of the anchor file, or null}.
[[nodiscard]] boost::asio::awaitable<nalvo::core::route::Answer> compliance_anchor(
    std::shared_ptr<ComplianceState> state, nalvo::core::route::Request request);

}  // namespace vqn::compliance
