#include "relay/reply_leg.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "net/listen_socket.hpp"
#include "net/socket_table.hpp"

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace relay {

asio::awaitable<error_code> collectReply(ReplyLeg& leg, Expiry& expiry) {
    if (!leg.accepted) {
        if (!leg.arrivals) {
            // No listener to accept on: nothing can come before the bound.
            asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
            co_await expiry.within(never.async_wait(asio::deferred));
            co_return Error::boundPassed;
        }
        if (auto ec = co_await leg.arrivals->next(leg.rConn, leg.replyOwner, expiry)) co_return ec;
        leg.accepted = true;
        if (leg.countWhileReading) leg.reading = leg.countWhileReading();
    }
    if (!leg.complete) {
        auto ec = leg.keep ? co_await readReply(leg.rConn, leg.rBody, leg.charge, expiry)
                           : co_await discardReply(leg.rConn, leg.discarded, expiry);
        if (ec == Error::bodyTooLarge || ec == Error::budgetExhausted) {
            // A reply the relay cannot hold is still a whole answer from the worker: it is
            // read to its end, so that nothing of it can come later, and dropped.
            leg.overBudget = ec;
            leg.keep = false;
            leg.discarded += leg.rBody.size();
            std::string().swap(leg.rBody);
            leg.charge.release();
            ec = co_await discardReply(leg.rConn, leg.discarded, expiry);
            if (ec == Error::boundPassed) {
                // Dropped whatever comes, it is read on only within its wait: a reply that
                // never ends (a worker writing on and on) would otherwise hold a loop busy
                // and its port out for as long as its worker listens. It is cut with a
                // reset, so that the worker sees it refused, and the port waits a reply
                // wait more, as after any broken reply connection.
                logAbout(leg.requestId,
                         "a reply over the memory budget from kestrune port {} had not ended "
                         "within its wait, after {} bytes; reset",
                         leg.p, leg.discarded);
                error_code ignored;
                leg.rConn.set_option(asio::socket_base::linger(true, 0), ignored);
                ec = asio::error::timed_out;
            }
        }
        if (ec) {
            if (ec != Error::boundPassed) {
                logLine("could not read response body", leg.requestId);
                // That connection is done for; a reply after this would be a new one.
                error_code ignored;
                leg.rConn.close(ignored);
                leg.rBody.clear();
                leg.discarded = 0;
                leg.accepted = false;
                leg.reading = {};
                leg.overBudget = {};
            }
            co_return ec;
        }
        leg.complete = true;
        leg.replyBeforeReceipt = leg.learning && leg.request && !leg.request->receipt();
        error_code ignored;
        leg.rConn.close(ignored);
    }
    co_return error_code{};
}

asio::awaitable<Collected> awaitReply(ReplyLeg& leg, Clock::duration bound) {
    Expiry expiry(co_await asio::this_coro::executor, Clock::now() + bound);
    const auto ec = co_await collectReply(leg, expiry);
    if (ec == Error::boundPassed) co_return Collected::boundPassed;
    if (ec) co_return Collected::failed;
    co_return leg.overBudget ? Collected::overBudget : Collected::reply;
}

void refuseReplies(ReplyLeg& leg, ExchangeObserver* events) {
    leg.gate.replyPort = static_cast<std::uint16_t>(leg.p + 1);
    leg.gate.requestId = leg.requestId;
    leg.gate.refused = [&leg, events](Refusal why, const tcp::endpoint& peer,
                                       std::optional<std::uint32_t> uid) {
        if (why == Refusal::beforeReceipt) {
            leg.turnedAwayBeforeReceipt = true;
            // Turned away while the kernel already held the worker's close: the loop may
            // have seen the two out of order, and this may have been the reply. With no
            // close there yet, it cannot have been.
            if (leg.request && leg.request->receipt()) leg.turnedAwayAfterClose = true;
        }
        if (events) events->replyConnectionRefused(why);
        auto& logged = leg.refusalLogged[indexOf(why)];
        if (std::exchange(logged, true)) return;
        const auto from = net::unmapped(peer.address()).to_string();
        switch (why) {
            case Refusal::notThisHost:
                logAbout(leg.requestId,
                         "refused reply connection from {} on port {}: not from this host", from,
                         leg.p + 1);
                break;
            case Refusal::beforeReceipt:
                logAbout(leg.requestId,
                         "discarded a reply connection to port {} before kestrune port {} had read "
                         "its payment: it came from {}:{}",
                         leg.p + 1, leg.p, from, peer.port());
                break;
            case Refusal::foreignUser: {
                const auto served = leg.gate.workerUid ? *leg.gate.workerUid : 0;
                // A listener of root's may have been made for workers of another user (a
                // service manager's socket, a parent that drops its privileges): their
                // replies pass only once that user is named.
                logAbout(leg.requestId,
                         "refused a reply connection to port {} from uid {}: kestrune port {} is "
                         "served by uid {}{}",
                     leg.p + 1, uid ? *uid : 0, leg.p, served,
                     served == 0 ? fmt::format("; if its workers run as uid {}, name that user in "
                                               "KESTRUNE_RELAY_WORKER_USER",
                                               uid ? *uid : 0)
                                 : std::string());
                break;
            }
        }
    };
}

void identifyWorker(ReplyLeg& leg, const RelaySettings& settings) {
    if (!settings.knowsSockets) return;
    const auto listener = net::listenerOn(static_cast<std::uint16_t>(leg.p));
    if (listener.status != net::Lookup::found) return;
    leg.workerSocket = listener.owner.inode;
    leg.listenerUid = listener.owner.uid;
}

bool mayBeTheWorkers(std::uint32_t listenerUid, std::uint32_t expected) {
    return listenerUid == expected || listenerUid == 0;
}

std::optional<std::uint32_t> replyUserOf(const ReplyLeg& leg, const RelaySettings& settings,
                                         const HabitRecord* habit) {
    if (settings.workerUid) return settings.workerUid;
    return leg.listenerUid ? leg.listenerUid : (habit ? habit->lastUid : std::nullopt);
}

bool workerGone(const ReplyLeg& leg) {
    const auto listener = net::listenerOn(static_cast<std::uint16_t>(leg.p));
    if (listener.status == net::Lookup::gone) return true;
    return listener.status == net::Lookup::found && listener.owner.inode != leg.workerSocket;
}

void learnHabit(ReplyLeg& leg, const RelaySettings& settings, bool replied) {
    if (!settings.habits) return;
    const auto found = settings.habits->find(leg.p);
    if (found == settings.habits->end()) return;
    HabitEvidence evidence;
    evidence.receiptBeforeAnyReply = leg.request && leg.request->receiptBeforeAnyReply();
    evidence.replied = replied;
    evidence.replyBeforeReceipt = leg.replyBeforeReceipt;
    evidence.turnedAwayThenNoReply = !replied && leg.turnedAwayAfterClose;
    if (!replied && !evidence.turnedAwayThenNoReply) return;
    switch (learn(found->second, leg.workerSocket, evidence)) {
        case HabitChange::none:
        case HabitChange::closesFirst:  // what workers usually do: nothing to tell
            break;
        case HabitChange::closesAfter:
            logAbout(
                leg.requestId,
                "kestrune port {} closes a payment's connection only after it replies: on this "
                "port a reply to a stray connection cannot be told from a payment's",
                leg.p);
            break;
        case HabitChange::unlearned:
            logAbout(leg.requestId,
                     "kestrune port {}: a reply connection turned away before its payment was read "
                     "may have been the reply; no longer turning such connections away",
                     leg.p);
            break;
    }
}

}  // namespace relay
