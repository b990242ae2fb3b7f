// The one blocking HTTP exchange with the service API and its answer record. Every status is an
// answer; only the failure to obtain one is an error ("network: " and what went wrong).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nalvo::shell::vqns {

struct VqnsResponse {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> request_id;
    std::optional<std::string> date;

    // {"status":..,"body":..,"requestId":..|null,"date":..|null}, in that order.
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const VqnsResponse&, const VqnsResponse&) = default;
};

inline constexpr std::size_t kServiceBodyLimit = 33'554'432;  // 32 MiB

struct ServiceHttpTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds overall{90'000};
};

// A fresh client per exchange, no redirects, no proxy. Headers in this order: "Accept:
// application/json"; "Authorization: Bearer <token>" when a non-empty token is given;
// "Idempotency-Key" when a key is given; "Content-Type: application/json" when a body is given.
[[nodiscard]] core::Result<VqnsResponse> send_service_http(std::string_view method, std::string_view url,
                                                           std::optional<std::string_view> bearer,
                                                           std::optional<std::string_view> body,
                                                           std::optional<std::string_view> idempotency_key,
                                                           const ServiceHttpTimeouts& timeouts = {});

// One answer as it arrived: when its body was cut short, `body_failure` holds the read failure
// ("network: " and the read error) and the response's body is empty; status and headers stand.
struct ServiceAnswer {
    VqnsResponse response;
    std::optional<core::Error> body_failure;
};

// The same exchange as send_service_http, with an answer whose body was cut short still given as
// an answer, so that a caller's status rules (the gate's renewal after a 401) apply to it.
[[nodiscard]] core::Result<ServiceAnswer> exchange_service_http(
    std::string_view method, std::string_view url, std::optional<std::string_view> bearer,
    std::optional<std::string_view> body, std::optional<std::string_view> idempotency_key,
    const ServiceHttpTimeouts& timeouts = {});

// An answer as the exchange's result: one whose body was cut short fails with its read failure.
[[nodiscard]] core::Result<VqnsResponse> response_or_read_failure(core::Result<ServiceAnswer> answer);

// The record's JSON form written compactly.
std::string serialize_vqns_response(const VqnsResponse& response);

}  // namespace nalvo::shell::vqns
