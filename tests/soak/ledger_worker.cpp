// A kestrune worker for the soak that keeps a ledger: every payment it processes is
// written to a file before anything else happens to it, so the record survives the
// worker's own death. Each payment says which fault the worker plays with it.
#include "soak/ledger_worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "soak/payment.hpp"
#include "support/fake_worker.hpp"

namespace soak {
namespace {

using testing_support::sendAll;

using namespace std::chrono_literals;

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Worker {
    int port = 0;
    int ledgerFd = -1;
    std::chrono::milliseconds relayWait{2000};

    // One whole line in one append: lines of concurrent requests never interleave.
    void record(const std::string& line) const {
        const std::string text = line + "\n";
        if (write(ledgerFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::perror("ledger-worker: ledger write");
        }
    }
};

// A body's first bytes as one word of the ledger; "-" for an empty one.
std::string ledgerWord(std::string_view body) {
    if (body.empty()) return "-";
    std::string word(body.substr(0, 32));
    for (auto& c : word) {
        if (c <= ' ' || c > '~') c = '?';
    }
    return word;
}

void setTimeouts(int fd, std::chrono::milliseconds bound) {
    timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Until a reply is whole, any close of its connection, the process's death included, is
// a reset: the relay takes the end of the stream for the end of the reply, so a worker
// that dies half way must not end it cleanly.
void resetOnClose(int fd, bool reset) {
    const linger option{reset ? 1 : 0, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

void resetAndClose(int fd) {
    resetOnClose(fd, true);
    close(fd);
}

int connectBack(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port + 1));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    resetOnClose(fd, true);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    setTimeouts(fd, 30s);
    return fd;
}

// Reads the request to its end; false when the stream broke instead of ending.
bool readToEnd(int fd, std::string& body) {
    char chunk[65536];
    for (;;) {
        const auto n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) return true;
        if (n < 0) return false;
        body.append(chunk, static_cast<std::size_t>(n));
    }
}

void serve(const Worker& worker, int requestFd) {
    setTimeouts(requestFd, 60s);
    const auto port = std::to_string(worker.port);
    // Faults that keep the request from being processed act before it is read whole.
    char peek[256];
    const auto peeked = recv(requestFd, peek, sizeof peek, MSG_PEEK);
    if (peeked < 0) {
        // Reported once: read past here, a reset stream would look like one that ended.
        worker.record("refused " + port + " " + std::to_string(wallMs()) + " broken_stream 0");
        close(requestFd);
        return;
    }
    const std::string_view head(peek, static_cast<std::size_t>(peeked));
    if (head.find("fault=stall_read ") != std::string_view::npos) {
        std::this_thread::sleep_for(worker.relayWait + 500ms);
        worker.record("refused " + port + " " + std::to_string(wallMs()) + " stall_read");
        return resetAndClose(requestFd);
    }
    if (head.find("fault=reset_request ") != std::string_view::npos) {
        worker.record("refused " + port + " " + std::to_string(wallMs()) + " reset_request");
        return resetAndClose(requestFd);
    }

    std::string body;
    const bool ended = readToEnd(requestFd, body);
    close(requestFd);
    if (!ended) {
        // A broken stream is no payment: a real worker drops it.
        worker.record("refused " + port + " " + std::to_string(wallMs()) + " broken_stream " +
                      std::to_string(body.size()));
        return;
    }
    const auto order = parsePayment(body);
    if (!order) {
        if (body.rfind("payment ", 0) == 0) {
            // The stream ended cleanly on a payment that is not whole: the worker would
            // have taken a cut-short request for a whole one.
            worker.record("incomplete " + port + " " + std::to_string(wallMs()) + " " +
                          std::to_string(body.size()));
        } else {
            // A port scan, a health check, a misdirected client: no payment, but a worker
            // cannot tell, and answers it on the reply port like any other request. The
            // check matches what the body says against the strays the soak sent.
            worker.record("stray " + port + " " + std::to_string(wallMs()) + " " +
                          std::to_string(body.size()) + " " + ledgerWord(body));
        }
        const int fd = connectBack(worker.port);
        std::string outcome = "no_listener";
        if (fd >= 0) {
            const bool sent = sendAll(fd, strayAnswer(body));
            resetOnClose(fd, !sent);
            close(fd);
            outcome = sent ? "sent" : "write_failed";
        }
        worker.record("stray_answer " + port + " " + std::to_string(wallMs()) + " " + outcome);
        return;
    }
    worker.record("processed " + order->id + " " + port + " " + std::to_string(wallMs()) + " " +
                  std::string(faultName(order->fault)));

    std::minstd_rand random(static_cast<unsigned>(std::hash<std::string>{}(order->id)));
    const auto wait = worker.relayWait;
    switch (order->fault) {
        case Fault::silent:
            return;
        case Fault::slow:
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % (wait.count() * 6 / 10 + 1)));
            break;
        case Fault::late:
            std::this_thread::sleep_for(wait + std::chrono::milliseconds(300 + random() % 1200));
            break;
        default:
            break;
    }
    const auto reply = replyBody(order->id, order->replyBytes);
    std::string outcome = "ok";
    if (order->fault == Fault::twice) {
        const int first = connectBack(worker.port);
        const int second = connectBack(worker.port);
        const bool sent = first >= 0 && sendAll(first, reply);
        const bool sentAgain = second >= 0 && sendAll(second, reply);
        if (first >= 0) resetOnClose(first, !sent), close(first);
        if (second >= 0) resetOnClose(second, !sentAgain), close(second);
        outcome = first < 0 ? "connect_failed" : sent ? "ok" : "write_failed";
    } else {
        const int fd = connectBack(worker.port);
        if (fd < 0) {
            outcome = "connect_failed";
        } else if (order->fault == Fault::resetReply) {
            sendAll(fd, std::string_view(reply).substr(0, reply.size() / 2));
            resetAndClose(fd);
            outcome = "reset";
        } else if (order->fault == Fault::dieMidReply) {
            sendAll(fd, std::string_view(reply).substr(0, reply.size() / 2));
            worker.record("replied " + order->id + " " + port + " " + std::to_string(wallMs()) + " died");
            kill(getpid(), SIGKILL);
        } else {
            const bool sent = sendAll(fd, reply);
            if (!sent) outcome = "write_failed";
            resetOnClose(fd, !sent);
            close(fd);
        }
    }
    worker.record("replied " + order->id + " " + port + " " + std::to_string(wallMs()) + " " + outcome);
}

}  // namespace

int runLedgerWorker(int port, const std::string& ledgerPath, std::chrono::milliseconds relayWait) {
    Worker worker;
    worker.port = port;
    worker.relayWait = relayWait;
    worker.ledgerFd = open(ledgerPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (worker.ledgerFd < 0) {
        std::perror("ledger-worker: ledger");
        return 1;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0) {
        std::fprintf(stderr, "ledger-worker: port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "ledger-worker: serving %d\n", port);
    // One request at a time, as a kestrune worker serves them: what connects while it is
    // busy waits in the listen queue, so a stray that comes during a payment is answered
    // only after that payment, and before the next payment is read.
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        serve(worker, fd);
    }
}

}  // namespace soak
