/*
 * Keeps the relay's counts and durations in a Prometheus registry and renders them as text when
 * scraped. The constructor registers the families and resolves the counters whose labels are known
 * beforehand into tables, so that an event reported by number costs an index and an increment.
 * Labels that turn up while running, such as a status code or a handshake's reason, are looked up
 * in their family when the event comes. A scrape collects the registry and then appends families
 * built by hand from figures read at that moment: the live sources, the log's drop counts and
 * /proc.
 */
#include "ops/metrics.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/log.hpp"

namespace relay::ops {
namespace {

// From half a millisecond, a loopback exchange, to thirty seconds, past any reply wait
// worth having.
const prometheus::Histogram::BucketBoundaries durationBuckets{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Adding with no labels gives the family its single histogram. The registry owns it, so the
// reference is good for as long as the registry lives.
prometheus::Histogram& durationHistogram(prometheus::Registry& registry, const std::string& name,
                                         const std::string& help) {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(registry).Add(
        {}, durationBuckets);
}

// Built by hand and never registered: the family exists for one scrape, and has no sample until
// addGauge gives it one.
prometheus::MetricFamily gaugeFamily(std::string name, std::string help) {
    prometheus::MetricFamily family;
    family.name = std::move(name);
    family.help = std::move(help);
    family.type = prometheus::MetricType::Gauge;
    return family;
}

void addGauge(prometheus::MetricFamily& family, double value,
              std::vector<prometheus::ClientMetric::Label> labels = {}) {
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    metric.gauge.value = value;
    family.metric.push_back(std::move(metric));
}

// The fields of /proc/self/stat after the command name, which may itself hold spaces and
// parentheses: field 3 (the state) is the first.
std::vector<std::string> ownStatFields() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The search is for the last parenthesis because the name may hold some of its own: in "12 (a)
    // b) S 1" the fields begin at S. If the file cannot be read the text is empty, no parenthesis
    // is found, and statField makes each field 0.
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Field `n` (counted from 1, as proc(5) does) of /proc/self/stat, or 0.
double statField(const std::vector<std::string>& fields, std::size_t n) {
    // Field 3 is at index 0, so field 14 is at index 11. The test for n below 3 comes first
    // because the unsigned subtraction would wrap around.
    if (n < 3 || n - 3 >= fields.size()) return 0;
    try {
        return std::stod(fields[n - 3]);
    } catch (const std::exception&) {
        return 0;
    }
}

double bootTime() {
    std::ifstream file("/proc/stat");
    for (std::string line; std::getline(file, line);) {
        // True only where the line begins with the word, at position 0; the number starts right
        // after these six characters.
        if (line.rfind("btime ", 0) == 0) {
            try {
                return std::stod(line.substr(6));
            } catch (const std::exception&) {
                return 0;
            }
        }
    }
    return 0;
}

double processStartTime() {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Field 22 is the start in clock ticks since boot. With 100 ticks a second, 12345 ticks put
    // the start 123.45 seconds after the boot time.
    return bootTime() + statField(ownStatFields(), 22) / ticks;
}

std::size_t openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Leaves out the entries for the directory itself and its parent. With descriptors 0, 1
        // and 2 open, the loop counts 4, since opendir holds one as well, and the result is 3.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // less the descriptor that reads the directory
}

// The metrics every Prometheus client gives of its process, under their usual names.
void addProcessFamilies(std::vector<prometheus::MetricFamily>& families, double startTime) {
    const auto fields = ownStatFields();
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));

    prometheus::MetricFamily cpu;
    cpu.name = "process_cpu_seconds_total";
    cpu.help = "Total user and system CPU time spent in seconds.";
    cpu.type = prometheus::MetricType::Counter;
    prometheus::ClientMetric cpuValue;
    // Fields 14 and 15 are user and system time in ticks: 250 and 50 of them at 100 ticks a second
    // make 3 seconds.
    cpuValue.counter.value = (statField(fields, 14) + statField(fields, 15)) / ticks;
    cpu.metric.push_back(std::move(cpuValue));
    families.push_back(std::move(cpu));

    auto resident = gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.");
    // Field 24 counts pages, not bytes: 1000 pages of 4096 bytes are 4096000 bytes.
    addGauge(resident, statField(fields, 24) * static_cast<double>(sysconf(_SC_PAGESIZE)));
    families.push_back(std::move(resident));

    auto open = gaugeFamily("process_open_fds", "Number of open file descriptors.");
    addGauge(open, static_cast<double>(openDescriptors()));
    families.push_back(std::move(open));

