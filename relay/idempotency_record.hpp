#pragma once
// What one Idempotency-Key's record says, and what may become of it: decided here without
// any I/O, so that the store (SQLite, or a store shared by several hosts behind the same
// rules) only reads and writes what these functions say.
//
// absent -> claimed (the key is taken; its payment may not have gone out)
// claimed -> sent (its payment is about to reach a worker on a port, written before the send)
// claimed/sent -> absent (never sent: no port, connect refused, the client gone)
// sent -> replied (the reply, stored) | unknown (the payment may have been made, no reply yet)
// unknown -> replied (a late reply, from the drain or from a later process's)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "relay/idempotency_key.hpp"

namespace relay {

enum class RecordState : std::uint8_t { claimed = 0, sent = 1, unknown = 2, replied = 3 };

struct StoredRecord {
    Fingerprint fingerprint{};
    RecordState state = RecordState::claimed;
    std::uint64_t claim = 0;   // which attempt holds it
    std::int64_t created = 0;  // wall clock, milliseconds
    std::int64_t updated = 0;
};

// The store's bounds on a record.
struct RecordRules {
    // How long a record answers its retries; expired, it is as if absent.
    std::int64_t retentionMs = 24 * 3600 * 1000;
    // The longest a claim can stand before its payment is sent or given back, whatever
    // became of the process that made it: the wait for a port, the store's own writes and a
    // margin. A claim older than that was never sent (its process died, say), so a retry
    // takes it over rather than wait for its whole retention.
    std::int64_t claimMs = 30 * 1000;
};

// What a request with a key is answered.
enum class Begin {
    proceed,   // the key is this attempt's: pay
    replay,    // the first attempt's reply, again
    inFlight,  // the first attempt is still under way: 409
    unknown,   // the first attempt may have paid, and its reply has not come: 409
    mismatch,  // the key was used for another payment: 422
    full,      // no room for a new record: 503
};

// Whether `record` still counts at `now`: not expired, and not a claim left standing past
// any send it could have led to.
bool stillCounts(const StoredRecord& record, std::int64_t now, const RecordRules& rules);

// What a request with `fingerprint` is answered, given what the store holds for its key
// (nothing: absent) and whether it has room for a new record.
Begin decide(const std::optional<StoredRecord>& record, const Fingerprint& fingerprint,
             std::int64_t now, const RecordRules& rules, bool roomForNew);

// How a keyed request was answered, for the metrics: each its own index into the labels.
enum class KeyedAnswer {
    paid,         // its payment went to a worker (or was tried)
    replayed,     // the first attempt's reply
    inFlight,     // 409, the first attempt under way
    unknown,      // 409, the first attempt may have paid and its reply has not come
    mismatch,     // 422
    invalid,      // 400, no key that can be used
    full,         // 503, the store at its bound
    storeFailed,  // 503, the store could not be read or written
};
inline constexpr std::size_t keyedAnswerKinds =
    static_cast<std::size_t>(KeyedAnswer::storeFailed) + 1;
// The label of each, by its index.
std::span<const std::string_view> keyedAnswerLabels();

// What may happen to a record once its attempt has it.
enum class RecordEvent {
    send,       // its payment is about to go out
    unsent,     // it never did
    replied,    // its reply came and was passed on
    gaveUp,     // its attempt ended without a reply, after the payment may have gone out
    lateReply,  // a reply that came after its attempt ended
};

// The state after `event`; nothing: the record is removed. Unchanged where the event does
// not apply (a late reply for a record that already has one, say).
std::optional<RecordState> next(RecordState state, RecordEvent event);

// Whether `event` changes a record in `state` at all (next() gives something else).
bool applies(RecordState state, RecordEvent event);

}  // namespace relay
