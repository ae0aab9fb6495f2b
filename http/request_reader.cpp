// The only translation unit that sees Beast.
#include "http/request_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <cerrno>
#include <tuple>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/errors.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace relay::http {
namespace {

// A request body that grows with the bytes that actually arrive, each growth charged to
// the memory budget first. A declared length sizes nothing (readBody uses it only to
// refuse, before any of it is read, a body that could never fit).
struct BudgetedBody {
    using value_type = Body;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            const auto n = asio::buffer_size(buffers);
            auto& bytes = body_.bytes;
            const auto result = reserveCharged(bytes, bytes.size() + n, body_.charge);
            if (result != MemoryCharge::Grow::ok) {
                ec = result == MemoryCharge::Grow::tooLarge ? Error::bodyTooLarge
                                                            : Error::budgetExhausted;
                return 0;
            }
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
            }
            ec = {};
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Parser = bhttp::request_parser<BudgetedBody>;

// Reads large: a typical request arrives whole in one read, body included.
constexpr std::size_t readChunk = 64 * 1024;
// What a connection's reads may hold before any of it is charged to the memory budget: an
// ordinary request, head and body, fits in it and costs the budget nothing here. It is
// part of a connection's fixed cost, the one memory of a request the budget does not
// cover; everything past it is charged (a head may be 1 MiB, and many connections sending
// such heads at once must not outgrow the budget).
constexpr std::size_t unchargedBytes = 4 * 1024;
// What the parser's copy of a head costs beyond its bytes, for each line: the element that
// holds the field.
constexpr std::size_t costPerLine = 64;
// Each field costs the parser an element of its own: a 1 MiB head of tiny fields would
// cost ten times its size and as much parsing time.
constexpr std::size_t maxHeadLines = 256;

enum class Read { more, none, ended, noMemory, tooLarge };

// Whether a line end at `at` lacks its CR. The parser never stops between a CR and its LF,
// so a LF first in what it left is bare too.
bool bareLineFeed(std::string_view bytes, std::size_t at) {
    return bytes[at] == '\n' && (at == 0 || bytes[at - 1] != '\r');
}

// What the Transfer-Encoding fields of a head ask for, all of them read as one list.
enum class Coding { none, chunked, misframed, unsupported };

Coding transferCoding(const Parser::value_type& req) {
    const auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return Coding::none;
    int chunkedSeen = 0;
    bool chunkedLast = false;
    bool other = false;
    for (auto field = first; field != last; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            auto coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
                coding.remove_prefix(1);
            }
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
                coding.remove_suffix(1);
            }
            if (coding.empty()) continue;  // a list may carry empty elements
            chunkedLast = beast::iequals(coding, "chunked");
            if (chunkedLast) {
                ++chunkedSeen;
            } else {
                other = true;
            }
        }
    }
    // Without chunked once and last, where the body ends cannot be told: that is a framing
    // fault whatever else is listed.
    if (chunkedSeen != 1 || !chunkedLast) return Coding::misframed;
    // The relay decodes nothing; the worker would take the coded bytes for the payment.
    return other ? Coding::unsupported : Coding::chunked;
}

bool isParseError(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

}  // namespace

struct RequestReader::State {
    State(Connection& connection, const ServerSettings& s) : c(connection), settings(s) {}

    Connection& c;
    const ServerSettings& settings;
    beast::flat_buffer buffer;
    // Made for each request and dropped before the wait for the next: an idle connection
    // does not hold one.
    std::unique_ptr<Parser> parser;
    // What the buffer and the parsed head hold, past what a connection holds uncharged.
    MemoryCharge bufferCharge{settings.budget};
    // What the parser's copy of the head holds, while the parser lives.
    std::size_t parsedHead = 0;
    // The first bytes of a request could not be charged: its answer, before any parsing.
    int refusedBeforeHead = 0;
    Clock::time_point readDeadline;
    Clock::duration handlerTimeout{};
    bool expectContinue = false;
    bool bodyFailed = false;
    bool bodyTaken = false;
    // Called by the parser for each chunk line; held here because the parser keeps only a
    // reference to it.
    std::function<void(std::uint64_t, std::string_view, error_code&)> onChunkLine =
        [this](std::uint64_t size, std::string_view extensions, error_code& ec) {
            if (size == 0) checkTrailer(extensions, ec);
        };