    auto max = gaugeFamily("process_max_fds", "Maximum number of open file descriptors.");
    rlimit limit{};
    // The soft limit is the one at which opening a descriptor starts to fail, so it is the one to
    // compare process_open_fds with. A failed call gives 0.
    addGauge(max, getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0);
    families.push_back(std::move(max));

    auto start = gaugeFamily("process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.");
    addGauge(start, startTime);
    families.push_back(std::move(start));
}

// A counter of `family` for each of `labels` under `name`, beside the labels of `common`;
// none for an empty label. The family gives one counter to labels that repeat.
std::vector<prometheus::Counter*> labelled(prometheus::Family<prometheus::Counter>& family,
                                          const std::vector<std::string_view>& labels,
                                          const std::string& name,
                                          const prometheus::Labels& common = {}) {
    std::vector<prometheus::Counter*> counters;
    counters.reserve(labels.size());
    for (const auto label : labels) {
        if (label.empty()) {
            // The null holds the place, because callers find a counter by its position: with the
            // labels "a", "" and "b", index 2 must still be b.
            counters.push_back(nullptr);
            continue;
        }
        auto all = common;
        all.emplace(name, std::string(label));
        counters.push_back(&family.Add(all));
    }
    return counters;
}

// An index past the end, or one whose label was empty, is ignored, so an outcome that has no
// series can be reported without a check by the caller.
void count(const std::vector<prometheus::Counter*>& counters, std::size_t index) {
    if (index < counters.size() && counters[index]) counters[index]->Increment();
}

}  // namespace

// With 5 ports leased and 2 draining, 3 are busy. With 1 leased and 2 still counted as draining,
// the drain count is cut to 1 and busy is 0; without the cut the unsigned subtraction would wrap
// around to a huge number.
PortStates portStates(const PortCounts& counts, std::size_t draining) {
    // The drain count and the pool are read one after the other: a drain that has just
    // ended may still be counted, and a busy port cannot be fewer than none.
    const auto drainingNow = std::min(draining, counts.leased);
    return PortStates{counts.free, counts.leased - drainingNow, drainingNow, counts.setAside};
}

// The initializers register their families on *registry_, so the class must declare registry_
// before those members: members are initialized in the order of their declaration, not of this
// list. The order of each vector in labels is part of the contract too, since events later name a
// label by its index.
Metrics::Metrics(const std::vector<std::int64_t>& workerPorts, const std::string& version,
                 LiveSources sources, const ExchangeLabels& labels)
    : registry_(std::make_shared<prometheus::Registry>()),
      sources_(std::move(sources)),
      responses_(prometheus::BuildCounter()
                     .Name("kestrune_relay_http_responses_total")
                     .Help("Responses the relay wrote to clients, by status code, those cut "
                           "off on the way included.")
                     .Register(*registry_)),
      requestDuration_(durationHistogram(*registry_, "kestrune_relay_request_duration_seconds",
                                         "From a request's head to its response written.")),
      portWait_(durationHistogram(*registry_, "kestrune_relay_port_wait_seconds",
                                  "How long requests waited for a free worker port, those "
                                  "that found none included.")),
      exchangeDuration_(durationHistogram(*registry_,
                                          "kestrune_relay_worker_exchange_duration_seconds",
                                          "From the connect to a worker to its whole reply.")),
      clientConnectionsTotal_(prometheus::BuildCounter()
                                  .Name("kestrune_relay_client_connections_total")
                                  .Help("Client connections accepted.")
                                  .Register(*registry_)
                                  .Add({})),
      tlsHandshakeFailures_(prometheus::BuildCounter()
                                .Name("kestrune_relay_tls_handshake_failures_total")
                                .Help("TLS handshakes on the HTTP port that failed, by reason.")
                                .Register(*registry_)),
      certificateExpiry_(prometheus::BuildGauge()
                             .Name("kestrune_relay_tls_certificate_expiry_timestamp_seconds")
                             .Help("When the certificate a TLS listener serves expires, in Unix "
                                   "time.")
                             .Register(*registry_)) {
    auto& exchanges = prometheus::BuildCounter()
                          .Name("kestrune_relay_worker_exchanges_total")
                          .Help("Exchanges with workers, by worker port and how they ended.")
                          .Register(*registry_);
    // Each configured port gets its full set of outcome counters here, so they show as 0 from the
    // first scrape on, before any exchange has ended.
    for (const auto port : workerPorts) {
        exchanges_[port] = labelled(exchanges, labels.exchangeOutcomes, "outcome",
                                    {{"port", std::to_string(port)}});
    }
    auto& late = prometheus::BuildCounter()
                     .Name("kestrune_relay_late_replies_total")
                     .Help("Drains of a late reply: read and dropped, or none within the wait.")
                     .Register(*registry_);
    lateReplies_ = labelled(late, labels.lateReplies, "outcome");
    auto& undelivered = prometheus::BuildCounter()
                            .Name("kestrune_relay_replies_undelivered_total")
                            .Help("Worker replies received that did not reach their client.")
                            .Register(*registry_);
    // replyUndelivered uses the value of Undelivered as an index into this array, so the order
    // here must follow that enum's.
    undelivered_ = {&undelivered.Add({{"reason", "request_ended"}}),
                    &undelivered.Add({{"reason", "cut_off"}}),
                    &undelivered.Add({{"reason", "head_request"}}),
                    &undelivered.Add({{"reason", "over_budget"}})};
    auto& refused = prometheus::BuildCounter()
                        .Name("kestrune_relay_reply_connections_refused_total")
                        .Help("Connections to a reply port closed unread: from another host, "
                              "before the worker had read its payment, or from another "
                              "user's socket.")
                        .Register(*registry_);
    refusedReplies_ = labelled(refused, labels.refusedReplies, "reason");
    auto& keyed = prometheus::BuildCounter()
                      .Name("kestrune_relay_idempotency_requests_total")
                      .Help("Requests with an Idempotency-Key, by how they were answered: paid, "
                            "replayed, in_flight and unknown (409), mismatch (422), invalid "
                            "(400), full and store_failed (503).")
                      .Register(*registry_);
    idempotencyAnswers_ = labelled(keyed, labels.idempotencyAnswers, "answer");
    prometheus::BuildGauge()
        .Name("kestrune_relay_build_info")
        .Help("The relay's version, as a label; the value is always 1.")
        .Register(*registry_)
        .Add({{"version", version}})
        .Set(1);
    // Read once, as it does not change while the process runs; each scrape passes the stored value
    // on.
    startTime_ = processStartTime();
}

