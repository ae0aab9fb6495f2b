#include "relay/idempotency_record.hpp"

#include <array>

namespace relay {

std::span<const std::string_view> keyedAnswerLabels() {
    static constexpr std::array<std::string_view, keyedAnswerKinds> labels{
        "paid", "replayed", "in_flight", "unknown", "mismatch", "invalid", "full", "store_failed"};
    return labels;
}

bool stillCounts(const StoredRecord& record, std::int64_t now, const RecordRules& rules) {
    // A payment that went out and has no outcome yet may still be answered, however long
    // its hold lasts (a worker paused, a hold taken over): expired, its retry would be paid
    // again. It leaves this state when its exchange or the process after it settles it.
    if (record.state != RecordState::sent && now - record.created >= rules.retentionMs) {
        return false;
    }
    return record.state != RecordState::claimed || now - record.updated < rules.claimMs;
}

Begin decide(const std::optional<StoredRecord>& record, const Fingerprint& fingerprint,
             std::int64_t now, const RecordRules& rules, bool roomForNew) {
    if (!record || !stillCounts(*record, now, rules)) {
        return roomForNew ? Begin::proceed : Begin::full;
    }
    if (record->fingerprint != fingerprint) return Begin::mismatch;
    switch (record->state) {
        case RecordState::claimed:
        case RecordState::sent:
            return Begin::inFlight;
        case RecordState::unknown:
            return Begin::unknown;
        case RecordState::replied:
            return Begin::replay;
    }
    return Begin::inFlight;
}

std::optional<RecordState> next(RecordState state, RecordEvent event) {
    switch (event) {
        case RecordEvent::send:
            return state == RecordState::claimed ? RecordState::sent : state;
        case RecordEvent::unsent:
            // Only a payment that cannot have gone out gives its key back.
            if (state == RecordState::claimed || state == RecordState::sent) return std::nullopt;
            return state;
        case RecordEvent::replied:
            return state == RecordState::sent || state == RecordState::unknown
                       ? RecordState::replied
                       : state;
        case RecordEvent::gaveUp:
            return state == RecordState::sent ? RecordState::unknown : state;
        case RecordEvent::lateReply:
            return state == RecordState::sent || state == RecordState::unknown
                       ? RecordState::replied
                       : state;
    }
    return state;
}

bool applies(RecordState state, RecordEvent event) {
    return next(state, event) != state;
}

}  // namespace relay
