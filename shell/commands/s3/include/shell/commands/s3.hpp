// Object-storage transfers: files the user picked in a native chooser, known to the pages only by
// opaque tokens, and the uploads and downloads of their bytes through presigned https URLs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "platform/file_dialogs.hpp"
#include "shell/command_args.hpp"
#include "shell/command_registry.hpp"

namespace nalvo::shell {

// The files the user picked and the cancel flags of running transfers, shared by the commands.
struct S3State {
    std::mutex picked_mutex;
    std::map<std::string, std::filesystem::path> picked;  // token -> local path of a picked file
    std::mutex transfers_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> transfers;  // transfer id -> cancel flag
};

inline constexpr StateOf<S3State> kS3State{"S3State"};

}  // namespace nalvo::shell

namespace nalvo::shell::commands {

inline constexpr std::string_view kUnknownFile = "unknown file";
inline constexpr std::string_view kInvalidTransferUrl = "invalid transfer URL";
inline constexpr std::string_view kTransferUrlMustBeHttps = "transfer URL must be https";
inline constexpr std::string_view kTransferHostNotAllowed = "transfer URL host is not allowed";
inline constexpr std::string_view kTooManyHeaders = "too many headers";
inline constexpr std::string_view kHeaderNotAllowed = "header not allowed";
inline constexpr std::string_view kCannotReadFile = "cannot read the file";
inline constexpr std::string_view kFileChanged = "file changed";
inline constexpr std::string_view kCannotWriteFile = "cannot write the file";
inline constexpr std::string_view kTransferCancelled = "cancelled";
inline constexpr std::string_view kStatusPrefix = "status:";

// The event that tells the pages how far a transfer has come: {"id": transfer id, "bytes": count}.
inline constexpr std::string_view kS3ProgressEvent = "s3-progress";

inline constexpr std::size_t kMaxTransferUrlBytes = 8192;
inline constexpr std::size_t kMaxUploadHeaders = 16;
inline constexpr std::size_t kMaxUploadHeaderValueBytes = 1024;
// How much of a refusal's body is read for its object-storage code.
inline constexpr std::size_t kErrorBodyBytes = 4096;
// A code this long or longer is not taken into the message.
inline constexpr std::size_t kMaxErrorCodeBytes = 64;
inline constexpr std::chrono::milliseconds kProgressInterval{200};
// A transfer's body moves in pieces of up to this many bytes, through one buffer per transfer.
inline constexpr std::size_t kTransferBufferBytes = 256 * 1024;

// ---- picked files and running transfers ---------------------------------------------------------

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Stores `path` under a new token: 32 lower-case hex digits from 16 random bytes.
std::string register_picked_file(S3State& state, std::filesystem::path path);
// The path stored under `token` (the entry stays), or kUnknownFile.
[[nodiscard]] core::Result<std::filesystem::path> picked_file_path(S3State& state, const std::string& token);
// A new cancel flag (false) stored under `id`, replacing any earlier one.
CancelFlag transfer_cancel_flag(S3State& state, const std::string& id);
// Drops the entry of `id`, if any.
void remove_transfer(S3State& state, const std::string& id);
// The path's last component as UTF-8 (invalid bytes as U+FFFD); "" when it has none.
std::string picked_file_name(const std::filesystem::path& path);

// ---- the rules a transfer is checked against before anything is sent ---------------------------

// The URL rules in their order; the first that fails gives its text.
[[nodiscard]] core::Result<void> check_transfer_url(std::string_view url);
// The count rule, then each header in order; kTooManyHeaders or kHeaderNotAllowed.
[[nodiscard]] core::Result<void> check_upload_headers(const std::vector<Header>& headers);
// Whether a connection to this numeric address may be made: none of the private, loopback,
// link-local and unspecified ranges the URL rules refuse as literals, nor their IPv4-mapped forms.
bool transfer_address_allowed(std::string_view ip);
// The message of a refused answer: "status:" and the number, then ":" and the object-storage code
// when the first kErrorBodyBytes of the body name a short one of letters and digits.
std::string s3_error_code(std::uint16_t status, std::string_view body);

// ---- the transfer service -----------------------------------------------------------------------

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Receives a running transfer's byte count; called on the transfer's own thread.
using ProgressSink = std::function<void(const std::string& transfer_id, std::uint64_t bytes)>;

// Hands the sink at most one count per kProgressInterval of the clock; the first at once.
class TransferProgress {
public:
    TransferProgress(std::string transfer_id, MonotonicClock clock, ProgressSink sink);
    void report(std::uint64_t total);

private:
    std::string id_;
    MonotonicClock clock_;
    ProgressSink sink_;
    std::chrono::steady_clock::time_point last_;
};

struct TransferTimeouts {
    std::chrono::milliseconds connect{10000};
    // No byte moving either way for this long ends the transfer; a slow but moving one goes on.
    std::chrono::seconds stall{60};
};

// What only tests set, through the service's constructor: never from the pages or the environment.
struct TransferSeamForTest {
    std::vector<core::http::ResolveOverride> resolve;  // names answered with loopback addresses
    std::vector<std::string> allowed_addresses;        // numeric addresses the connect check lets through
    std::string extra_trust_anchor_pem;                // a test CA trusted besides the system store
};

struct TransferOptions {
    TransferTimeouts timeouts;
    MonotonicClock clock;  // the steady clock when unset
    TransferSeamForTest seam_for_test;
};

struct UploadRequest {
    std::string transfer_id;
    std::filesystem::path source;
    std::string url;
    std::vector<Header> headers;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct DownloadRequest {
    std::string transfer_id;
    std::filesystem::path destination;
    std::string url;
};

struct UploadDone {
    std::string etag;  // as the answer gave it, quotes included; "" when it gave none
};

struct DownloadDone {
    std::uint64_t bytes = 0;
    std::filesystem::path path;
};

// Runs one transfer at a time per call, each with a client of its own (nothing shared between
// transfers), on the calling thread: call it from the blocking pool. A set cancel flag ends a
// transfer within about a second, also when the connection is stalled.
class TransferService {
public:
    explicit TransferService(TransferOptions options = {});

    [[nodiscard]] core::Result<UploadDone> upload(const UploadRequest& request, const CancelFlag& cancel,
                                                  const ProgressSink& progress) const;
    // The body goes to a new temporary file beside the destination, which replaces the destination
    // only when the whole body has arrived; a failure leaves the destination as it was.
    [[nodiscard]] core::Result<DownloadDone> download(const DownloadRequest& request,
                                                      const CancelFlag& cancel,
                                                      const ProgressSink& progress) const;

private:
    core::http::Client client() const;
    core::http::Request request_for(std::string method, const std::string& url,
                                    const CancelFlag& cancel) const;

    TransferOptions options_;
};

// ---- the commands -------------------------------------------------------------------------------

// What the commands are handed by the composition root.
struct S3Deps {
    std::shared_ptr<platform::FileDialogs> dialogs;
    std::shared_ptr<const TransferService> transfers;
    // Sends an event to the pages of every window; failures are the emitter's to ignore.
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
};

namespace s3 {
// The choosers and the transfer service are required.
void install(CommandRegistry& registry, const S3Deps& deps);
}  // namespace s3

}  // namespace nalvo::shell::commands