// Rare (a failure, a reload): the family's own lookup is cheap enough there.
void Metrics::tlsHandshakeFailed(std::string_view reason) {
    tlsHandshakeFailures_.Add({{"reason", std::string(reason)}}).Increment();
}

// The family returns the same gauge for the same listener, so a later call replaces the earlier
// expiry and adds no second series.
void Metrics::certificateExpires(std::string_view listener, double unixSeconds) {
    certificateExpiry_.Add({{"listener", std::string(listener)}}).Set(unixSeconds);
}

void Metrics::responseWritten(int status) {
    // The sign is tested before the cast, which would turn a negative status into a huge index. A
    // status outside the table is not counted.
    if (status < 0 || static_cast<std::size_t>(status) >= responseByCode_.size()) return;
    auto& slot = responseByCode_[static_cast<std::size_t>(status)];
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // counter behind it. Once a code's slot is filled, its later responses skip the family's
    // lookup.
    auto* counter = slot.load(std::memory_order_acquire);
    if (!counter) {
        // Two threads may both look it up: the family gives both the same counter.
        counter = &responses_.Add({{"code", std::to_string(status)}});
        slot.store(counter, std::memory_order_release);
    }
    counter->Increment();
}

void Metrics::requestEnded(Clock::duration sinceHead) {
    requestDuration_.Observe(seconds(sinceHead));
}

void Metrics::portWaited(Clock::duration wait) { portWait_.Observe(seconds(wait)); }

void Metrics::exchangeEnded(std::int64_t port, std::size_t outcome) {
    const auto found = exchanges_.find(port);
    // Uses find and not the subscript, which would add an entry: a port that was not given to the
    // constructor is ignored, and the map is not changed by an event.
    if (found != exchanges_.end()) count(found->second, outcome);
}

void Metrics::replyExchangeTook(Clock::duration duration) {
    exchangeDuration_.Observe(seconds(duration));
}

void Metrics::lateReplyEnded(std::size_t outcome) { count(lateReplies_, outcome); }

void Metrics::replyUndelivered(Undelivered reason) {
    // Not bounds checked, unlike count: a new value of Undelivered needs its counter in the
    // constructor and room in the array before it is reported.
    undelivered_[static_cast<std::size_t>(reason)]->Increment();
}

