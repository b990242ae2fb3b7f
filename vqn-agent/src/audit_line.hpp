// The stored line of a record in its three parts, so an append can write the costly part (every
// member before the chain position, and its hash state) before it takes the log's locks: the head,
// the chain members, and the hash member that closes the line.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vqn-agent/audit.hpp"

namespace vqn::agent::detail {

// A running SHA-256.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // 64 lower-case hex digits of everything given; ends the digest.
    std::string hex();

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

enum class Params {
    AsTheyAre,  // the record's own, whatever their size: what a stored line is checked against
    Bounded,    // the reduced form in place of params whose text passes kMaxAuditParamsBytes
};

// Appends the opening brace and the members from ts_ms to checklist.
void append_audit_head(std::string& out, const AuditRecord& record, Params params);
// Appends seq and prev, each when set.
void append_audit_chain(std::string& out, std::optional<std::uint64_t> seq,
                        const std::optional<std::string>& prev);
// Appends the hash member and the closing brace.
void append_audit_hash(std::string& out, std::string_view hash);

}  // namespace vqn::agent::detail
