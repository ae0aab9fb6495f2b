// direct: the ceiling for the relay. Performs the worker exchange itself, with no HTTP
// in front: for each worker port p, a loop of listen on p + 1, connect to p, write the
// payload, close, accept, read the reply to its end. Prints one line of figures.
//
//   direct -port P [-port P ...] [-payload BYTES] [-seconds S] [-threads N]
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first element of the awaited tuple instead of being thrown, so a failed
// step can be counted and the loop goes on.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Shared by the loops of all ports, which may run on different threads. Each adds its own figures
// under the mutex once, when it ends; main reads them without the lock after joining the threads.
struct Results {
    std::mutex mutex;
    std::vector<double> latenciesUs;
    long errors = 0;
};

// Takes payload and results by reference, so both must outlive the coroutine; main keeps them
// until the runners are joined. The end time is checked only between exchanges, so one begun just
// before it still runs to its finish.
asio::awaitable<void> exchangeLoop(unsigned short p, const std::string& payload,
                                   Clock::time_point end, Results& results) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<double> latencies;
    long errors = 0;
    std::string reply;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        // The listener must be up before the payload goes out, because the worker answers by
        // connecting to it. A reply that arrives before the accept below waits in the kernel's
        // queue.
        tcp::acceptor ln(executor);
        boost::system::error_code ec;
        const tcp::endpoint replyEndpoint(tcp::v4(), static_cast<unsigned short>(p + 1));
        ln.open(replyEndpoint.protocol(), ec);
        // The same port is bound anew in every round; without this option, connections left over
        // from earlier rounds could make the bind fail.
        ln.set_option(tcp::acceptor::reuse_address(true), ec);
        ln.bind(replyEndpoint, ec);
        if (!ec) ln.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            ++errors;
            continue;
        }
        tcp::socket conn(executor);
        auto [connectError] = co_await conn.async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), p), useTuple);
        if (connectError) {
            ++errors;
            continue;
        }
        auto [writeError, written] = co_await asio::async_write(conn, asio::buffer(payload), useTuple);
        // Nothing here tells the worker the payload's length: the close ends the stream and so
        // marks where the payload stops.
        conn.close(ec);
        if (writeError) {
            ++errors;
            continue;
        }
        auto [acceptError, rConn] = co_await ln.async_accept(useTuple);
        if (acceptError) {
            ++errors;
            continue;
        }
        reply.clear();
        auto [readError, n] = co_await asio::async_read(rConn, asio::dynamic_buffer(reply), useTuple);
        // The read has no size to reach, so it goes on until the stream ends, and eof is the
        // normal finish.
        if (readError && readError != asio::error::eof) {
            ++errors;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Taken once per loop, after the measuring, so that threads do not wait for each other during
    // the exchanges.
    std::lock_guard lock(results.mutex);
    results.latenciesUs.insert(results.latenciesUs.end(), latencies.begin(), latencies.end());
    results.errors += errors;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned short> ports;
    std::size_t payloadSize = 64;
    double seconds = 5;
    unsigned threads = 1;
    // Arguments are read in pairs: an unknown name is skipped along with its value, and a last
    // name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const char* value = argv[i + 1];
        if (name == "-port") ports.push_back(static_cast<unsigned short>(std::atoi(value)));
        else if (name == "-payload") payloadSize = std::strtoul(value, nullptr, 10);
        else if (name == "-seconds") seconds = std::atof(value);
        else if (name == "-threads") threads = std::max(1, std::atoi(value));
    }
    if (ports.empty()) {
        std::fputs("usage: direct -port P [-port P ...] [-payload BYTES] [-seconds S] [-threads N]\n",
                   stderr);
        return 2;
    }
    const std::string payload(payloadSize, 'x');
    Results results;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // One context per thread, each run by a single thread, which is what the hint of 1 tells Asio.
    for (unsigned t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
    // Ports are dealt out in turn: three ports on two threads go to loops 0, 1 and 0. This comes
    // before the threads start because run() returns at once when a context has no work.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        asio::co_spawn(*loops[i % threads], exchangeLoop(ports[i], payload, end, results),
                       asio::detached);
    }
    std::vector<std::thread> runners;
    for (auto& loop : loops) runners.emplace_back([&loop] { loop->run(); });
    for (auto& runner : runners) runner.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    auto& l = results.latenciesUs;
    std::sort(l.begin(), l.end());
    // Picks by rank from the sorted list: with 4 latencies, at(0.50) gives index 2, the third
    // smallest. The min keeps the index inside the list.
    const auto at = [&l](double q) {
        return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(q * l.size()))];
    };
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time of the whole process, all threads together, in microseconds; below it
    // is divided by the successful exchanges only.
    const double cpuUs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    std::printf("requests=%zu errors=%ld rps=%.0f p50_us=%.0f p99_us=%.0f cpu_us=%.0f\n", l.size(),
                results.errors, l.size() / elapsed, at(0.50), at(0.99),
                l.empty() ? 0.0 : cpuUs / l.size());
}
