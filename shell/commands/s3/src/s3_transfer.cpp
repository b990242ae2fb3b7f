// The transfer service: one fresh client per transfer (HTTP/1.1, no proxy, no redirects, the URL
// sent as given), every connection's address checked before it is made, the cancel flag wired to
// the exchange's abort, uploads streamed from the file and downloads into a temporary file that
// replaces the destination only when whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/files.hpp"
#include "shell/commands/s3.hpp"

namespace nalvo::shell::commands {
namespace {

std::unexpected<core::Error> refuse(core::Code code, std::string_view text) {
    return core::fail(code, std::string(text));
}

// The file descriptor of an upload's source, closed however the upload ends.
class SourceFile {
public:
    explicit SourceFile(int fd) : fd_(fd) {}
    ~SourceFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A failed exchange as the page hears it.
core::Error transfer_failure(const core::http::Failure& failure, const CancelFlag& cancel) {
    if (cancel && cancel->load(std::memory_order_relaxed))
        return core::Error{std::string(kTransferCancelled)};
    if (failure.kind == core::http::FailureKind::AddressRefused)
        return core::Error{std::string(kTransferHostNotAllowed), {}, core::Code::Forbidden};
    return failure.error();
}

}  // namespace

TransferProgress::TransferProgress(std::string transfer_id, MonotonicClock clock, ProgressSink sink)
    : id_(std::move(transfer_id)), clock_(std::move(clock)), sink_(std::move(sink)) {
    // As if the last report were one interval ago, so the first one goes out at once.
    last_ = clock_() - kProgressInterval;
}

void TransferProgress::report(std::uint64_t total) {
    const auto now = clock_();
    if (now - last_ < kProgressInterval) return;
    last_ = now;
    if (sink_) sink_(id_, total);
}

TransferService::TransferService(TransferOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
}

core::http::Client TransferService::client() const {
    core::http::ClientOptions o;
    o.reuse_connections = false;
    o.http1_only = true;
    o.extra_trust_anchors_pem = options_.seam_for_test.extra_trust_anchor_pem;
    o.resolve_overrides = options_.seam_for_test.resolve;
    o.receive_buffer_bytes = kTransferBufferBytes;
    o.send_buffer_bytes = kTransferBufferBytes;
    return core::http::Client(std::move(o));
}

core::http::Request TransferService::request_for(std::string method, const std::string& url,
                                                 const CancelFlag& cancel) const {
    core::http::Request r;
    r.method = std::move(method);
    r.url = url;
    r.timeouts.connect = options_.timeouts.connect;
    r.timeouts.low_speed_time = options_.timeouts.stall;
    r.timeouts.low_speed_bytes = 1;
    r.abort = cancel;
    r.address_check = [allowed = options_.seam_for_test.allowed_addresses](std::string_view ip, int) {
        if (std::find(allowed.begin(), allowed.end(), ip) != allowed.end()) return true;
        return transfer_address_allowed(ip);
    };
    return r;
}

core::Result<UploadDone> TransferService::upload(const UploadRequest& request, const CancelFlag& cancel,
                                                 const ProgressSink& progress) const {
    if (auto ok = check_transfer_url(request.url); !ok) return std::unexpected(ok.error());
    if (auto ok = check_upload_headers(request.headers); !ok) return std::unexpected(ok.error());

    // Opened without waiting: a FIFO put where the picked file was would otherwise block the open
    // until some writer came. Only a regular file is read.
    SourceFile file(::open(request.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd() < 0) return refuse(core::Code::Storage, kCannotReadFile);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(core::Code::Storage, kCannotReadFile);
    const int flags = ::fcntl(file.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(core::Code::Storage, kCannotReadFile);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (request.length > std::numeric_limits<std::uint64_t>::max() - request.offset ||
        request.offset + request.length > size)
        return refuse(core::Code::Conflict, kFileChanged);
    if (::lseek(file.fd(), static_cast<off_t>(request.offset), SEEK_SET) < 0)
        return refuse(core::Code::Storage, kCannotReadFile);

    core::http::Request r = request_for("PUT", request.url, cancel);
    r.headers.push_back({"Content-Length", std::to_string(request.length)});
    for (const auto& h : request.headers) r.headers.push_back({h.name, h.value});
    r.body_size = request.length;
    // Only a refusal's code is read from the answer.
    r.body_limit = kErrorBodyBytes + 1;
    r.body_limit_mode = core::http::BodyLimit::Truncate;

    TransferProgress reporter(request.transfer_id, options_.clock, progress);
    std::uint64_t remaining = request.length;
    std::uint64_t sent = 0;
    const int fd = file.fd();
    r.body_source = [&](char* buffer, std::size_t n) -> std::optional<std::size_t> {
        if (cancel && cancel->load(std::memory_order_relaxed)) return std::nullopt;
        std::size_t count = 0;
        if (remaining > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining));
            ssize_t got = -1;
            do {
                got = ::read(fd, buffer, want);
            } while (got < 0 && errno == EINTR);
            if (got < 0) return std::nullopt;
            count = static_cast<std::size_t>(got);
            remaining -= count;
        }
        sent += count;
        reporter.report(sent);
        return count;
    };

    auto answer = client().send(r);
    if (!answer) return std::unexpected(transfer_failure(answer.error(), cancel));
    if (answer->status < 200 || answer->status > 299)
        return core::fail_http(answer->status, s3_error_code(answer->status, answer->body));
    UploadDone done;
    if (auto etag = answer->header("ETag")) done.etag = std::string(*etag);
    return done;
}

core::Result<DownloadDone> TransferService::download(const DownloadRequest& request, const CancelFlag& cancel,
                                                     const ProgressSink& progress) const {
    if (auto ok = check_transfer_url(request.url); !ok) return std::unexpected(ok.error());

    core::http::Request r = request_for("GET", request.url, cancel);
    TransferProgress reporter(request.transfer_id, options_.clock, progress);

    std::uint16_t status = 0;
    std::optional<core::PendingReplacement> file;
    bool write_failed = false;
    std::string refusal;        // the first bytes of a refused answer's body
    bool refusal_read = false;  // all of it we want was read
    std::uint64_t total = 0;

    r.on_head = [&](std::uint16_t s, const std::vector<core::http::Header>&) {
        status = s;
        if (s >= 400) return true;  // its body is read for the object-storage code
        if (s != 200) return false;
        auto created = core::PendingReplacement::create(request.destination, 0666);
        if (!created) {
            write_failed = true;
            return false;
        }
        file.emplace(std::move(*created));
        return true;
    };
    r.body_sink = [&](std::string_view chunk) {
        if (status >= 400) {
            refusal.append(chunk.substr(0, kErrorBodyBytes + 1 - refusal.size()));
            refusal_read = refusal.size() > kErrorBodyBytes;
            return !refusal_read;  // stop reading once enough is in
        }
        if (!file || !file->write(chunk)) {
            write_failed = true;
            return false;
        }
        total += chunk.size();
        reporter.report(total);
        return true;
    };

    auto answer = client().send(r);
    const bool cancelled = cancel && cancel->load(std::memory_order_relaxed);
    if (cancelled) return core::fail(std::string(kTransferCancelled));
    if (write_failed) return refuse(core::Code::Storage, kCannotWriteFile);
    if (status >= 400 && (answer || refusal_read)) {
        return core::fail_http(status, s3_error_code(status, refusal));
    }
    if (status >= 400) {
        // The refusal's body could not be read: it counts as empty.
        return core::fail_http(status, s3_error_code(status, {}));
    }
    if (status != 0 && status != 200) {
        return core::fail_http(status, std::string(kStatusPrefix) + std::to_string(status));
    }
    if (!answer) return std::unexpected(transfer_failure(answer.error(), cancel));
    if (!file) return refuse(core::Code::Storage, kCannotWriteFile);
    if (!file->commit()) return refuse(core::Code::Storage, kCannotWriteFile);
    return DownloadDone{total, request.destination};
}

}  // namespace nalvo::shell::commands
