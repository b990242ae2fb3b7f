// The object-storage commands: the token map behind both file choosers, the cancel flags of
// running transfers, and the four task bodies over the choosers and the transfer service.
#include "shell/commands/s3.hpp"

#include <sys/stat.h>

#include "core/random.hpp"
#include "platform/known_folders.hpp"
#include "shell/download_files.hpp"

namespace nalvo::shell::commands {

// Lets a caller pick local files and move them to or from object storage without naming a path in
// its requests. A chooser's result is stored under a random token, and a later transfer turns that
// token back into the path, so picking has to come first. While a transfer runs, its cancel flag
// is registered under the transfer's id. Tokens and flags live in two maps of the shared S3State,
// each guarded by its own mutex, and the blocking work runs on the pool.
std::string register_picked_file(S3State& state, std::filesystem::path path) {
    std::string token = core::random_hex(16);
    std::lock_guard lock(state.picked_mutex);
    state.picked[token] = std::move(path);
    return token;
}

// Returns a copy made under the lock, so a running transfer keeps its path even if the token is
// forgotten meanwhile. The look-up does not use the token up, so the same one can serve a retry.
// An unknown token gives NotFound.
core::Result<std::filesystem::path> picked_file_path(S3State& state, const std::string& token) {
    std::lock_guard lock(state.picked_mutex);
    auto it = state.picked.find(token);
    if (it == state.picked.end()) return core::fail(core::Code::NotFound, std::string(kUnknownFile));
    return it->second;
}

// The map and the transfer share one flag, so setting it through the map reaches the running work.
// An id must be unique among running transfers, because registering it again replaces the entry.
CancelFlag transfer_cancel_flag(S3State& state, const std::string& id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(state.transfers_mutex);
    state.transfers[id] = flag;
    return flag;
}

// Erasing an id that is not in the map does nothing, and a holder of the flag keeps it alive
// through its own pointer.
void remove_transfer(S3State& state, const std::string& id) {
    std::lock_guard lock(state.transfers_mutex);
    state.transfers.erase(id);
}

std::string picked_file_name(const std::filesystem::path& path) {
    return path_text(path.filename());
}

namespace {

// A token is created only for an entry that passes both checks, so the list can be shorter than
// the choice: two files and a directory give two items, in the order chosen. If nothing passes,
// the answer is an empty array, not null.
nlohmann::ordered_json picked_files_json(S3State& state, const std::vector<platform::ChosenEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
        if (!entry) continue;  // not a local file
        // Metadata through links; nothing is opened, so a FIFO among the choices cannot block.
        struct stat st {};
        if (::stat(entry->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["token"] = register_picked_file(state, *entry);
        item["name"] = picked_file_name(*entry);
        item["size"] = static_cast<std::uint64_t>(st.st_size);
        list.push_back(std::move(item));
    }
    return list;
}

nlohmann::ordered_json upload_done_json(const UploadDone& done) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["etag"] = done.etag;
    return out;
}

nlohmann::ordered_json download_done_json(const DownloadDone& done) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["bytes"] = done.bytes;
    out["path"] = path_text(done.path);
    return out;
}

// The emitter is copied into the sink, which therefore does not depend on deps staying alive. With
// no emitter the sink itself is empty, rather than a function that would call nothing.
ProgressSink progress_sink(const S3Deps& deps) {
    auto emit = deps.emit;
    if (!emit) return {};
    return [emit](const std::string& id, std::uint64_t bytes) {
        emit(kS3ProgressEvent, nlohmann::json{{"id", id}, {"bytes", bytes}});
    };
}

// The dialog call blocks, so it runs on the pool. The lambda can use this frame's locals by
// reference because the frame stays suspended until the lambda has returned, and deps is taken by
// value so that the frame owns a share of it.
boost::asio::awaitable<CommandAnswer> pick_upload(CommandCall& call, std::shared_ptr<const S3Deps> deps) {
    platform::OpenFilesRequest request;
    if (const std::string* title = call.args.opt_text("title")) request.title = *title;
    co_return co_await core::blocking(*call.context.runtime, [&]() -> CommandAnswer {
        auto entries = deps->dialogs->open_files(request);
        if (!entries) return answer_error(entries.error().message);
        return picked_files_json(*call.s3, *entries);
    });
}

boost::asio::awaitable<CommandAnswer> pick_save(CommandCall& call, std::shared_ptr<const S3Deps> deps) {
    platform::SaveFileRequest request;
    if (const std::string* title = call.args.opt_text("title")) request.title = *title;
    co_return co_await core::blocking(*call.context.runtime, [&]() -> CommandAnswer {
        request.default_name = sanitize_file_name(call.args.text("fileName"));
        // The Downloads folder only: without one the chooser starts where it likes.
        if (auto downloads = platform::downloads_dir()) request.start_folder = *downloads;
        auto chosen = deps->dialogs->save_file(request);
        // There are two layers here: the outer result tells whether the chooser worked, the inner
        // one whether a file was chosen. Choosing nothing is a success answered with null, and it
        // registers no token.
        if (!chosen) return answer_error(chosen.error().message);
        if (!*chosen) return nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json target = nlohmann::ordered_json::object();
        target["token"] = register_picked_file(*call.s3, **chosen);
        target["name"] = picked_file_name(**chosen);
        return target;
    });
}

// The frame both transfers share: the token's path, the flag registered under the id, the body on
// the pool, and the flag's removal however the body ended.
boost::asio::awaitable<CommandAnswer> transfer(CommandCall& call, std::shared_ptr<const S3Deps> deps,
                                               bool upload) {
    const std::string id = call.args.text("transferId");
    // Resolved before the flag is registered, so an unknown token can return at once with nothing
    // to remove.
    auto path = picked_file_path(*call.s3, call.args.text("token"));
    if (!path) co_return answer_error(path.error().message);
    // Registered before the work is queued, so a cancel that arrives while the work still waits
    // for a pool thread already finds a flag to set.
    const CancelFlag cancel = transfer_cancel_flag(*call.s3, id);
    const ProgressSink progress = progress_sink(*deps);
    // An exception is held here so that the removal below runs on both paths. It is rethrown
    // afterwards and becomes an error answer in the dispatcher.
    std::exception_ptr failure;
    CommandAnswer answer;
    try {
        answer = co_await core::blocking(*call.context.runtime, [&]() -> CommandAnswer {
            if (upload) {
                UploadRequest request{id,
                                      *path,
                                      call.args.text("url"),
                                      call.args.headers("headers"),
                                      call.args.u64("offset"),
                                      call.args.u64("length")};
                auto done = deps->transfers->upload(request, cancel, progress);
                if (!done) return answer_error(done.error().message);
                return upload_done_json(*done);
            }
            auto done = deps->transfers->download({id, *path, call.args.text("url")}, cancel, progress);
            if (!done) return answer_error(done.error().message);
            return download_done_json(*done);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    remove_transfer(*call.s3, id);
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

}  // namespace

// All four bodies share one constant copy of the dependencies. Each lambda passes its pointer on
// as a coroutine parameter instead of being a coroutine itself, so a running command does not
// depend on the lambda's captures. Both directions use the same transfer frame, told apart by the
// last argument.
void install_s3_bodies(Dispatcher& dispatcher, S3Deps deps) {
    auto shared = std::make_shared<const S3Deps>(std::move(deps));
    dispatcher.install("s3_pick_upload",
                       TaskBody([shared](CommandCall& call) { return pick_upload(call, shared); }));
    dispatcher.install("s3_pick_save",
                       TaskBody([shared](CommandCall& call) { return pick_save(call, shared); }));
    dispatcher.install("s3_upload",
                       TaskBody([shared](CommandCall& call) { return transfer(call, shared, true); }));
    dispatcher.install("s3_download",
                       TaskBody([shared](CommandCall& call) { return transfer(call, shared, false); }));
}

}  // namespace nalvo::shell::commands
