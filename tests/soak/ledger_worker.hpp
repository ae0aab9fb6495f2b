#pragma once
#include <chrono>
#include <string>

namespace soak {

// Serves worker port `port` until killed, appending what it does with each payment to
// the file at `ledgerPath`. `relayWait` is the relay's reply wait, which the faults that
// stall or reply late go past.
int runLedgerWorker(int port, const std::string& ledgerPath, std::chrono::milliseconds relayWait);

}  // namespace soak