    std::string_view data() const {
        return {static_cast<const char*>(buffer.data().data()), buffer.size()};
    }

    // The parser has the whole trailer in the buffer and would store its fields next: each
    // costs it an element of its own, outside the memory budget, so the trailer is held to
    // the head's line cap first.
    void checkTrailer(std::string_view extensions, error_code& ec) const {
        const auto input = data();
        // The extensions are a view of the last-chunk line in the buffer being parsed,
        // ending at that line's CRLF.
        const auto* lineEnd = extensions.data() + extensions.size();
        const std::less_equal<const char*> notAfter;
        if (!notAfter(input.data(), lineEnd) || !notAfter(lineEnd, input.data() + input.size())) {
            ec = bhttp::error::bad_chunk;  // cannot be checked, so not taken
            return;
        }
        // The first empty line after the last-chunk line ends the trailer, as it does for
        // the parser.
        const auto rest = input.substr(static_cast<std::size_t>(lineEnd - input.data()));
        const auto end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            ec = bhttp::error::bad_chunk;
            return;
        }
        // Counted as a head's lines are: the last-chunk line, the fields, the empty line.
        const auto block = rest.substr(0, end + 4);
        if (static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')) > maxHeadLines) {
            ec = bhttp::error::header_limit;
        }
    }

    // What the reads hold now, and what of it the budget is charged for.
    std::size_t held(std::size_t capacity) const { return capacity + parsedHead; }
    static std::size_t chargeFor(std::size_t bytes) {
        return bytes > unchargedBytes ? bytes - unchargedBytes : 0;
    }
    static Read refusal(MemoryCharge::Grow result) {
        return result == MemoryCharge::Grow::tooLarge ? Read::tooLarge : Read::noMemory;
    }
    // Charges for a buffer of `capacity`: while a head is not yet whole, outside the reserve.
    MemoryCharge::Grow charge(std::size_t capacity, bool unfinishedHead) {
        const auto bytes = chargeFor(held(capacity));
        return unfinishedHead ? bufferCharge.holdOutsideReserve(bytes) : bufferCharge.holdExactly(bytes);
    }
    // What the charge holds once the buffer has settled: never more than before.
    void settleCharge() { bufferCharge.holdExactly(chargeFor(held(buffer.capacity()))); }

    // The buffer goes: a connection that reads no more of its request, or waits for the
    // next one, holds none.
    void dropBuffer() {
        buffer.clear();
        buffer.shrink_to_fit();
        settleCharge();
    }

    // Takes what has arrived without waiting, through an array on the thread's stack rather
    // than in the frame of the coroutine that waits: a waiting connection's frame costs
    // memory for as long as it waits, and the buffer grows only by what came, charged
    // before it is allocated.
    Read takeArrived(bool unfinishedHead) {
        if (!c.socket().is_open()) return Read::ended;
        std::array<char, readChunk> landing;  // a typical request arrives whole
        for (;;) {
            const auto n = c.receiveNow(landing.data(), landing.size());
            if (n > 0) {
                const auto size = static_cast<std::size_t>(n);
                const auto length = buffer.size();
                // As the buffer grows when it must: both blocks are there during the copy.
                const bool moves = size > buffer.capacity() - length;
                if (moves) {
                    const auto grown = std::max(2 * length, length + size);
                    const auto result = charge(buffer.capacity() + grown, unfinishedHead);
                    if (result != MemoryCharge::Grow::ok) return refusal(result);
                }
                buffer.commit(asio::buffer_copy(buffer.prepare(size), asio::buffer(landing.data(), size)));
                settleCharge();
                return Read::more;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::none;
            return Read::ended;  // the end of the stream, or a broken one
        }
    }

    // A refused request reads no more: what it holds goes before its answer and the close.
    HeadResult refuse(int status) {
        dropBuffer();
        return HeadResult{HeadResult::Kind::refused, status};
    }

    // Waits for more of a head that is not yet whole. Meanwhile the head holds what it has
    // outside the reserve, and no room for bytes that have not come.
    asio::awaitable<Read> readHeadBytes() {
        if (c.readsStopped()) co_return Read::ended;
        if (const auto result = charge(buffer.capacity(), true); result != MemoryCharge::Grow::ok) {
            co_return refusal(result);
        }
        // TLS may hold part of a record: what it holds skips the wait once, and a read that
        // found no whole record waits for the socket, or the loop would spin on it.
        for (bool wait = !c.receivedAhead();; wait = true) {
            if (wait) {
                auto [ec] = co_await c.socket().async_wait(c.receiveWait(),
                                                         asio::as_tuple(asio::use_awaitable));
                if (ec) co_return Read::ended;
            }
            if (const auto read = takeArrived(true); read != Read::none) co_return read;
        }
    }

    // Reads more of a body into the buffer, its room charged before it is allocated.
    // ended: the stream ended, broke or ran out of time.
    asio::awaitable<Read> readMore() {
        if (c.readsStopped()) co_return Read::ended;
        const auto length = buffer.size();
        if (readChunk > buffer.capacity() - length) {
            const auto grown = std::max(2 * length, length + readChunk);
            const auto result = charge(buffer.capacity() + grown, false);
            if (result != MemoryCharge::Grow::ok) co_return refusal(result);
        }
        auto room = buffer.prepare(readChunk);
        settleCharge();
        if (c.tls()) co_return co_await readMoreTls(room);
        auto [ec, n] = co_await c.socket().async_read_some(room, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Read::ended;
        buffer.commit(n);
        co_return Read::more;
    }

    // As the plain read, through the TLS session: a wakeup may bring part of a record only.
    asio::awaitable<Read> readMoreTls(asio::mutable_buffer room) {
        for (;;) {
            if (!c.socket().is_open()) co_return Read::ended;
            const auto n = c.receiveNow(room.data(), room.size());
            if (n > 0) {
                buffer.commit(static_cast<std::size_t>(n));
                co_return Read::more;
            }
            if (n == 0 || errno != EAGAIN) co_return Read::ended;
            auto [ec] = co_await c.socket().async_wait(c.receiveWait(),
                                                     asio::as_tuple(asio::use_awaitable));
            if (ec) co_return Read::ended;
        }
    }
};

RequestReader::RequestReader(Connection& c, const ServerSettings& settings)
    : state_(std::make_unique<State>(c, settings)) {}

RequestReader::~RequestReader() = default;

asio::awaitable<bool> RequestReader::awaitRequest() {
    auto& s = *state_;
    s.parser.reset();
    s.parsedHead = 0;
    s.refusedBeforeHead = 0;
    if (s.buffer.size() > 0) {
        s.settleCharge();
        co_return true;
    }
    s.dropBuffer();  // an idle connection holds no buffer
    // The wait holds no buffer either: the first bytes are read once they are there. (Asio
    // re-arms the socket's event for such a wait, so bytes already there end it at once.)
    // Bytes TLS holds already skip the wait once; a read that found no whole record in them
    // waits for the socket (see readHeadBytes).
    for (bool wait = !s.c.receivedAhead();; wait = true) {
        if (wait) {
            auto [ec] = co_await s.c.socket().async_wait(s.c.receiveWait(),
                                                       asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
        }
        // Whether these bytes hold a whole head is not known yet: they are charged as a
        // body's, and readHead charges them anew before it waits for more.
        switch (s.takeArrived(false)) {
            case Read::more: co_return true;
            case Read::none: break;  // woken with nothing to read: wait again
            case Read::ended: co_return false;
            case Read::noMemory:
                s.refusedBeforeHead = 503;
                co_return true;
            case Read::tooLarge:
                s.refusedBeforeHead = 431;
                co_return true;
        }
    }
}

asio::awaitable<HeadResult> RequestReader::readHead() {
    using Kind = HeadResult::Kind;
    auto& s = *state_;
    if (s.refusedBeforeHead != 0) co_return s.refuse(s.refusedBeforeHead);
    const auto limit = s.settings.headerLimit;
    // Bytes seen for this head so far, leading empty lines included; and how far the
    // buffer has been searched, so that each read scans only what is new.
    std::size_t skipped = 0;
    std::size_t searched = 0;
    std::size_t headEnd = 0;
    for (;;) {
        auto data = s.data();
        // Empty lines before a request line are ignored, but count against the limit.
        std::size_t lead = 0;
        while (lead < data.size()) {
            if (data[lead] == '\n') {
                lead += 1;
            } else if (data[lead] == '\r' && lead + 1 < data.size() && data[lead + 1] == '\n') {
                lead += 2;
            } else {
                break;
            }
        }
        if (lead > 0) {
            s.buffer.consume(lead);
            skipped += lead;
            searched = 0;
            data = s.data();
        }
        if (skipped > limit) co_return s.refuse(431);
        const bool lineStarted = !data.empty() && !(data.size() == 1 && data[0] == '\r');
        if (lineStarted) {
            const auto from = searched >= 3 ? searched - 3 : 0;
            if (const auto end = data.find("\r\n\r\n", from); end != std::string_view::npos) {
                headEnd = end + 4;
                break;
            }
            // A bare LF ends lines for no one here: let the parser reject it.
            if (const auto end = data.find("\n\n", from); end != std::string_view::npos) {
                headEnd = end + 2;
                break;
            }
            if (skipped + data.size() > limit) co_return s.refuse(431);
            searched = data.size();
        }
        // The client closed or broke off before completing the head: nothing to answer.
        switch (co_await s.readHeadBytes()) {
            case Read::more: break;
            case Read::none: break;
            case Read::ended: co_return HeadResult{};
            case Read::noMemory: co_return s.refuse(503);
            case Read::tooLarge: co_return s.refuse(431);  // never fits
        }
    }
    if (skipped + headEnd > limit) co_return s.refuse(431);

    // The parser would unfold obs-fold continuation lines, which different servers join
    // differently, so a folded header is refused instead.
    const auto head = s.data().substr(0, headEnd);
    const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    if (lines > maxHeadLines) co_return s.refuse(431);
    if (head.find("\r\n ") != std::string_view::npos ||
        head.find("\r\n\t") != std::string_view::npos) {
        co_return s.refuse(400);
    }

    // The parser keeps a copy of the head for as long as the request lasts: charged like the
    // buffer, before it is made.
    s.parsedHead = headEnd + lines * costPerLine;
    if (const auto result = s.charge(s.buffer.capacity(), false); result != MemoryCharge::Grow::ok) {
        co_return s.refuse(result == MemoryCharge::Grow::tooLarge ? 431 : 503);
    }
    s.parser = std::make_unique<Parser>();
    auto& parser = *s.parser;
    parser.on_chunk_header(s.onChunkLine);
    parser.header_limit(static_cast<std::uint32_t>(limit));
    parser.body_limit(boost::none);
    parser.get().body().charge = MemoryCharge(s.settings.budget);
    error_code ec;
    std::size_t used = 0;
    try {
        used = parser.put(asio::buffer(head.data(), head.size()), ec);
    } catch (const std::length_error&) {
        // A field name or value longer than the parser's field container can hold.
        co_return s.refuse(431);
    }
    s.buffer.consume(used);
    if (ec == bhttp::error::header_limit) co_return s.refuse(431);
    if (ec || !parser.is_header_done()) co_return s.refuse(400);

    // Framing the parser lets through but that would let the bytes after a request be
    // read as another request.
    const auto& req = parser.get();
    if (req.version() >= 11 && req.find(bhttp::field::host) == req.end()) {
        co_return s.refuse(400);
    }
    // Which of two hosts the request is for depends on who reads it.
    if (req.count(bhttp::field::host) > 1) co_return s.refuse(400);
    switch (transferCoding(req)) {
        case Coding::none: break;
        case Coding::chunked: break;
        case Coding::misframed: co_return s.refuse(400);
        case Coding::unsupported: co_return s.refuse(501);
    }
    // The parser must frame the body as the list above says, or it reads another request.
    if (req.find(bhttp::field::transfer_encoding) != req.end() && !parser.chunked()) {
        co_return s.refuse(400);
    }
    s.expectContinue = false;
    s.bodyFailed = false;
    s.bodyTaken = false;
    if (const auto expect = req.find(bhttp::field::expect); expect != req.end()) {
        if (!beast::iequals(expect->value(), "100-continue")) {
            co_return s.refuse(417);
        }
        // An HTTP/1.0 client would not understand an interim response.
        s.expectContinue = req.version() >= 11;
    }
    co_return HeadResult{Kind::request};
}

void RequestReader::setDeadlines(Clock::time_point readDeadline, Clock::duration handlerTimeout) {
    state_->readDeadline = readDeadline;
    state_->handlerTimeout = handlerTimeout;
}

asio::awaitable<BodyResult> RequestReader::readBody() {
    auto& s = *state_;
    auto& parser = *s.parser;
    const auto fail = [&s, &parser](BodyFailure failure) {
        s.bodyFailed = true;
        // What arrived of it is dropped now, not after the answer and the close.
        auto& body = parser.get().body();
        std::string().swap(body.bytes);
        body.charge.release();
        s.dropBuffer();
        return BodyResult{std::nullopt, failure};
    };
    if (s.bodyFailed || s.bodyTaken) co_return fail(BodyFailure::broken);
    // Refused before the client is asked for a body that could never fit.
    if (parser.content_length().value_or(0) > parser.get().body().charge.limit()) {
        co_return fail(BodyFailure::tooLarge);
    }
    s.c.startReadingBody(s.readDeadline);
    if (s.expectContinue && !parser.is_done()) {
        s.expectContinue = false;
        // The client holds its body back until told to go on.
        static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
        const auto line = asio::buffer(continueLine);
        boost::system::error_code ec;
        std::size_t n = 0;
        if (s.c.tls()) {
            std::tie(ec, n) = co_await net::tlsWrite(s.c.tls(), s.c.socket(), &line, 1);
        } else {
            std::tie(ec, n) =
                co_await asio::async_write(s.c.socket(), line, asio::as_tuple(asio::use_awaitable));
        }
        s.c.wrote(n);
        if (ec) co_return fail(BodyFailure::broken);
    }
    parser.eager(true);
    // Of the bytes the parser left in the buffer, how many have been looked at, and the
    // line ends among them. Only new bytes are looked at: a trailer may arrive a byte at a
    // time.
    std::size_t looked = 0;
    std::size_t lineEnds = 0;
    while (!parser.is_done()) {
        if (s.buffer.size() > 0) {
            error_code ec;
            std::size_t used = 0;
            try {
                used = parser.put(s.buffer.data(), ec);
            } catch (const std::length_error&) {
                co_return fail(BodyFailure::trailerTooLarge);  // a trailer field too long to hold
            }
            s.buffer.consume(used);
            if (used > 0) looked = lineEnds = 0;
            if (ec == Error::bodyTooLarge) co_return fail(BodyFailure::tooLarge);
            if (ec == Error::budgetExhausted) co_return fail(BodyFailure::budgetBusy);
            if (ec == bhttp::error::header_limit)
                co_return fail(BodyFailure::trailerTooLarge);  // a trailer of too many lines
            if (ec && ec != bhttp::error::need_more)
                co_return fail(isParseError(ec) ? BodyFailure::malformed : BodyFailure::broken);
            if (!ec && used > 0) continue;
            // What the parser cannot take yet is a chunk line, the CRLF after chunk data,
            // or the trailer: chunk data is taken as it comes. A bare LF there would leave
            // the parser waiting for a CR until the read limit.
            const auto rest = s.data();
            for (; looked < rest.size(); ++looked) {
                if (rest[looked] != '\n') continue;
                if (bareLineFeed(rest, looked)) co_return fail(BodyFailure::malformed);
                ++lineEnds;
            }
            // A complete chunk line is taken at once, so lines piling up here belong to the
            // trailer, after the CRLF that closes the last chunk's data: a trailer with more
            // lines than a head may have is refused as they arrive, not only once it is whole.
            if (lineEnds > maxHeadLines + 1) co_return fail(BodyFailure::trailerTooLarge);
            // Nor may it, or a chunk line, grow past what a head may be.
            if (s.buffer.size() > s.settings.headerLimit)
                co_return fail(BodyFailure::trailerTooLarge);
        }
        // Too slow, or the stream ended or broke before the body did.
        switch (co_await s.readMore()) {
            case Read::more: break;
            case Read::none: break;
            case Read::ended: co_return fail(BodyFailure::broken);
            case Read::noMemory: co_return fail(BodyFailure::budgetBusy);
            case Read::tooLarge: co_return fail(BodyFailure::trailerTooLarge);
        }
    }
    s.bodyTaken = true;
    // While the request is handled, its connection holds no buffer unless the next request
    // has begun in it.
    if (s.buffer.size() == 0) s.dropBuffer();
    s.c.startHandling(Clock::now() + s.handlerTimeout);
    // From here the client has nothing more to send for this request: what comes now is
    // its end, or the next request.
    s.c.watchClient();
    co_return BodyResult{std::move(parser.get().body())};
}

bool RequestReader::headParsed() const {
    return state_->parser && state_->parser->is_header_done();
}
std::optional<std::string_view> RequestReader::field(std::string_view name) const {
    const auto& fields = state_->parser->get();
    const auto found = fields.find(name);
    if (found == fields.end()) return std::nullopt;
    return found->value();
}
std::optional<std::string_view> RequestReader::field(std::string_view name, bool& repeated) const {
    // One look-up for the request that has none, as most have.
    const auto& fields = state_->parser->get();
    const auto found = fields.find(name);
    repeated = false;
    if (found == fields.end()) return std::nullopt;
    repeated = fields.count(name) > 1;
    return found->value();
}
std::string_view RequestReader::fieldList(std::string_view name, std::string& joined) const {
    const auto& fields = state_->parser->get();
    const auto [first, end] = fields.equal_range(name);
    if (first == end) return {};
    if (std::next(first) == end) return first->value();
    joined.clear();
    for (auto line = first; line != end; ++line) {
        if (!joined.empty()) joined += ", ";
        joined.append(line->value());
    }
    return joined;
}

std::string_view RequestReader::method() const { return state_->parser->get().method_string(); }
std::string_view RequestReader::target() const { return state_->parser->get().target(); }
unsigned RequestReader::version() const { return state_->parser->get().version(); }
bool RequestReader::keepAlive() const { return state_->parser->get().keep_alive(); }
bool RequestReader::chunked() const { return state_->parser->chunked(); }
bool RequestReader::bodyConsumed() const {
    return !state_->bodyFailed && state_->parser->is_done();
}

std::string_view Request::method() const { return reader_.method(); }
std::string_view Request::target() const { return reader_.target(); }
std::optional<std::string_view> Request::field(std::string_view name, bool& repeated) const {
    return reader_.field(name, repeated);
}
asio::awaitable<BodyResult> Request::readBody() { return reader_.readBody(); }
bool Request::clientGone() {
    toldGone_ = connection_.clientReset();
    return toldGone_;
}

}  // namespace relay::http
