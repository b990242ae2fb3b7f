// The object-storage commands: the token map behind both file choosers, the cancel flags of
// running transfers, the four task bodies over the choosers and the transfer service, and the two
// at-once commands that forget a pick and cancel a transfer.
#include "shell/commands/s3.hpp"

#include <sys/stat.h>

#include <array>

#include "core/fatal.hpp"
#include "core/random.hpp"
#include "platform/known_folders.hpp"
#include "shell/download_files.hpp"

namespace nalvo::shell::commands {

// Keeps local paths on this side: a chooser's result goes into the S3State map under a random
// token, and later uploads and downloads hand that token back. A pick must therefore come first,
// since transfer() answers an error for a token the map does not hold. transfer() looks up the
// path, registers a cancel flag, runs the body on the blocking pool and then drops the flag, while
// s3_cancel may set it meanwhile. The two maps have a mutex each, held for the map access alone
// and not during a dialog or a transfer.
std::string register_picked_file(S3State& state, std::filesystem::path path) {
    std::string token = core::random_hex(16);
    std::lock_guard lock(state.picked_mutex);
    state.picked[token] = std::move(path);
    return token;
}

// Returns a copy made under the lock, so the caller can go on using the path after the token is
// forgotten. As the entry stays, one pick can serve several uploads of different byte ranges.
core::Result<std::filesystem::path> picked_file_path(S3State& state, const std::string& token) {
    std::lock_guard lock(state.picked_mutex);
    auto it = state.picked.find(token);
    if (it == state.picked.end()) return core::fail(core::Code::NotFound, std::string(kUnknownFile));
    return it->second;
}

// The map and the caller share ownership of the flag, so a transfer can go on polling it after the
// map entry is gone.
CancelFlag transfer_cancel_flag(S3State& state, const std::string& id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(state.transfers_mutex);
    state.transfers[id] = flag;
    return flag;
}

// Erasing drops only the map's share of the flag; an id that is not in the map changes nothing.
void remove_transfer(S3State& state, const std::string& id) {
    std::lock_guard lock(state.transfers_mutex);
    state.transfers.erase(id);
}

std::string picked_file_name(const std::filesystem::path& path) {
    return path_text(path.filename());
}

namespace {

// Entries that cannot be uploaded are skipped without an error, so the list may be shorter than
// the choice, or empty. The rest keep their order, and each gets a token of its own.
nlohmann::ordered_json picked_files_json(S3State& state, const std::vector<platform::ChosenEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
        if (!entry) continue;  // not a local file
        // Metadata through links; nothing is opened, so a FIFO among the choices cannot block.
        struct stat st {};
        // A path that has vanished is dropped here, and so is a directory. A symbolic link to a
        // regular file passes, because stat looks at the link's target.
        if (::stat(entry->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["token"] = register_picked_file(state, *entry);
        item["name"] = picked_file_name(*entry);
        // The size at the moment of picking. The upload takes the size again and answers
        // kFileChanged when the requested range no longer fits.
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

// Without an emitter the sink is empty, which TransferProgress tests for before it calls. The
// emitter is copied into the lambda, so the sink does not depend on `deps` staying alive.
ProgressSink progress_sink(const S3Deps& deps) {
    auto emit = deps.emit;
    if (!emit) return {};
    return [emit](const std::string& id, std::uint64_t bytes) {
        // The nested braces become a JSON object because each inner pair starts with a string; a
        // non-string first element would turn the whole into an array.
        emit(kS3ProgressEvent, nlohmann::json{{"id", id}, {"bytes", bytes}});
    };
}

struct PickUploadArgs {
    std::optional<std::string> title;
};
struct PickSaveArgs {
    std::string file_name;
    std::optional<std::string> title;
};
struct TokenArgs {
    std::string token;
};
struct UploadArgs {
    std::string transfer_id;
    std::string token;
    std::string url;
    std::optional<std::vector<Header>> headers;  // missing or null: none
    // The byte range of the picked file to send. Offset 100 with length 50 needs a file of at
    // least 150 bytes, or the upload is refused before anything is sent.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
struct DownloadArgs {
    std::string transfer_id;
    std::string token;
    std::string url;
};
struct TransferArgs {
    std::string transfer_id;
};

using S3StateRef = std::shared_ptr<S3State>;
using SharedDeps = std::shared_ptr<const S3Deps>;

// State, arguments and deps are taken by value so that they live in the coroutine's frame. The
// lambda on the pool refers to them while this coroutine is suspended, so turning them into
// references would leave it reading the caller's expired objects.
boost::asio::awaitable<CommandAnswer> pick_upload(CommandCall& call, S3StateRef state, PickUploadArgs args,
                                                  SharedDeps deps) {
    platform::OpenFilesRequest request;
    request.title = std::move(args.title);
    co_return co_await core::blocking(*call.context.runtime, [&]() -> CommandAnswer {
        auto entries = deps->dialogs->open_files(request);
        if (!entries) return answer_error(entries.error().message);
        return picked_files_json(*state, *entries);
    });
}

// Works like pick_upload, but makes no check of the file itself, since a save target need not
// exist yet. The path goes into the same token map as the upload picks.
boost::asio::awaitable<CommandAnswer> pick_save(CommandCall& call, S3StateRef state, PickSaveArgs args,
                                                SharedDeps deps) {
    platform::SaveFileRequest request;
    request.title = std::move(args.title);
    co_return co_await core::blocking(*call.context.runtime, [&]() -> CommandAnswer {
        // The suggested name comes from the page, so it goes through sanitize_file_name before the
        // chooser sees it.
        request.default_name = sanitize_file_name(args.file_name);
        // The Downloads folder only: without one the chooser starts where it likes.
        if (auto downloads = platform::downloads_dir()) request.start_folder = *downloads;
        auto chosen = deps->dialogs->save_file(request);
        if (!chosen) return answer_error(chosen.error().message);
        // The result has three outcomes: an error, success without a path, which the page receives
        // as null, and a path. Hence the double dereference below, first through the result and
        // then through the optional.
        if (!*chosen) return nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json target = nlohmann::ordered_json::object();
        target["token"] = register_picked_file(*state, **chosen);
        target["name"] = picked_file_name(**chosen);
        return target;
    });
}

// The frame both transfers share: the token's path, the flag registered under the id, the body on
// the pool, and the flag's removal however the body ended. `run` is the transfer itself.
template <class Run>
boost::asio::awaitable<CommandAnswer> transfer(CommandCall& call, S3StateRef state, std::string id,
                                               const std::string& token, Run run) {
    // An unknown token ends the call before a flag is registered, so this early return has nothing
    // to clean up. `token` refers into the caller's frame, which stays alive because the caller
    // awaits this coroutine.
    auto path = picked_file_path(*state, token);
    if (!path) co_return answer_error(path.error().message);
    // Registered before the hop to the pool, so a cancel that arrives while the body still waits
    // for a thread already finds the flag.
    const CancelFlag cancel = transfer_cancel_flag(*state, id);
    std::exception_ptr failure;
    CommandAnswer answer;
    try {
        answer = co_await core::blocking(*call.context.runtime,
                                         [&]() -> CommandAnswer { return run(*path, cancel); });
    } catch (...) {
        // The exception is kept rather than passed on at once, so that success and failure both go
        // through the removal below before it is rethrown.
        failure = std::current_exception();
    }
    remove_transfer(*state, id);
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

// `run` captures arguments, deps and progress sink by reference. That holds because they sit in
// this frame and the co_await at the end keeps the frame until the pool has finished with them.
boost::asio::awaitable<CommandAnswer> upload(CommandCall& call, S3StateRef state, UploadArgs args,
                                             SharedDeps deps) {
    const ProgressSink progress = progress_sink(*deps);
    auto run = [&](const std::filesystem::path& source, const CancelFlag& cancel) -> CommandAnswer {
        UploadRequest request{args.transfer_id, source,
                              args.url,         args.headers.value_or(std::vector<Header>{}),
                              args.offset,      args.length};
        auto done = deps->transfers->upload(request, cancel, progress);
        if (!done) return answer_error(done.error().message);
        return upload_done_json(*done);
    };
    // `args` must not be moved from here: `run` reads its URL, id and headers later, on the pool
    // thread.
    auto work = transfer(call, std::move(state), args.transfer_id, args.token, run);
    co_return co_await std::move(work);
}

// Has the shape of upload, with the token's path as the destination. No headers or byte range are
// passed, because the whole body is fetched.
boost::asio::awaitable<CommandAnswer> download(CommandCall& call, S3StateRef state, DownloadArgs args,
                                               SharedDeps deps) {
    const ProgressSink progress = progress_sink(*deps);
    auto run = [&](const std::filesystem::path& destination, const CancelFlag& cancel) -> CommandAnswer {
        auto done = deps->transfers->download({args.transfer_id, destination, args.url}, cancel, progress);
        if (!done) return answer_error(done.error().message);
        return download_done_json(*done);
    };
    auto work = transfer(call, std::move(state), args.transfer_id, args.token, run);
    co_return co_await std::move(work);
}

// Forgetting an unknown token and cancelling an unknown transfer are no faults; both answer null.
CommandAnswer forget(S3State& state, const std::string& token) {
    std::lock_guard lock(state.picked_mutex);
    // A transfer already running on this token is not disturbed, since transfer() took its own
    // copy of the path.
    state.picked.erase(token);
    return nlohmann::ordered_json();
}

CommandAnswer cancel(S3State& state, const std::string& transfer_id) {
    std::lock_guard lock(state.transfers_mutex);
    auto it = state.transfers.find(transfer_id);
    // Only raises the flag and returns without waiting for the transfer to end. The entry is left
    // for transfer() to remove; the transfer reads the flag without this lock, which is why it is
    // atomic.
    if (it != state.transfers.end() && it->second) it->second->store(true);
    return nlohmann::ordered_json();
}

}  // namespace

namespace s3 {

// The choosers and the service are checked once here, so the command bodies use them without a
// null test. A missing `emit` is accepted and just means no progress events.
void install(CommandRegistry& registry, const S3Deps& deps) {
    if (!deps.dialogs || !deps.transfers)
        core::fatal("s3 commands: installed without file choosers or a transfer service");
    // Each table ties the argument name the page sends to a struct field; the page's names are
    // camelCase, as in "transferId" for transfer_id.
    static constexpr std::array kPickUploadArgs{arg<&PickUploadArgs::title>("title")};
    static constexpr std::array kPickSaveArgs{arg<&PickSaveArgs::file_name>("fileName"),
                                              arg<&PickSaveArgs::title>("title")};
    static constexpr std::array kTokenArgs{arg<&TokenArgs::token>("token")};
    static constexpr std::array kUploadArgs{arg<&UploadArgs::transfer_id>("transferId"),
                                            arg<&UploadArgs::token>("token"),
                                            arg<&UploadArgs::url>("url"),
                                            arg<&UploadArgs::headers>("headers"),
                                            arg<&UploadArgs::offset>("offset"),
                                            arg<&UploadArgs::length>("length")};
    static constexpr std::array kDownloadArgs{arg<&DownloadArgs::transfer_id>("transferId"),
                                              arg<&DownloadArgs::token>("token"),
                                              arg<&DownloadArgs::url>("url")};
    static constexpr std::array kTransferArgs{arg<&TransferArgs::transfer_id>("transferId")};

    // One immutable copy shared by the task handlers, so the caller's `deps` may go away once
    // install returns.
    auto shared = std::make_shared<const S3Deps>(deps);
    registry.task("s3_pick_upload", kS3State, kPickUploadArgs,
                  [shared](CommandCall& call, S3StateRef state, const PickUploadArgs& a) {
                      return pick_upload(call, std::move(state), a, shared);
                  });
    registry.task("s3_pick_save", kS3State, kPickSaveArgs,
                  [shared](CommandCall& call, S3StateRef state, const PickSaveArgs& a) {
                      return pick_save(call, std::move(state), a, shared);
                  });
    // Forgetting only touches the map under its mutex, so it answers directly instead of going
    // through the blocking pool.
    registry.at_once("s3_forget", kS3State, kTokenArgs,
                     [](CommandCall&, S3State& state, const TokenArgs& a) { return forget(state, a.token); });
    registry.task("s3_upload", kS3State, kUploadArgs,
                  [shared](CommandCall& call, S3StateRef state, const UploadArgs& a) {
                      return upload(call, std::move(state), a, shared);
                  });
    registry.task("s3_download", kS3State, kDownloadArgs,
                  [shared](CommandCall& call, S3StateRef state, const DownloadArgs& a) {
                      return download(call, std::move(state), a, shared);
                  });
    // Cancelling needs no pool thread, so it does not have to wait for one that a transfer
    // occupies.
    registry.at_once(
        "s3_cancel", kS3State, kTransferArgs,
        [](CommandCall&, S3State& state, const TransferArgs& a) { return cancel(state, a.transfer_id); });
}

}  // namespace s3

}  // namespace nalvo::shell::commands