void Metrics::replyConnectionRefused(std::size_t reason) { count(refusedReplies_, reason); }

void Metrics::idempotencyAnswered(std::size_t answer) { count(idempotencyAnswers_, answer); }

void Metrics::clientConnected() { clientConnectionsTotal_.Increment(); }

std::string Metrics::scrape() const {
    // Collect returns a snapshot in a vector of its own, so the families appended below go into
    // this answer only and leave the registry as it was.
    auto families = registry_->Collect();

    // A source that was not set leaves its families out of the answer altogether, rather than
    // showing them as 0. The same holds for the other sources below.
    if (sources_.ports) {
        // Asked once, so that the port states and the waiters come from the same reading.
        const auto counts = sources_.ports();
        // Relaxed is enough, as the number guards no other data; portStates evens out a drain
        // count that does not quite fit the pool's counts.
        const auto states = portStates(counts, draining_.load(std::memory_order_relaxed));
        auto ports = gaugeFamily("kestrune_relay_ports", "Worker ports by state.");
        addGauge(ports, static_cast<double>(states.free), {{"state", "free"}});
        addGauge(ports, static_cast<double>(states.busy), {{"state", "busy"}});
        addGauge(ports, static_cast<double>(states.draining), {{"state", "draining"}});
        addGauge(ports, static_cast<double>(states.setAside), {{"state", "set_aside"}});
        families.push_back(std::move(ports));
        auto waiters = gaugeFamily("kestrune_relay_port_waiters",
                                   "Requests waiting for a free worker port.");
        addGauge(waiters, static_cast<double>(counts.waiters));
        families.push_back(std::move(waiters));
    }
    if (sources_.clientConnections) {
        auto open = gaugeFamily("kestrune_relay_client_connections", "Client connections open.");
        addGauge(open, static_cast<double>(sources_.clientConnections()));
        families.push_back(std::move(open));
    }
    if (sources_.budget) {
        auto total = gaugeFamily("kestrune_relay_memory_budget_bytes",
                                 "The memory that request and reply bodies may hold at once.");
        addGauge(total, static_cast<double>(sources_.budget->total()));
        families.push_back(std::move(total));
        auto used = gaugeFamily("kestrune_relay_memory_budget_used_bytes",
                                "The memory that request and reply bodies hold now.");
        addGauge(used, static_cast<double>(sources_.budget->inUse()));
        families.push_back(std::move(used));
    }
    if (sources_.idempotency) {
        const auto figures = sources_.idempotency();
        auto records = gaugeFamily("kestrune_relay_idempotency_records",
                                   "Records of keyed payments in the store.");
        addGauge(records, static_cast<double>(figures.records));
        families.push_back(std::move(records));
        auto bytes = gaugeFamily("kestrune_relay_idempotency_store_bytes",
                                 "What the store of keyed payments holds, in bytes of its file.");
        addGauge(bytes, static_cast<double>(figures.bytes));
        families.push_back(std::move(bytes));
    }
    // Every line dropped, and the access lines among them apart (the older series, kept
    // for the dashboards and alerts that read it).
    const auto drops = logLinesDropped();
    // For totals that are kept elsewhere and so have no counter in the registry. The type is still
    // Counter, so that Prometheus treats a fall in the value as a restart. The lambda appends to
    // families itself, and its calls must therefore come before the serializing.
    const auto counterFamily = [&](const char* name, const char* help, std::uint64_t value) {
        prometheus::MetricFamily family;
        family.name = name;
        family.help = help;
        family.type = prometheus::MetricType::Counter;
        prometheus::ClientMetric sample;
        sample.counter.value = static_cast<double>(value);
        family.metric.push_back(std::move(sample));
        families.push_back(std::move(family));
    };
    counterFamily("kestrune_relay_log_lines_dropped_total",
                  "Log lines dropped because standard error could not take them in time, "
                  "access log lines included.",
                  drops.lines);
    counterFamily("kestrune_relay_access_log_dropped_total",
                  "Access log lines dropped because standard error could not take them in time.",
                  drops.accessLines);
    if (sources_.idempotency) {
        counterFamily("kestrune_relay_idempotency_late_replies_stored_total",
                      "Replies that came after their keyed request ended, stored for its key.",
                      sources_.idempotency().lateRepliesStored);
    }
    addProcessFamilies(families, startTime_);

    // Serialized last, since only what is in families by now reaches the text.
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace relay::ops
