#pragma once
// The Idempotency-Key header: a client's name for one payment, so that it can ask again
// after any failure without paying twice. Read from the head as an sf-string
// ("key") or a bare token, and bounded, since it is the client's input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

inline constexpr std::string_view idempotencyKeyField = "Idempotency-Key";
// The longest key taken: it is stored with its payment, so its size is the client's to
// choose only up to this.
inline constexpr std::size_t idempotencyKeyLimit = 255;

// How a request's Idempotency-Key reads.
struct KeyParse {
    enum class Kind { absent, key, invalid };
    Kind kind = Kind::absent;
    std::string key;       // the key itself, unquoted, for Kind::key
    std::string_view why;  // for Kind::invalid: the reason, for the 400's body
};

// `field`: every line of the field, joined as one list ("a, b"), or nothing when the head
// has none. One key of 1 to idempotencyKeyLimit printable ASCII characters, quoted (with
// \" and \\ as its only escapes) or bare; anything else, a list of several included, is
// invalid.
KeyParse parseIdempotencyKey(std::optional<std::string_view> field);

// SHA-256 of what makes the payment: its method, its target and its body, each with its
// length ahead of it so that no two payments share one input.
using Fingerprint = std::array<std::uint8_t, 32>;
Fingerprint paymentFingerprint(std::string_view method, std::string_view target,
                               std::string_view body);

}  // namespace relay
