#pragma once
// The relay's lines as the journal keeps them: each one's priority, and the worker port
// and request it names, read from its text by one table, so that `journalctl -p warning`
// shows what needs a look and `journalctl KESTRUNE_PORT=9001` one worker's story. Runs on
// the log's writer thread, never on an event loop, and only while standard error is the
// journal.
#include <string_view>

#include "base/log.hpp"

namespace relay::ops {

JournalFields journalFields(std::string_view message, LineKind kind);

}  // namespace relay::ops
